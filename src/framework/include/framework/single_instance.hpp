// One running instance per user and application, through a Unix domain socket
// ("<identifier>.instance") in a folder that only the user can enter: by default
// "/tmp/<identifier>-<uid>", chosen from the user id alone, so that launches with another
// XDG_RUNTIME_DIR, TMPDIR or HOME still meet the running instance. A second launch connects,
// checks that the socket's owner is the same user (SO_PEERCRED), hands over its arguments and
// working directory as JSON ({"args": [...], "cwd": "..."}, at most 256 KiB), and ends.
//
// A folder that is not private to the user (another owner, a symbolic link, open to the group or
// others) or a socket served by another user is refused: nothing is handed over, and the launch
// runs as an instance of its own without hand-over, since it can neither trust nor replace what
// is there. The socket is bound and reached through the descriptor of the folder that was checked
// ("/proc/self/fd/<n>/<name>"), so a folder that is swapped meanwhile is not followed, and a folder
// with a long path still works.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.hpp"

namespace framework {

inline constexpr std::string_view SECOND_INSTANCE_MESSAGE =
    "another instance of the application is running; the launch was handed over to it";

using SecondInstanceCallback = std::function<void(const AppHandle&, std::vector<std::string>, std::string)>;

// Accepts the hand-overs of later launches while it lives; each one runs the callback on a worker
// of the application's async run time. Destroying it stops accepting and removes the socket.
class SingleInstanceListener {
public:
    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    [[nodiscard]] const std::filesystem::path& socket_path() const { return m_path; }

    struct Private;
    explicit SingleInstanceListener(std::unique_ptr<Private> state, std::filesystem::path path);

private:
    std::unique_ptr<Private> m_state;
    std::filesystem::path m_path;
};

// "/tmp/<identifier>-<uid>": the user's folder for the socket when no other folder is given.
[[nodiscard]] std::filesystem::path default_single_instance_folder(std::string_view identifier);

// The socket of `identifier` in `folder` (empty: the default folder).
[[nodiscard]] std::filesystem::path single_instance_socket_path(std::string_view identifier,
                                                                const std::filesystem::path& folder = {});

// What claiming the single-instance socket came to: exactly one of the four.
struct SingleInstanceClaim {
    std::unique_ptr<SingleInstanceListener> listener; // this launch is the first instance
    bool handed_over = false;                          // the running instance took this launch
    std::string refusal{};                             // neither was safe: why; this launch runs on its own
    std::string failure{};  // an instance runs but did not take the hand-over (busy): why; this launch ends
    // Beside a listener or a hand-over: the first folder was refused and the fallback serves (why).
    std::string note{};
};

// Becomes the first instance, hands this launch's arguments and working directory to the running
// one, or refuses a folder or socket that is not the user's own. `folder` empty: the default. A
// refused folder is replaced by `fallback` when one is given (`note` then says why; its two
// nearest parents are created when missing, nothing further up). Before this launch becomes the
// first instance in either folder, it looks for a running one in both (the fallback only when it
// exists already), so that an instance that started in the fallback is met even once the folder
// is usable again. A running instance whose backlog is full is waited for, at most five seconds.
// Every hand-over the listener reads is bounded (two seconds, 256 KiB) and ends when the listener
// is destroyed; a hand-over that arrives before the application's windows exist is held until they
// do. A hand-over the listener does not take is written to standard error and given to `report`
// (on the listener's thread). A launch whose hand-over would be larger than 256 KiB sends
// nothing: `failure` says so.
[[nodiscard]] std::expected<SingleInstanceClaim, std::string> claim_single_instance(
    std::string_view identifier, AppHandle app, SecondInstanceCallback callback, const std::filesystem::path& folder = {},
    const std::filesystem::path& fallback = {}, std::function<void(const std::string&)> report = {});

// The private place for the socket when the default folder is taken by someone else:
// "<home>/.local/state/<identifier>", with the home folder that the user database gives for the
// user (not HOME, XDG_RUNTIME_DIR or XDG_STATE_HOME), so that every launch of the user finds the
// same one whatever its environment. Only computed here; the claim creates it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_single_instance_folder(std::string_view identifier);

}  // namespace framework
