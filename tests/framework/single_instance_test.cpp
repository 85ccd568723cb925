// The single-instance socket against other processes: a running instance whose backlog is full, a
// client that trickles its hand-over, a default folder that someone else has taken, and a launch
// that arrives before the running instance has its windows.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/test_support.hpp"
#include "support/fd.hpp"
#include "framework/detail/app_core.hpp"
#include "framework/json.hpp"
#include "framework/single_instance.hpp"
#include "harness.hpp"

namespace framework {
namespace {

using testing::basic_context;
using testing::eventually;
using testing::RunningApp;
using namespace std::chrono_literals;

constexpr std::string_view IDENTIFIER = "org.example.demo";

// A private folder (0700) for one test's socket.
class PrivateFolder {
public:
    PrivateFolder() { ::chmod(m_dir.path().c_str(), 0700); }
    [[nodiscard]] const std::filesystem::path& path() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path socket() const { return single_instance_socket_path(IDENTIFIER, path()); }

private:
    test_support::TempDir m_dir{"single-instance"};
};

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

support::fd::UniqueFd connect_client(const std::filesystem::path& path, bool blocking = true) {
    support::fd::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
    const sockaddr_un address = address_of(path);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return client;
}

// An instance that listens but does not accept: its backlog is filled up by connections that
// were never taken.
class BusyInstance {
public:
    explicit BusyInstance(const std::filesystem::path& path) {
        m_listener = support::fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = address_of(path);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 0), 0);
        for (int i = 0; i < 64; ++i) {
            auto filler = connect_client(path, false);
            if (!filler) {
                EXPECT_EQ(errno, EAGAIN);
                return;
            }
            m_fillers.push_back(std::move(filler));
        }
        ADD_FAILURE() << "the backlog never filled up";
    }
    // Takes every connection there is now; answers what the first one that sends a message sent
    // within `limit` (scaled).
    std::optional<std::string> accept_until_message(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + test_support::scaled(limit);
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{m_listener.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            support::fd::UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string message;
            char buffer[4096];
            pollfd data{client.get(), POLLIN, 0};
            while (::poll(&data, 1, 200) == 1) {
                const auto got = ::read(client.get(), buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                message.append(buffer, static_cast<std::size_t>(got));
            }
            if (!message.empty()) {
                return message;
            }
        }
        return std::nullopt;
    }

private:
    support::fd::UniqueFd m_listener;
    std::vector<support::fd::UniqueFd> m_fillers;
};

TEST(SingleInstanceBusy, ALaunchWaitsForAFullBacklogAndHandsOverOnceAccepted) {
    RunningApp host;
    host.start();
    PrivateFolder folder;
    BusyInstance busy(folder.socket());
    auto claim = std::async(std::launch::async, [&] {
        return claim_single_instance(IDENTIFIER, host.handle(), {}, folder.path());
    });
    // Time for the launch to meet the full backlog before the instance starts accepting again.
    EXPECT_EQ(claim.wait_for(300ms), std::future_status::timeout) << "the launch did not wait";
    const auto message = busy.accept_until_message(10s);
    ASSERT_TRUE(message.has_value()) << "no hand-over arrived";
    EXPECT_TRUE(Json::parse(*message, nullptr, false).contains("args")) << *message;
    const auto result = claim.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->handed_over);
    EXPECT_TRUE(result->failure.empty()) << result->failure;
}

TEST(SingleInstanceBusy, AnInstanceThatNeverAcceptsEndsTheLaunchWithAClearMessage) {
    PrivateFolder folder;
    BusyInstance busy(folder.socket());
    std::vector<std::string> reported;
    Builder builder;
    builder.plugin(SingleInstancePlugin{{}, folder.path(), [&](const std::string& line) { reported.push_back(line); }});
    headless::HeadlessPlatform platform;
    auto built = builder.executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
    ASSERT_FALSE(built);
    const std::string failure =
        "the running instance did not accept the hand-over within 5000 ms (it is busy); this launch ends";
    EXPECT_EQ(built.error(), failure);
    EXPECT_EQ(platform.process_exit_code(), 1);
    EXPECT_EQ(reported, std::vector<std::string>{"single instance: " + failure});
}

