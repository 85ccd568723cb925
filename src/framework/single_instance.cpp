#include "framework/single_instance.hpp"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/detail/app_core.hpp"
#include "framework/json.hpp"
#include "framework/process.hpp"
#include "support/async_runtime.hpp"
#include "support/fd.hpp"
#include "support/text.hpp"

namespace framework {

namespace {

using Fd = support::fd::UniqueFd;

// How long a hand-over may take to arrive whole, and how large it may be.
constexpr std::chrono::milliseconds HANDOVER_READ_LIMIT{2000};
constexpr std::size_t HANDOVER_MAX_BYTES = 256 * 1024;
// How long a launch waits for a running instance whose backlog is full, and how often it tries.
constexpr std::chrono::milliseconds HANDOVER_BUSY_WAIT{5000};
constexpr std::chrono::milliseconds HANDOVER_BUSY_STEP{20};
constexpr int LISTEN_BACKLOG = 64;

// The address of `name` inside the open folder `dir`: "/proc/self/fd/<dir>/<name>", which reaches
// the folder that was opened and checked (not whatever its path names by now) and stays short
// however long the folder's path is (a socket address holds at most 107 bytes). Without /proc the
// folder's own path is used when it fits.
std::expected<sockaddr_un, std::string> address_in(int dir, const std::filesystem::path& folder, std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string through_fd = fmt::format("/proc/self/fd/{}", dir);
    struct stat info{};
    const std::string text = ::stat(through_fd.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                                 ? fmt::format("{}/{}", through_fd, name)
                                 : (folder / name).string();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(
            fmt::format("the single-instance socket path is too long: {}", (folder / name).string()));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads a hand-over until the peer closes: at most HANDOVER_READ_LIMIT in all, HANDOVER_MAX_BYTES
// (a longer message is dropped whole), and nothing once `wake` is readable (the listener is being
// destroyed). The message, or why it was dropped.
std::expected<std::string, std::string> read_hand_over(int fd, int wake) {
    std::string data;
    std::array<char, 4096> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_READ_LIMIT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::unexpected(std::string("did not arrive complete in time"));
        }
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || fds[1].revents != 0) {
            return std::unexpected(std::string("was cut short by the listener's end"));
        }
        if (ready == 0) {
            continue;  // the deadline is checked above
        }
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(fmt::format("could not be read: {}", support::text::os_error_text(errno)));
        }
        if (got == 0) {
            return data;
        }
        if (data.size() + static_cast<std::size_t>(got) > HANDOVER_MAX_BYTES) {
            return std::unexpected(fmt::format("is larger than {} bytes", HANDOVER_MAX_BYTES));
        }
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

struct SingleInstanceListener::Private {
    Fd folder;  // the folder that holds the socket, as it was checked
    std::string name;
    Fd socket;
    Fd wake;
    AppHandle app;
    SecondInstanceCallback callback;
    std::function<void(const std::string&)> report;
    std::jthread thread;

    // A hand-over that is not taken: on standard error, and to the application's log through
    // `report` (called on the listener's thread).
    void tell(const std::string& line) const {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (report) {
            report(line);
        }
    }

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
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                tell("single instance: ignoring a hand-over from another user");
                continue;
            }
            auto message = read_hand_over(client.get(), wake.get());
            if (!message) {
                tell(fmt::format("single instance: ignoring a hand-over that {}", message.error()));
                continue;
            }
            hand_over(*message);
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
            tell("single instance: ignoring a malformed hand-over");
            return;
        }
        if (!callback) {
            return;
        }
        // A launch that comes before the application's windows exist is held until they do.
        const auto& core = app.core();
        if (!core) {
            return;
        }
        core->when_started([app = app, callback = callback, report = report, args = std::move(args),
                            cwd = std::move(cwd)]() mutable {
            auto spawned = app.runtime().spawn(
                [app, callback = std::move(callback), args = std::move(args), cwd = std::move(cwd)]() mutable {
                    callback(app, std::move(args), std::move(cwd));
                });
            if (!spawned) {
                const std::string line = fmt::format("single instance: cannot run the hand-over: {}", spawned.error());
                std::fprintf(stderr, "%s\n", line.c_str());
                if (report) {
                    report(line);
                }
            }
        });
    }
};

SingleInstanceListener::SingleInstanceListener(std::unique_ptr<Private> state, std::filesystem::path path)
    : m_state(std::move(state)), m_path(std::move(path)) {}

