/*
 * Keeps one running instance per identifier through a Unix socket whose path socket_path derives
 * from the identifier. claim first tries to connect. On success it sends the launch's arguments
 * and working directory as one JSON object, half-closes, waits for the first instance to close,
 * and reports HandedOver. When nothing listens, it binds and listens itself, creates a stop pipe,
 * and starts a thread running serve. serve accepts one connection at a time, reads JSON until end
 * of stream and passes args and cwd to the callback. The destructor writes to the stop pipe and
 * joins the thread, then removes the socket file and closes the descriptors.
 */
#include "framework/gtk/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "framework/json.hpp"

namespace framework::gtk {

namespace {

// A later launch's message is small; anything larger is not one of ours.
constexpr std::size_t MAX_MESSAGE = 1 << 20;

// Must run right after the failing call, before anything else can change errno.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Closes its descriptor on scope exit unless release() passed ownership on; a negative value means
// there is nothing to close.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// sun_path needs room for the terminating zero, so a path whose length equals sizeof(sun_path) is
// rejected. The memcpy copies size() + 1 bytes, that zero included.
std::expected<sockaddr_un, std::string> address_for(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(fmt::format("the instance socket path is too long: {}", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Loops because send may accept fewer bytes than asked. EINTR retries, and MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE. A zero return counts as failure, so the
// loop cannot spin.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Every byte other than ASCII letters, digits, '.', '-' and '_' becomes '_', so "my app/1" becomes
// "my_app_1". An empty identifier becomes "app".
std::string identifier_file_name(const std::string& identifier) {
    std::string name;
    for (char c : identifier) {
        name += (g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_') ? c : '_';
    }
    return name.empty() ? std::string("app") : name;
}

} // namespace

std::filesystem::path SingleInstance::socket_path(const std::string& identifier) {
    const std::string name = identifier_file_name(identifier);
    // An unset or empty XDG_RUNTIME_DIR, or one that is not a directory, falls back to the
    // temporary directory, where the user id in the file name keeps users apart.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0' &&
                                                               std::filesystem::is_directory(runtime)) {
        return std::filesystem::path(runtime) / (name + ".instance");
    }
    return std::filesystem::path(g_get_tmp_dir()) / fmt::format("{}-{}.instance", name, getuid());
}

std::expected<SingleInstance::Claim, std::string> SingleInstance::claim(const std::string& identifier,
                                                                        const std::vector<std::string>& args,
                                                                        const std::string& cwd, Callback callback) {
    const std::filesystem::path path = socket_path(identifier);
    auto address = address_for(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Built once, so both rounds send the same bytes.
    const std::string message = Json{{"args", args}, {"cwd", cwd}}.dump();

    // Two rounds: a bind that loses a race with another first launch connects again.
    for (int round = 0; round < 2; ++round) {
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.fd < 0) {
            return std::unexpected(errno_text("cannot create the instance socket"));
        }
        // A successful connect means an instance is listening, so this launch hands over instead
        // of claiming.
        if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
            if (!write_all(client.fd, message)) {
                return std::unexpected(errno_text("cannot hand the launch over to the running instance"));
            }
            ::shutdown(client.fd, SHUT_WR);
            // Wait (bounded) for the first instance to close its end: the hand-over is then read.
            for (;;) {
                // Each wait lasts at most 5 seconds and any bytes read are discarded. End of
                // stream, an error or a timeout ends the wait, and HandedOver is reported in every
                // case.
                pollfd wait{client.fd, POLLIN, 0};
                if (::poll(&wait, 1, 5000) <= 0) {
                    break;
                }
                char byte = 0;
                ssize_t n = ::recv(client.fd, &byte, 1, 0);
                if (n > 0 || (n < 0 && errno == EINTR)) {
                    continue;
                }
                break;
            }
            return Claim{Role::HandedOver, nullptr};
        }
        // ENOENT means there is no socket file and ECONNREFUSED a file with no listener. Any other
        // error, such as a permission failure, is returned instead of claiming.
        if (errno != ECONNREFUSED && errno != ENOENT) {
            return std::unexpected(errno_text(fmt::format("cannot reach the instance socket {}", path.string())));
        }
        // Nobody listens: a socket file left by a crashed instance is removed.
        if (errno == ECONNREFUSED) {
            ::unlink(path.c_str());
        }
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.fd < 0) {
            return std::unexpected(errno_text("cannot create the instance socket"));
        }
        // EADDRINUSE in round 0 means another launch bound the path between the unlink and this
        // bind, so the second round connects to it. In round 1 it is an error.
        if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
            if (errno == EADDRINUSE && round == 0) {
                continue;
            }
            return std::unexpected(errno_text(fmt::format("cannot bind the instance socket {}", path.string())));
        }
        ::chmod(path.c_str(), 0600);
        // A backlog of 8 lets several later launches queue while serve handles one at a time.
        if (::listen(listener.fd, 8) != 0) {
            return std::unexpected(errno_text("cannot listen on the instance socket"));
        }
        // A write to the write end wakes serve's poll on the read end; the destructor does this.
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0) {
            return std::unexpected(errno_text("cannot create the instance stop pipe"));
        }
        auto instance = std::make_unique<SingleInstance>(Key{}, path, listener.release(), stop[0], stop[1], std::move(callback));
        // The thread runs serve through a raw pointer. The destructor stops and joins it before
        // closing the descriptors serve polls.
        instance->m_thread = std::jthread([raw = instance.get()] { raw->serve(); });
        return Claim{Role::First, std::move(instance)};
    }
    return std::unexpected(fmt::format("cannot claim the instance socket {}", path.string()));
}