// A client of the same user that sends a byte now and then and never finishes.
class Trickler {
public:
    explicit Trickler(const std::filesystem::path& socket) : m_client(connect_client(socket)) {
        EXPECT_TRUE(m_client.valid());
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (::send(m_client.get(), "{", 1, MSG_NOSIGNAL) != 1) {
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }

private:
    support::fd::UniqueFd m_client;
    std::jthread m_thread;
};

TEST(SingleInstanceTrickle, AHandOverThatNeverEndsIsDroppedAndDoesNotHoldTheNextOne) {
    RunningApp host;
    host.start();
    PrivateFolder folder;
    std::atomic<int> handed{0};
    auto claimed = claim_single_instance(IDENTIFIER, host.handle(),
                                         [&](const AppHandle&, std::vector<std::string>, std::string) { ++handed; },
                                         folder.path());
    ASSERT_TRUE(claimed && claimed->listener);
    Trickler trickler(folder.socket());
    auto second = claim_single_instance(IDENTIFIER, host.handle(), {}, folder.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_TRUE(eventually([&] { return handed.load() == 1; }, 10s)) << "the launch after the trickler was not taken";
}

TEST(SingleInstanceTrickle, DestroyingTheListenerDoesNotWaitForATrickle) {
    RunningApp host;
    host.start();
    PrivateFolder folder;
    auto claimed = claim_single_instance(IDENTIFIER, host.handle(), {}, folder.path());
    ASSERT_TRUE(claimed && claimed->listener);
    Trickler trickler(folder.socket());
    // The listener is reading the trickle now (its first byte has been sent).
    std::this_thread::sleep_for(50ms);
    auto destroyed = std::async(std::launch::async, [&] { claimed->listener.reset(); });
    // The trickle goes on for as long as the test runs; the listener must not wait for its end
    // (one that did would wait for ever, so the bound only guards against that hang).
    EXPECT_EQ(destroyed.wait_for(test_support::scaled(1500ms)), std::future_status::ready)
        << "the listener waited for the trickle";
}

// A default folder that someone else has taken: the launch uses the user's private folder, and
// every launch of the user meets there.
TEST(SingleInstanceFallback, ATakenFolderIsReplacedByThePrivateOneThatEveryLaunchFinds) {
    RunningApp host;
    host.start();
    test_support::TempDir scratch("single-instance");
    PrivateFolder fallback;
    const std::filesystem::path taken = scratch / "taken";
    const std::filesystem::path target = scratch / "target";
    std::filesystem::create_directory(target);
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::string refusal;
    };
    std::vector<Case> cases{
        {"a symbolic link", [&] { return ::symlink(target.c_str(), taken.c_str()) == 0; },
         fmt::format("the single-instance folder {} is a symbolic link or not a folder", taken.string())},
        {"a file", [&] { return static_cast<bool>(std::ofstream(taken) << "x"); },
         fmt::format("the single-instance folder {} is a symbolic link or not a folder", taken.string())},
        {"the user's own folder open to others",
         [&] { return ::mkdir(taken.c_str(), 0700) == 0 && ::chmod(taken.c_str(), 0777) == 0; },
         fmt::format("the single-instance folder {} is open to other users (mode 777)", taken.string())},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder",
                         [&] { return ::mkdir(taken.c_str(), 0700) == 0 && ::chown(taken.c_str(), 65534, 65534) == 0; },
                         fmt::format("the single-instance folder {} belongs to user 65534, not to this user (0)",
                                     taken.string())});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove_all(taken, ignored);
        ASSERT_TRUE(c.make());
        std::atomic<int> handed{0};
        auto first = claim_single_instance(IDENTIFIER, host.handle(),
                                           [&](const AppHandle&, std::vector<std::string>, std::string) { ++handed; },
                                           taken, fallback.path());
        ASSERT_TRUE(first) << first.error();
        ASSERT_NE(first->listener, nullptr);
        EXPECT_EQ(first->listener->socket_path(), fallback.socket());
        EXPECT_EQ(first->note, c.refusal + fmt::format("; the private folder {} is used instead", fallback.path().string()));
        auto second = claim_single_instance(IDENTIFIER, host.handle(), {}, taken, fallback.path());
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->handed_over);
        EXPECT_TRUE(eventually([&] { return handed.load() == 1; }));
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "something was created through the link";
        // The squatter goes: the folder is free to take again, but the instance runs in the
        // fallback, where the next launch must meet it instead of becoming a second instance.
        std::filesystem::remove_all(taken);
        auto third = claim_single_instance(IDENTIFIER, host.handle(), {}, taken, fallback.path());
        ASSERT_TRUE(third) << third.error();
        EXPECT_EQ(third->listener, nullptr) << "a second instance listens at " << third->listener->socket_path();
        EXPECT_TRUE(third->handed_over);
        EXPECT_TRUE(eventually([&] { return handed.load() == 2; }));
    }
}