SingleInstanceListener::~SingleInstanceListener() {
    std::uint64_t one = 1;
    if (::write(m_state->wake.get(), &one, sizeof one) < 0) {
        std::fprintf(stderr, "single instance: cannot wake the listener: %s\n", support::text::os_error_text(errno).c_str());
    }
    if (m_state->thread.joinable()) {
        m_state->thread.join();
    }
    (void)::unlinkat(m_state->folder.get(), m_state->name.c_str(), 0);
}

std::filesystem::path default_single_instance_folder(std::string_view identifier) {
    // Not TMPDIR or XDG_RUNTIME_DIR: the folder must be the same for every launch of this user.
    return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::geteuid());
}

std::filesystem::path single_instance_socket_path(std::string_view identifier, const std::filesystem::path& folder) {
    return (folder.empty() ? default_single_instance_folder(identifier) : folder) / fmt::format("{}.instance", identifier);
}

namespace {

// The folder, created 0700 when missing (unless `create` is false), and open; a refusal when it is
// not private to this user.
std::expected<Fd, std::string> open_private_folder(const std::filesystem::path& folder, bool create = true) {
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create the single-instance folder {}: {}", folder.string(), support::text::os_error_text(errno)));
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return std::unexpected(fmt::format("the single-instance folder {} is a symbolic link or not a folder", folder.string()));
        }
        return std::unexpected(fmt::format("cannot open the single-instance folder {}: {}", folder.string(), support::text::os_error_text(errno)));
    }
    struct stat info{};
    if (::fstat(dir.get(), &info) != 0) {
        return std::unexpected(fmt::format("cannot inspect the single-instance folder {}: {}", folder.string(), support::text::os_error_text(errno)));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("the single-instance folder {} belongs to user {}, not to this user ({})",
                                           folder.string(), info.st_uid, ::geteuid()));
    }
    if ((info.st_mode & 077) != 0) {
        return std::unexpected(fmt::format("the single-instance folder {} is open to other users (mode {:o})",
                                           folder.string(), info.st_mode & 07777));
    }
    return dir;
}

// Two launches at the same moment take turns: the later one then finds the earlier one's socket
// instead of replacing it. Bounded: after five seconds the claim goes ahead without the lock.
Fd lock_claim(int dir, std::string_view identifier) {
    const std::string name = fmt::format("{}.lock", identifier);
    Fd lock(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) {
        return lock;
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return lock;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        ::usleep(10'000);
    }
    return Fd();
}

struct Connected {
    Fd socket;  // none: the listener is there but its backlog is full
    uid_t owner = 0;
};

// The running instance's socket, or nothing when no instance listens there.
std::expected<std::optional<Connected>, std::string> connect_to(const sockaddr_un& address) {
    // Non-blocking: a listener that stopped accepting fills its backlog, and a blocking connect
    // would then wait for ever.
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!client) {
        return std::unexpected(fmt::format("cannot create the single-instance socket: {}", support::text::os_error_text(errno)));
    }
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == EAGAIN) {
            return Connected{};  // a listener whose backlog is full: busy, try again
        }
        return std::unexpected(fmt::format("cannot reach the single-instance socket: {}", support::text::os_error_text(errno)));
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::unexpected(fmt::format("cannot read the single-instance peer's credentials: {}", support::text::os_error_text(errno)));
    }
    const int flags = ::fcntl(client.get(), F_GETFL);
    if (flags < 0 || ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(fmt::format("cannot set up the single-instance socket: {}", support::text::os_error_text(errno)));
    }
    timeval timeout{2, 0};
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return Connected{std::move(client), peer.uid};
}

// Connects, and waits (at most HANDOVER_BUSY_WAIT) while the running instance's backlog is full.
std::expected<std::optional<Connected>, std::string> connect_waiting(const sockaddr_un& address) {
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_BUSY_WAIT;
    for (;;) {
        auto connected = connect_to(address);
        if (!connected || !*connected || (*connected)->socket) {
            return connected;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(fmt::format(
                "the running instance did not accept the hand-over within {} ms (it is busy); this launch ends",
                HANDOVER_BUSY_WAIT.count()));
        }
        std::this_thread::sleep_for(HANDOVER_BUSY_STEP);
    }
}

