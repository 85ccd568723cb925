// Exit requests: who raises them, the veto, restarts, and the process exit code.
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace framework {
namespace {

using testing::RunningApp;

struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string text) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(text));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

std::string describe(const RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::ExitRequested:
            return std::string(event.restart ? "restart" : "exit") + "(" +
                   (event.code ? std::to_string(*event.code) : std::string("none")) + ")";
        case RunEvent::Kind::Exit:
            return "exit-event";
        case RunEvent::Kind::Reopen:
            return event.has_visible_windows ? "reopen(visible)" : "reopen(hidden)";
    }
    return "?";
}

// Holds back every exit request until `allow` is set, like an application that cleans up first.
RunEventHandler vetoing_handler(Recorded& recorded, std::atomic<bool>& allow) {
    return [&recorded, &allow](const AppHandle&, RunEvent& event) {
        recorded.add(describe(event));
        if (event.kind == RunEvent::Kind::ExitRequested && !allow) {
            event.prevent_exit();
        }
    };
}

TEST(ExitRequests, VetoKeepsTheLoopAndTheRequestThatPassesGivesTheExitCode) {
    for (const int passing_code : {0, 3}) {
        SCOPED_TRACE(passing_code);
        Recorded recorded;
        std::atomic<bool> allow{false};
        RunningApp running;
        running.start(vetoing_handler(recorded, allow));

        running.handle().exit(7);
        ASSERT_TRUE(running.platform.drain());
        EXPECT_TRUE(running.platform.running());
        EXPECT_TRUE(running.main().show());  // still alive and serving

        allow = true;
        // The code of a request that was held back counts for nothing; the one that passes decides.
        running.handle().exit(passing_code);
        EXPECT_EQ(running.wait_for_exit(), passing_code);
        EXPECT_EQ(recorded.get(), (std::vector<std::string>{
                                      "exit(7)", "exit(" + std::to_string(passing_code) + ")", "exit-event"}));
        EXPECT_TRUE(running.platform.relaunches().empty());
    }
}

TEST(ExitRequests, ExitFromAWorkerThreadReachesTheHandlerOnTheMainThread) {
    std::thread::id handler_thread;
    RunningApp running;
    running.start([&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
            handler_thread = std::this_thread::get_id();
        }
    });
    std::thread::id loop_thread = running.loop.get_id();
    std::thread worker([handle = running.handle()] { handle.exit(0); });
    worker.join();
    EXPECT_EQ(running.wait_for_exit(), 0);
    EXPECT_EQ(handler_thread, loop_thread);
}

TEST(ExitRequests, RestartPassesTheVetoAndStartsTheExecutableAfresh) {
    Recorded recorded;
    std::atomic<bool> allow{false};
    RunningApp running;
    running.start(vetoing_handler(recorded, allow));

    running.handle().request_restart();
    EXPECT_EQ(running.wait_for_exit(), 0);
    EXPECT_EQ(recorded.get(), (std::vector<std::string>{"restart(none)", "exit-event"}));
    EXPECT_EQ(running.platform.relaunches(), std::vector<std::filesystem::path>{"/opt/demo/bin/demo"});
}

TEST(ExitRequests, RestartWaitsForJobsStillRunningOnTheBlockingPool) {
    std::atomic<bool> cleanup_done{false};
    RunningApp running;
    running.start([&](const AppHandle& app, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
            // A clean-up handed to the blocking pool, as an application does on an exit request.
            (void)app.runtime().spawn_blocking([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                cleanup_done = true;
            });
        }
    });
    running.handle().request_restart();
    EXPECT_EQ(running.wait_for_exit(), 0);
    ASSERT_EQ(running.platform.relaunches().size(), 1u);
    EXPECT_TRUE(cleanup_done);  // finished before App::run returned, and so before the relaunch
}