// A launch that claims the default folder while another launch is claiming the fallback (it holds
// the fallback's lock and has not bound its socket yet) waits for that claim and meets the
// instance it made, instead of becoming a second one.
TEST(SingleInstanceFallback, AClaimOfTheDefaultWaitsForAClaimOfTheFallbackUnderWayAndMeetsIt) {
    RunningApp host;
    host.start();
    PrivateFolder folder;
    PrivateFolder fallback;
    const std::string lock_name = fmt::format("{}.lock", IDENTIFIER);
    support::fd::UniqueFd lock(::open((fallback.path() / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    auto claim = std::async(std::launch::async, [&] {
        return claim_single_instance(IDENTIFIER, host.handle(), {}, folder.path(), fallback.path());
    });
    // The launch has taken its own folder's turn and comes to the fallback's.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder.path() / lock_name); }));
    // The other launch's claim completes: its socket listens, and it lets go of its turn.
    support::fd::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(fallback.socket());
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other.get(), 8), 0);
    lock.reset();
    const auto result = claim.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->listener, nullptr) << "a second instance listens at " << result->listener->socket_path();
    EXPECT_TRUE(result->handed_over);
    EXPECT_FALSE(std::filesystem::exists(folder.socket()));
}

// The fallback is a function of the user alone: launches with another HOME, XDG_STATE_HOME or
// XDG_RUNTIME_DIR, or with none of them, compute the same one, in the home folder that the user
// database gives. Computing it creates nothing.
TEST(SingleInstanceFallback, EveryLaunchOfTheUserComputesTheSameFallback) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path expected = std::filesystem::path(entry->pw_dir) / ".local" / "state" / IDENTIFIER;
    test_support::TempDir scratch("environment");
    std::filesystem::create_directories(scratch / "runtime");
    ASSERT_EQ(::chmod((scratch / "runtime").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::optional<std::string> home;
        std::optional<std::string> state;
        std::optional<std::string> runtime;
    };
    const std::vector<Case> cases{
        {"a private XDG_RUNTIME_DIR, another HOME and XDG_STATE_HOME", (scratch / "home").string(),
         (scratch / "state").string(), (scratch / "runtime").string()},
        {"a private XDG_RUNTIME_DIR alone", std::nullopt, std::nullopt, (scratch / "runtime").string()},
        {"another HOME alone", (scratch / "home").string(), std::nullopt, std::nullopt},
        {"none of them", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test_support::ScopedEnv home("HOME", c.home);
        const test_support::ScopedEnv state("XDG_STATE_HOME", c.state);
        const test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const auto computed = private_single_instance_folder(IDENTIFIER);
        ASSERT_TRUE(computed) << computed.error();
        EXPECT_EQ(*computed, expected);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "runtime"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "home"));
}