std::expected<void, std::string> hand_over_to(const Connected& running) {
    Json message = Json::object();
    message["args"] = current_arguments();
    std::error_code error;
    message["cwd"] = std::filesystem::current_path(error).string();
    // An argument need not be UTF-8 (a file name in another encoding): its bytes are replaced,
    // not thrown over.
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The running instance drops a longer hand-over unread: this launch says so and ends instead
    // of ending as if it had been taken.
    if (text.size() > HANDOVER_MAX_BYTES) {
        return std::unexpected(fmt::format(
            "this launch's arguments and working directory ({} bytes) are more than the running instance "
            "accepts ({} bytes); nothing was handed over and this launch ends",
            text.size(), HANDOVER_MAX_BYTES));
    }
    if (auto sent = support::fd::send_all(running.socket.get(), text); !sent) {
        return std::unexpected(
            fmt::format("cannot hand the launch over to the running instance: {}", support::text::os_error_text(sent.error())));
    }
    return {};
}

}  // namespace

namespace {

// What a look at one place's socket found: nobody listens there (nullopt), or how the claim ends
// (handed over, refused because another user serves it, or failed because the instance that runs
// there did not take the hand-over).
using Met = std::expected<std::optional<SingleInstanceClaim>, std::string>;

// Looks for a running instance at `address` and hands this launch over to it. An instance whose
// backlog is full is waited for; no other launch can take its place meanwhile, so the claim's
// locks are given up for the wait.
Met meet(const sockaddr_un& address, const std::filesystem::path& path, std::initializer_list<Fd*> locks) {
    auto running = connect_to(address);
    if (running && *running && !(*running)->socket) {
        for (Fd* lock : locks) {
            lock->reset();
        }
        running = connect_waiting(address);
        if (!running) {
            SingleInstanceClaim claim;
            claim.failure = std::move(running.error());
            return claim;
        }
    }
    if (!running) {
        return std::unexpected(running.error());
    }
    if (!*running) {
        return std::nullopt;
    }
    if ((*running)->owner != ::geteuid()) {
        return SingleInstanceClaim{
            nullptr, false,
            fmt::format("the single-instance socket {} is served by user {}, not by this user ({}); nothing was handed over",
                        path.string(), (*running)->owner, ::geteuid())};
    }
    if (auto handed = hand_over_to(**running); !handed) {
        SingleInstanceClaim claim;
        claim.failure = std::move(handed.error());
        return claim;
    }
    return SingleInstanceClaim{nullptr, true, {}};
}

// The other place where an instance of this user may run: its folder as it is (nothing is created
// there) when it is private to the user, and, when `lock` is set, the claim's lock of that folder.
struct OtherPlace {
    std::filesystem::path path;
    Fd folder;
    Fd lock;
    sockaddr_un address{};
};

std::optional<OtherPlace> open_other_place(std::string_view identifier, const std::filesystem::path& other,
                                           bool lock) {
    if (other.empty()) {
        return std::nullopt;
    }
    auto dir = open_private_folder(other, false);
    if (!dir) {
        return std::nullopt;  // missing, or not the user's own: no instance of the user serves there
    }
    const std::filesystem::path path = single_instance_socket_path(identifier, other);
    auto address = address_in(dir->get(), other, path.filename().string());
    if (!address) {
        return std::nullopt;
    }
    Fd held = lock ? lock_claim(dir->get(), identifier) : Fd();
    return OtherPlace{path, std::move(*dir), std::move(held), *address};
}

// One claim in the folder `chosen`. A running instance is looked for there and, before this launch
// becomes the first instance, in `other` too (the default folder and its fallback are each other's
// other place): an instance that started in one of them while the other could not be used is
// still running there when the other becomes usable again, and a launch must meet it rather than
// become a second instance. A claim in the default folder holds the fallback's lock as well, from
// the look until its socket is bound, so that it and a launch that claims the fallback at the same
// moment take turns; the fallback's claim looks at the default without taking its lock (the two
// locks are always taken in one order, so two claims never wait for each other).
std::expected<SingleInstanceClaim, std::string> claim_in(std::string_view identifier, AppHandle app,
                                                         SecondInstanceCallback callback,
                                                         std::function<void(const std::string&)> report,
                                                         const std::filesystem::path& chosen,
                                                         const std::filesystem::path& other, bool lock_other) {
    const std::filesystem::path path = single_instance_socket_path(identifier, chosen);
    const std::string name = path.filename().string();
    auto dir = open_private_folder(chosen);
    if (!dir) {
        return SingleInstanceClaim{nullptr, false, dir.error()};
    }
    auto address = address_in(dir->get(), chosen, name);
    if (!address) {
        return std::unexpected(address.error());
    }
    Fd lock = lock_claim(dir->get(), identifier);
    std::optional<OtherPlace> elsewhere = open_other_place(identifier, other, lock_other);
    Fd none;
    Fd& other_lock = elsewhere ? elsewhere->lock : none;

    auto here = meet(*address, path, {&lock, &other_lock});
    if (!here) {
        return std::unexpected(here.error());
    }
    if (*here) {
        return std::move(**here);
    }
    if (elsewhere) {
        // What cannot be reached or trusted there is no instance of this user: this launch goes on
        // with its own folder.
        auto there = meet(elsewhere->address, elsewhere->path, {&lock, &other_lock});
        if (there && *there && (*there)->refusal.empty()) {
            return std::move(**there);
        }
    }

    // Nobody answers: whatever is left in our private folder under the socket's name is stale.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("cannot remove the stale single-instance socket {}: {}", path.string(), support::text::os_error_text(errno)));
    }
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return std::unexpected(fmt::format("cannot create the single-instance socket: {}", support::text::os_error_text(errno)));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::unexpected(fmt::format("cannot bind the single-instance socket {}: {}", path.string(), support::text::os_error_text(errno)));
    }
    if (::listen(socket.get(), LISTEN_BACKLOG) != 0) {
        return std::unexpected(fmt::format("cannot listen on the single-instance socket: {}", support::text::os_error_text(errno)));
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake) {
        return std::unexpected(fmt::format("cannot create the single-instance wake-up: {}", support::text::os_error_text(errno)));
    }
    auto state = std::make_unique<SingleInstanceListener::Private>(
        SingleInstanceListener::Private{std::move(*dir), name, std::move(socket), std::move(wake), std::move(app),
                                        std::move(callback), std::move(report), {}});
    auto* raw = state.get();
    raw->thread = std::jthread([raw] { raw->serve(); });
    return SingleInstanceClaim{std::make_unique<SingleInstanceListener>(std::move(state), path), false, {}};
}

}  // namespace

