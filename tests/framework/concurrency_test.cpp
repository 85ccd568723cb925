// Many threads using one application at once: every call is carried to the main thread and
// answered; run under ThreadSanitizer to catch races in the core and the headless loop.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace framework {
namespace {

using testing::RunningApp;

TEST(Concurrency, ThreadsShareWindowsEventsAndPageCalls) {
    std::atomic<int> handled{0};
    Builder builder;
    // Only "count" is taken, and each one is answered from a worker of the async run time.
    builder.invoke_handler([&](const AppHandle& app, Invoke& invoke) {
        if (invoke.command != "count") {
            return false;
        }
        ++handled;
        (void)app.runtime().spawn([responder = std::make_shared<Responder>(std::move(invoke.responder))] {
            responder->resolve(true);
        });
        return true;
    });
    RunningApp running(std::move(builder));
    // Exit requests without a code are held back; the exit(0) at the end carries a code and ends
    // the run.
    running.start([](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested && !event.code) {
            event.prevent_exit();
        }
    });
    // A listener on "tick" in `main`, so each emit below produces a delivery.
    auto listened = running.platform.invoke("main", "plugin:event|listen",
                                            Json{{"event", "tick"}, {"handler", 1}}, "app://localhost/index.html");
    ASSERT_TRUE(listened && listened->ok);

    constexpr int THREADS = 6;
    constexpr int ROUNDS = 60;
    std::atomic<int> failures{0};
    std::atomic<int> jobs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            AppHandle app = running.handle();
            Window main = running.main();
            for (int i = 0; i < ROUNDS; ++i) {
                bool ok = true;
                // (t + i) % 5 picks one of five operations. Across 60 rounds, a multiple of 5,
                // each thread does each operation 12 times.
                switch ((t + i) % 5) {
                    case 0: ok = main.set_title(std::to_string(t)).has_value(); break;
                    case 1: ok = main.is_visible().has_value(); break;
                    case 2: ok = app.emit("tick", i).has_value(); break;
                    case 3: ok = app.run_on_main_thread([&] { ++jobs; }).has_value(); break;
                    case 4: {
                        auto reply = running.platform.invoke("main", "count", Json::object(), "app://localhost/index.html");
                        ok = reply && reply->ok;
                        break;
                    }
                }
                if (!ok) {
                    ++failures;
                }
                (void)app.try_state<int>();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Drain first, so queued main-thread jobs and event deliveries are done before counting.
    ASSERT_TRUE(running.platform.drain());
    EXPECT_EQ(failures.load(), 0);
    // 6 × 60 / 5 = 72 calls of each kind.
    constexpr int PER_KIND = THREADS * ROUNDS / 5;
    EXPECT_EQ(jobs.load(), PER_KIND);
    EXPECT_EQ(handled.load(), PER_KIND);
    // One delivery per emit, since the page holds a single listener on "tick".
    EXPECT_EQ(running.platform.emitted_events().size(), static_cast<std::size_t>(PER_KIND));

    running.handle().exit(0);
    EXPECT_EQ(running.wait_for_exit(), 0);
}

}  // namespace
}  // namespace framework