// The default folder taken by a file: the first launch moves to the fallback, whose path is longer
// than a socket address can hold and whose ".local/state" does not exist yet, and says so; a second
// launch finds it there.
TEST(SingleInstanceFallback, TheDefaultFolderTakenByAFileMovesToTheFallbackAndIsLogged) {
    const std::string identifier = fmt::format("org.example.taken.{}", ::getpid());
    const std::filesystem::path taken = default_single_instance_folder(identifier);
    std::error_code ignored;
    std::filesystem::remove_all(taken, ignored);
    std::ofstream(taken) << "squatted";
    test_support::TempDir scratch("long-home");
    const std::filesystem::path home = scratch / std::string(60, 'h') / std::string(60, 'o');
    std::filesystem::create_directories(home);
    const std::filesystem::path fallback = home / ".local" / "state" / identifier;
    const std::filesystem::path socket = single_instance_socket_path(identifier, fallback);
    ASSERT_GE(socket.string().size(), sizeof(sockaddr_un{}.sun_path));

    Context context = basic_context();
    context.config.identifier = identifier;
    std::vector<std::string> reported;
    Builder builder;
    builder.plugin(SingleInstancePlugin{{}, {}, [&](const std::string& line) { reported.push_back(line); }, fallback});
    RunningApp first(std::move(builder), context);
    ASSERT_TRUE(first.app);
    first.start();
    EXPECT_EQ(reported, std::vector<std::string>{fmt::format(
                            "single instance: the single-instance folder {} is a symbolic link or not a folder; the "
                            "private folder {} is used instead",
                            taken.string(), fallback.string())});
    EXPECT_TRUE(std::filesystem::is_socket(socket));
    struct stat info{};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    headless::HeadlessPlatform platform;
    Builder again;
    again.plugin(SingleInstancePlugin{{}, {}, {}, fallback});
    auto second = again.executable_path("/opt/demo/bin/demo").build(context, platform);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), SECOND_INSTANCE_MESSAGE);
    EXPECT_EQ(platform.process_exit_code(), 0);

    // The listener removes its socket, long path and all, when the application goes.
    first.handle().exit(0);
    EXPECT_EQ(first.wait_for_exit(), 0);
    first.app.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::filesystem::remove(taken, ignored);
}

// The fallback must be private too: one open to the group or to others is refused like the
// default folder, and the launch runs on its own.
TEST(SingleInstanceFallback, AFallbackOpenToTheGroupOrOthersIsRefused) {
    RunningApp host;
    host.start();
    test_support::TempDir scratch("single-instance");
    const std::filesystem::path taken = scratch / "taken";
    std::ofstream(taken) << "squatted";
    const std::filesystem::path fallback = scratch / "fallback";
    const std::string default_refusal =
        fmt::format("the single-instance folder {} is a symbolic link or not a folder", taken.string());
    for (const mode_t mode : {0750, 0705, 0710, 0701}) {
        SCOPED_TRACE(fmt::format("mode {:o}", mode));
        std::error_code ignored;
        std::filesystem::remove_all(fallback, ignored);
        ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(fallback.c_str(), mode), 0);
        auto claim = claim_single_instance(IDENTIFIER, host.handle(), {}, taken, fallback);
        ASSERT_TRUE(claim) << claim.error();
        EXPECT_EQ(claim->listener, nullptr);
        EXPECT_FALSE(claim->handed_over);
        EXPECT_EQ(claim->refusal,
                  fmt::format("{}; the single-instance folder {} is open to other users (mode {:o})", default_refusal,
                              fallback.string(), mode));
        EXPECT_TRUE(std::filesystem::is_empty(fallback)) << "something was created in the refused folder";
    }
}

// A hand-over larger than the bound is dropped unread, whatever it holds, and the listener goes
// on taking the next launch.
TEST(SingleInstanceBound, AHandOverLargerThanTheBoundIsDroppedAndTheNextOneIsTaken) {
    RunningApp host;
    host.start();
    PrivateFolder folder;
    std::mutex mutex;
    std::vector<std::size_t> taken_sizes;
    auto claimed = claim_single_instance(IDENTIFIER, host.handle(),
                                         [&](const AppHandle&, std::vector<std::string> args, std::string) {
                                             std::size_t size = 0;
                                             for (const auto& arg : args) {
                                                 size += arg.size();
                                             }
                                             std::lock_guard lock(mutex);
                                             taken_sizes.push_back(size);
                                         },
                                         folder.path());
    ASSERT_TRUE(claimed && claimed->listener);
    {
        // A well-formed hand-over of 300 KiB, sent at once and closed.
        auto client = connect_client(folder.socket());
        ASSERT_TRUE(client.valid());
        timeval bound{10, 0};
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
        Json message = Json::object();
        message["args"] = Json::array({std::string(300 * 1024, 'a')});
        message["cwd"] = "/";
        // The listener stops reading at the bound and closes: the rest of the send may fail.
        (void)support::fd::send_all(client.get(), message.dump());
    }
    auto second = claim_single_instance(IDENTIFIER, host.handle(), {}, folder.path());
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !taken_sizes.empty();
    }, 10s)) << "the launch after the large hand-over was not taken";
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken_sizes.size(), 1u);
    EXPECT_LT(taken_sizes.front(), 300u * 1024) << "the large hand-over was taken";
}

