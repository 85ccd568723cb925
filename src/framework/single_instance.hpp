// One running instance per user and application, through a Unix domain socket in the user's
// runtime directory ("$XDG_RUNTIME_DIR/<identifier>.instance", else the temporary directory with
// the user id in the name). A second launch connects, hands over its arguments and working
// directory as JSON ({"args": [...], "cwd": "..."}), and ends.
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

[[nodiscard]] std::filesystem::path single_instance_socket_path(std::string_view identifier);

// Becomes the first instance (a listener) or hands this launch's arguments and working directory
// to the running one (nullptr).
[[nodiscard]] std::expected<std::unique_ptr<SingleInstanceListener>, std::string> claim_single_instance(
    std::string_view identifier, AppHandle app, SecondInstanceCallback callback);

}  // namespace framework