SingleInstance::SingleInstance(Key, std::filesystem::path path, int listen_fd, int stop_fd_read, int stop_fd_write,
                               Callback callback)
    : m_path(std::move(path)), m_listen_fd(listen_fd), m_stop_read(stop_fd_read), m_stop_write(stop_fd_write),
      m_callback(std::move(callback)) {}

// The stop byte goes first, so serve returns and the join completes; only then are the socket file
// and descriptors released. A write interrupted by a signal is retried.
SingleInstance::~SingleInstance() {
    const char byte = 0;
    while (::write(m_stop_write, &byte, 1) < 0 && errno == EINTR) {
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::unlink(m_path.c_str());
    ::close(m_listen_fd);
    ::close(m_stop_read);
    ::close(m_stop_write);
}

// The stop pipe is checked before accept, so a stop request wins even when a connection is pending
// too.
void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // A failed accept, for example when the peer already left, is skipped and the loop polls
        // again.
        Fd connection(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.fd < 0) {
            continue;
        }
        // Another user cannot connect (the socket is 0600 in a private directory); a peer that
        // sends nothing within the wait below is dropped.
        std::string message;
        char buffer[4096];
        for (;;) {
            pollfd wait{connection.fd, POLLIN, 0};
            // A timeout or poll error discards whatever arrived, so a partial message is never
            // passed on.
            if (::poll(&wait, 1, 5000) <= 0) {
                message.clear();
                break;
            }
            ssize_t n = ::recv(connection.fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of stream, caused by the other launch's SHUT_WR, completes the message. A
            // receive error also ends it and keeps the bytes read so far.
            if (n <= 0) {
                break;
            }
            message.append(buffer, static_cast<std::size_t>(n));
            // Past 1 MiB (1 << 20 bytes) the message is dropped; the empty string then fails to
            // parse and the connection is skipped.
            if (message.size() > MAX_MESSAGE) {
                message.clear();
                break;
            }
        }
        // With exceptions off, bad JSON yields a discarded value instead of a throw on the
        // listener thread.
        Json parsed = Json::parse(message, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            continue;
        }
        std::vector<std::string> args;
        // Entries of args that are not strings are skipped instead of rejecting the message; a
        // missing or non-string cwd stays empty.
        if (auto it = parsed.find("args"); it != parsed.end() && it->is_array()) {
            for (const auto& arg : *it) {
                if (arg.is_string()) {
                    args.push_back(arg.get<std::string>());
                }
            }
        }
        std::string cwd;
        if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) {
            cwd = it->get<std::string>();
        }
        // Closing the connection (when `connection` goes) tells the second launch it was heard.
        ::shutdown(connection.fd, SHUT_RDWR);
        // The peer has already seen the shutdown, so the waiting launch can exit while the
        // callback runs. An empty callback still completes the hand-over.
        if (m_callback) {
            m_callback(std::move(args), std::move(cwd));
        }
    }
}

} // namespace framework::gtk