// A hand-over that the running instance drops goes to the application's log (the plug-in's
// report) as well as to standard error, and the next launch is still taken.
TEST(SingleInstanceDropped, EveryDroppedHandOverIsReportedToTheApplication) {
    PrivateFolder folder;
    std::mutex mutex;
    std::vector<std::string> reported;
    std::atomic<int> handed{0};
    Builder builder;
    builder.plugin(SingleInstancePlugin{[&](const AppHandle&, std::vector<std::string>, std::string) { ++handed; },
                                        folder.path(), [&](const std::string& line) {
                                            std::lock_guard lock(mutex);
                                            reported.push_back(line);
                                        }});
    RunningApp first(std::move(builder));
    ASSERT_TRUE(first.app);
    first.start();
    const auto lines = [&] {
        std::lock_guard lock(mutex);
        return reported;
    };
    Json large = Json::object();
    large["args"] = Json::array({std::string(300 * 1024, 'a')});
    large["cwd"] = "/";
    struct Case {
        const char* what;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases{
        {"not JSON", "args: none", "single instance: ignoring a malformed hand-over"},
        {"a JSON array", "[\"--quit\"]", "single instance: ignoring a malformed hand-over"},
        {"larger than the bound", large.dump(), "single instance: ignoring a hand-over that is larger than 262144 bytes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        {
            auto client = connect_client(folder.socket());
            ASSERT_TRUE(client.valid());
            timeval bound{10, 0};
            ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
            // The listener may stop reading at the bound and close: the rest of the send may fail.
            (void)support::fd::send_all(client.get(), c.message);
        }
        ASSERT_TRUE(eventually([&] { return lines().size() == i + 1; }))
            << "reported: " << ::testing::PrintToString(lines());
        EXPECT_EQ(lines().back(), c.line);
    }
    auto next = claim_single_instance(IDENTIFIER, first.handle(), {}, folder.path());
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->handed_over);
    EXPECT_TRUE(eventually([&] { return handed.load() == 1; }));
    EXPECT_EQ(lines().size(), cases.size()) << ::testing::PrintToString(lines());
    EXPECT_EQ(handed.load(), 1);
}

// A launch handed over before the running instance's loop has started (and so before its windows
// exist) reaches the callback only once the windows are there.
TEST(SingleInstanceEarly, AHandOverBeforeTheWindowsExistIsHeldUntilTheyDo) {
    PrivateFolder folder;
    struct Seen {
        std::mutex mutex;
        int count = 0;
        bool had_window = false;
    } seen;
    Builder builder;
    builder.plugin(SingleInstancePlugin{[&](const AppHandle& app, std::vector<std::string>, std::string) {
                                            std::lock_guard lock(seen.mutex);
                                            ++seen.count;
                                            seen.had_window = app.get_window("main").has_value();
                                        },
                                        folder.path()});
    RunningApp first(std::move(builder));
    ASSERT_TRUE(first.app);
    auto second = claim_single_instance(IDENTIFIER, first.handle(), {}, folder.path());
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(second->handed_over);
    // The listener has read the hand-over once the launch's connection is closed on its side;
    // nothing runs before the loop does.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.count, 0);
    }
    first.start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen.mutex);
        return seen.count == 1;
    }));
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.had_window);
}

}  // namespace
}  // namespace framework