// A quit overtakes a restart. One that began first (its exit held back for a clean-up) makes the
// restart request a plain exit, which the handler may hold back as well; one that arrives after the
// restart has passed, while the loop ends, ends the application. Neither starts it afresh.
TEST(ExitRequests, AQuitOvertakesARestart) {
    for (const bool hold_back : {false, true}) {
        SCOPED_TRACE(hold_back ? "the handler makes the restart an exit and holds it back"
                               : "the handler makes the restart an exit");
        Recorded recorded;
        RunningApp running;
        running.start([&](const AppHandle&, RunEvent& event) {
            recorded.add(describe(event));
            if (event.kind == RunEvent::Kind::ExitRequested && event.restart) {
                event.restart = false;
                if (hold_back) {
                    event.prevent_exit();
                }
            }
        });
        running.handle().request_restart();
        if (hold_back) {
            ASSERT_TRUE(running.platform.drain());
            EXPECT_TRUE(running.platform.running());
            running.handle().exit(0);
        }
        EXPECT_EQ(running.wait_for_exit(), 0);
        const std::vector<std::string> expected =
            hold_back ? std::vector<std::string>{"restart(none)", "exit(0)", "exit-event"}
                      : std::vector<std::string>{"restart(none)", "exit-event"};
        EXPECT_EQ(recorded.get(), expected);
        EXPECT_TRUE(running.platform.relaunches().empty());
    }
    {
        SCOPED_TRACE("a termination signal after the restart passed");
        RunningApp running;
        running.start([&](const AppHandle&, RunEvent& event) {
            if (event.kind == RunEvent::Kind::Exit) {
                EXPECT_TRUE(running.platform.send_termination_signal(SIGTERM));
            }
        });
        running.handle().request_restart();
        EXPECT_EQ(running.wait_for_exit(), 0);
        EXPECT_TRUE(running.platform.relaunches().empty());
    }
}

TEST(ExitRequests, LastWindowClosedRaisesARequestWithoutCode) {
    Recorded recorded;
    std::atomic<bool> allow{false};
    RunningApp running;
    running.start(vetoing_handler(recorded, allow));

    ASSERT_TRUE(running.main().close());
    ASSERT_TRUE(running.platform.drain());
    EXPECT_TRUE(running.handle().windows().empty());
    EXPECT_TRUE(running.platform.running());  // held back: the loop lives on without windows
    EXPECT_EQ(recorded.get(), std::vector<std::string>{"exit(none)"});

    allow = true;
    running.handle().exit(0);
    EXPECT_EQ(running.wait_for_exit(), 0);
}

TEST(ExitRequests, TerminationSignalsBecomeExitRequests) {
    for (int signal : {SIGINT, SIGTERM}) {
        Recorded recorded;
        std::atomic<bool> allow{false};
        RunningApp running;
        running.start(vetoing_handler(recorded, allow));
        ASSERT_TRUE(running.platform.send_termination_signal(signal));
        ASSERT_TRUE(running.platform.drain());
        EXPECT_TRUE(running.platform.running());
        allow = true;
        ASSERT_TRUE(running.platform.send_termination_signal(signal));
        EXPECT_EQ(running.wait_for_exit(), 0);
        EXPECT_EQ(recorded.get(), (std::vector<std::string>{"exit(none)", "exit(none)", "exit-event"}));
    }
}

TEST(ExitRequests, RequestsAfterOneHasPassedAreIgnored) {
    Recorded recorded;
    std::atomic<bool> allow{true};
    RunningApp running;
    ASSERT_TRUE(running.app);
    // Queued before the loop runs: both wait for it, only the first reaches the handler.
    running.handle().exit(1);
    running.handle().exit(2);
    running.start(vetoing_handler(recorded, allow));
    EXPECT_EQ(running.wait_for_exit(), 1);  // the first request's code; the second never counts
    EXPECT_EQ(recorded.get(), (std::vector<std::string>{"exit(1)", "exit-event"}));
}

TEST(Reopen, ReportsWhetherAWindowIsVisible) {
    Recorded recorded;
    std::atomic<bool> allow{false};
    RunningApp running;
    running.start(vetoing_handler(recorded, allow));
    ASSERT_TRUE(running.platform.raise_reopen());
    ASSERT_TRUE(running.main().show());
    ASSERT_TRUE(running.platform.raise_reopen());
    EXPECT_EQ(recorded.get(), (std::vector<std::string>{"reopen(hidden)", "reopen(visible)"}));
}

}  // namespace
}  // namespace framework
