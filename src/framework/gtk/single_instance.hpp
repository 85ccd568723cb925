#pragma once
// One running instance per user: a Unix domain socket in the user's runtime directory. The first
// launch listens on it; a later launch connects, hands over its arguments and working directory as
// JSON, and is told to exit.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace framework::gtk {

class SingleInstance {
public:
    // Called on the listener thread for every later launch.
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    enum class Role { First, HandedOver };

    struct Claim {
        Role role = Role::First;
        std::unique_ptr<SingleInstance> listener; // set for Role::First
    };

    // Claims the instance for `identifier`; a running first instance gets `args` and `cwd`.
    [[nodiscard]] static std::expected<Claim, std::string> claim(const std::string& identifier,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& cwd, Callback callback);

    // The socket path for an identifier: $XDG_RUNTIME_DIR/<identifier>.instance, else the
    // temporary directory with the user id in the name.
    [[nodiscard]] static std::filesystem::path socket_path(const std::string& identifier);

    ~SingleInstance(); // stops listening and removes the socket
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Key {};
    SingleInstance(Key, std::filesystem::path path, int listen_fd, int stop_fd_read, int stop_fd_write, Callback callback);

private:
    void serve();

    std::filesystem::path m_path;
    int m_listen_fd;
    int m_stop_read;
    int m_stop_write;
    Callback m_callback;
    std::jthread m_thread;
};

} // namespace framework::gtk
