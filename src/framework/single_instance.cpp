#include "framework/single_instance.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/json.hpp"
#include "framework/process.hpp"
#include "support/async_runtime.hpp"
#include "support/fd.hpp"

namespace framework {

namespace {

using Fd = support::fd::UniqueFd;

std::string errno_text() {
    return std::strerror(errno);
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(fmt::format("the single-instance socket path is too long: {}", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads until the peer closes, for at most two seconds of silence and 1 MiB.
std::string read_all(int fd) {
    std::string data;
    std::array<char, 4096> buffer{};
    while (data.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 2000);
        if (ready <= 0) {
            break;
        }
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return data;
}

}  // namespace

struct SingleInstanceListener::Private {
    Fd socket;
    Fd wake;
    AppHandle app;
    SecondInstanceCallback callback;
    std::jthread thread;

    void serve() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{socket.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            Fd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                continue;
            }
            hand_over(read_all(client.get()));
        }
    }

    void hand_over(const std::string& message) {
        Json parsed = Json::parse(message, nullptr, false);
        std::vector<std::string> args;
        std::string cwd;
        if (parsed.is_object()) {
            if (auto it = parsed.find("args"); it != parsed.end() && it->is_array()) {
                for (const Json& arg : *it) {
                    if (arg.is_string()) {
                        args.push_back(arg.get<std::string>());
                    }
                }
            }
            if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) {
                cwd = it->get<std::string>();
            }
        } else {
            std::fprintf(stderr, "single instance: ignoring a malformed hand-over\n");
            return;
        }
        if (!callback) {
            return;
        }
        auto spawned = app.runtime().spawn(
            [app = app, callback = callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
                callback(app, std::move(args), std::move(cwd));
            });
        if (!spawned) {
            std::fprintf(stderr, "single instance: cannot run the hand-over: %s\n", spawned.error().c_str());
        }
    }
};

SingleInstanceListener::SingleInstanceListener(std::unique_ptr<Private> state, std::filesystem::path path)
    : m_state(std::move(state)), m_path(std::move(path)) {}

SingleInstanceListener::~SingleInstanceListener() {
    std::uint64_t one = 1;
    if (::write(m_state->wake.get(), &one, sizeof one) < 0) {
        std::fprintf(stderr, "single instance: cannot wake the listener: %s\n", errno_text().c_str());
    }
    if (m_state->thread.joinable()) {
        m_state->thread.join();
    }
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
}

std::filesystem::path single_instance_socket_path(std::string_view identifier) {
    std::string name = fmt::format("{}.instance", identifier);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::filesystem::path(runtime) / name;
    }
    return std::filesystem::temp_directory_path() / fmt::format("{}-{}.instance", identifier, ::getuid());
}

namespace {

// True when a running instance took the hand-over.
std::expected<bool, std::string> try_hand_over(const sockaddr_un& address) {
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) {
        return std::unexpected(fmt::format("cannot create the single-instance socket: {}", errno_text()));
    }
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    Json message = Json::object();
    message["args"] = current_arguments();
    std::error_code error;
    message["cwd"] = std::filesystem::current_path(error).string();
    if (!support::fd::send_all(client.get(), message.dump())) {
        return std::unexpected(fmt::format("cannot hand the launch over to the running instance: {}", errno_text()));
    }
    return true;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstanceListener>, std::string> claim_single_instance(
    std::string_view identifier, AppHandle app, SecondInstanceCallback callback) {
    std::filesystem::path path = single_instance_socket_path(identifier);
    auto address = address_of(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Two attempts: a launch that loses the race for the socket hands over to the winner.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto handed = try_hand_over(*address);
        if (!handed) {
            return std::unexpected(handed.error());
        }
        if (*handed) {
            return nullptr;
        }
        // Nobody answers: a socket file left by an instance that died is stale.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);

        Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) {
            return std::unexpected(fmt::format("cannot create the single-instance socket: {}", errno_text()));
        }
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            if (errno == EADDRINUSE && attempt == 0) {
                continue;
            }
            return std::unexpected(fmt::format("cannot bind the single-instance socket {}: {}", path.string(), errno_text()));
        }
        if (::listen(socket.get(), 8) != 0) {
            return std::unexpected(fmt::format("cannot listen on the single-instance socket: {}", errno_text()));
        }
        Fd wake(::eventfd(0, EFD_CLOEXEC));
        if (!wake) {
            return std::unexpected(fmt::format("cannot create the single-instance wake-up: {}", errno_text()));
        }
        auto state = std::make_unique<SingleInstanceListener::Private>(
            SingleInstanceListener::Private{std::move(socket), std::move(wake), std::move(app), std::move(callback), {}});
        auto* raw = state.get();
        raw->thread = std::jthread([raw] { raw->serve(); });
        return std::make_unique<SingleInstanceListener>(std::move(state), path);
    }
    return std::unexpected(std::string("cannot claim the single-instance socket"));
}

}  // namespace framework