std::expected<SingleInstanceClaim, std::string> claim_single_instance(std::string_view identifier, AppHandle app,
                                                                      SecondInstanceCallback callback,
                                                                      const std::filesystem::path& folder,
                                                                      const std::filesystem::path& fallback,
                                                                      std::function<void(const std::string&)> report) {
    const std::filesystem::path chosen = folder.empty() ? default_single_instance_folder(identifier) : folder;
    auto claimed = claim_in(identifier, app, callback, report, chosen, fallback, true);
    if (!claimed || claimed->refusal.empty() || fallback.empty()) {
        return claimed;
    }
    // The folder is taken (another user's, a link, a file, open to others) or its socket is served
    // by another user: the user's private folder serves instead, which every launch finds alike.
    // Its two nearest parents (the ".local/state" of a home folder) are made when missing, as any
    // program of the user would; a folder further up (the home folder itself) never is.
    const std::filesystem::path parent = fallback.parent_path();
    for (const auto& missing : {parent.parent_path(), parent}) {
        (void)::mkdir(missing.c_str(), 0700);
    }
    auto again = claim_in(identifier, std::move(app), std::move(callback), std::move(report), fallback, chosen, false);
    if (!again) {
        return SingleInstanceClaim{nullptr, false,
                                   fmt::format("{}; the private folder {} cannot be used either: {}", claimed->refusal,
                                               fallback.string(), again.error())};
    }
    if (!again->refusal.empty()) {
        again->refusal = fmt::format("{}; {}", claimed->refusal, again->refusal);
        return again;
    }
    again->note = fmt::format("{}; the private folder {} is used instead", claimed->refusal, fallback.string());
    return again;
}

std::expected<std::filesystem::path, std::string> private_single_instance_folder(std::string_view identifier) {
    // The home folder that the user database gives for this user, never HOME or an XDG variable:
    // every launch of the user, whatever its environment, must find the same folder.
    const uid_t uid = ::geteuid();
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::unexpected(fmt::format("the user database names no home folder for user {}", uid));
    }
    return std::filesystem::path(found->pw_dir) / ".local" / "state" / identifier;
}

}  // namespace framework
