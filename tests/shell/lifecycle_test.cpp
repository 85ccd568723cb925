/*
 * Drives a whole test shell through each way of quitting, then checks the exit code and the exact
 * shutdown log lines, which show the backend being stopped once before the process ends. Other
 * tests first put the backend's exit state into a given position, such as a cleanup already
 * running or no cleanup at all. They then check how a close, an exit event or a restart proceeds
 * from there. The last tests call the backend state's exit methods directly: from sixteen threads
 * at once, and after a holder of its lock throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <signal.h>
#include <thread>

#include "lifecycle/events.hpp"
#include "shell_app_fixture.hpp"

namespace {

using shell_test::ShellApp;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Expected shutdown log for quits that take the tray path. The last line shows the fallback
// cleanup finding the backend cleanup already begun.
const std::vector<std::string> TRAY_QUIT_LINES{
    "tray quit requested, stopping backend asynchronously",
    "backend stop finished, exiting desktop process",
    "exit request allowed to pass through after backend cleanup",
    "exit fallback cleanup skipped: backend cleanup already running",
};
// Same ending as TRAY_QUIT_LINES; only the first line differs, naming an exit request instead of
// the tray.
const std::vector<std::string> EXIT_REQUEST_LINES{
    "exit requested, stopping backend asynchronously",
    "backend stop finished, exiting desktop process",
    "exit request allowed to pass through after backend cleanup",
    "exit fallback cleanup skipped: backend cleanup already running",
};

TEST(ExitLifecycle, EveryQuitPathStopsTheBackendOnceAndExitsWithZeroUnlessAFailureAsked) {
  // Each row holds its quit action, optional settings text, the expected shutdown lines and the
  // expected exit code.
  const struct {
    std::string name;
    std::function<void(ShellApp&)> quit;
    std::optional<std::string> settings;
    const std::vector<std::string>* lines;
    int exit_code;
  } cases[] = {
      {"menu quit", [](ShellApp& s) { ASSERT_TRUE(s.platform.click_menu_item("tray_quit")); },
       std::nullopt, &TRAY_QUIT_LINES, 0},
      {"close with close to tray off",
       [](ShellApp& s) { ASSERT_TRUE(s.platform.user_close("main")); },
       R"({"closeToTray": false})", &TRAY_QUIT_LINES, 0},
      {"exit request with code 0", [](ShellApp& s) { s.handle().exit(0); }, std::nullopt,
       &EXIT_REQUEST_LINES, 0},
      // Held back like any other; its code survives the cleanup and ends the process.
      {"exit request with a failure code", [](ShellApp& s) { s.handle().exit(7); }, std::nullopt,
       &EXIT_REQUEST_LINES, 7},
      {"termination signal",
       [](ShellApp& s) { ASSERT_TRUE(s.platform.send_termination_signal(SIGTERM)); }, std::nullopt,
       &EXIT_REQUEST_LINES, 0},
      {"last window destroyed",
       [](ShellApp& s) {
         s.on_loop([&] { ASSERT_TRUE(s.handle().get_window("main")->destroy()); });
       },
       std::nullopt, &EXIT_REQUEST_LINES, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellApp shell;
    // The settings are written before start so the shell reads them at startup. With closeToTray
    // off, a window close logs the same lines as the tray quit.
    if (c.settings) {
      shell_test::write_file(shell.env.state_path(), *c.settings);
    }
    shell.start();
    c.quit(shell);
    EXPECT_EQ(shell.exit_code(), c.exit_code);
    EXPECT_THAT(shell.log("shutdown"), ElementsAreArray(*c.lines));
    // No case ends the process through the platform's own exit; each exit is seen only through the
    // shell's exit code.
    EXPECT_EQ(shell.platform.process_exit_code(), std::nullopt);
  }
}

TEST(ExitLifecycle, MenuQuitStopsARunningBackendChildBeforeTheExit) {
  ShellApp shell(shell_test::TestBackend::NeverReady);
  shell.start();
  pid_t pid = -1;
  // Polls the locked child slot until a child with a positive pid exists, so the pid checked after
  // the quit belongs to a started backend.
  ASSERT_TRUE(shell_test::wait_until([&] {
    auto child = shell.backend().child.lock();
    if (child->has_value()) {
      pid = (*child)->pid();
    }
    return pid > 0;
  })) << "the backend child was not started";
  ASSERT_TRUE(shell.platform.click_menu_item("tray_quit"));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_THAT(shell.log("shutdown"), ElementsAreArray(TRAY_QUIT_LINES));
  // Stopped and reaped: the process id no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 sends nothing and only looks the pid up; ESRCH is the error for no such process.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ExitLifecycle, SecondTrayQuitOnlyLogs) {
  ShellApp shell;
  shell.start();
  // Both quits run in one loop turn, so the second finds the cleanup already begun by the first
  // and only logs.
  shell.on_loop([&] {
    lifecycle::events::handle_tray_quit(shell.handle());
    lifecycle::events::handle_tray_quit(shell.handle());
  });
  EXPECT_EQ(shell.exit_code(), 0);
  // The cleanup job runs meanwhile on the blocking pool, so its line may come before the second
  // quit's.
  const auto lines = shell.log("shutdown");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tray quit requested, stopping backend asynchronously");
  // Counts are used instead of positions because the job's line can fall on either side of the
  // second quit's line; each line must appear exactly once.
  EXPECT_EQ(std::ranges::count(lines, "tray quit while backend cleanup is already running"), 1);
  EXPECT_EQ(std::ranges::count(lines, "tray quit requested, stopping backend asynchronously"), 1);
  EXPECT_EQ(std::ranges::count(lines, "backend stop finished, exiting desktop process"), 1);
}

TEST(ExitLifecycle, CloseDuringCleanupClosesAndTheLastWindowsExitWaitsForIt) {
  ShellApp shell;
  shell.start();
  // A cleanup that has begun and not finished yet, as while a slow backend stops.
  shell.backend().mark_quitting();
  ASSERT_TRUE(shell.backend().try_begin_exit_cleanup());

  ASSERT_TRUE(shell.platform.user_close("main"));
  EXPECT_FALSE(shell.platform.window("main").has_value()) << "a quit has begun: the close goes ahead";
  ASSERT_TRUE(shell.platform.drain());
  // A zero timeout checks that, once the platform queue is drained, the exit is still held back
  // while the cleanup runs.
  EXPECT_FALSE(shell.exited_within(std::chrono::milliseconds(0)));
  EXPECT_EQ(shell.log("shutdown"),
            std::vector<std::string>{"exit requested while backend cleanup is already running"});

  // The cleanup finishes as the cleanup job does.
  std::thread job([&] { lifecycle::events::stop_backend_then_exit(shell.handle(),
                                                                  lifecycle::cleanup::ExitCleanupReason::TrayQuit); });
  job.join();
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_THAT(shell.log("shutdown"),
              ElementsAre("exit requested while backend cleanup is already running",
                          "backend stop finished, exiting desktop process",
                          "exit request allowed to pass through after backend cleanup",
                          "exit fallback cleanup skipped: backend cleanup already running"));
}

TEST(ExitLifecycle, ExitEventWithoutCleanupStopsTheBackendOnTheMainThread) {
  ShellApp shell;
  shell.start();
  // With no cleanup begun, the exit event stops the backend itself on the loop thread and logs
  // that.
  shell.on_loop([&] { lifecycle::events::handle_exit_event(shell.handle()); });
  EXPECT_EQ(shell.log("shutdown"),
            std::vector<std::string>{"exit event triggered fallback backend cleanup"});
  // The cleanup counts as begun: let the orderly exit through.
  shell.backend().allow_next_exit_request();
  shell.handle().exit(0);
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST(ExitLifecycle, RestartRequestStopsTheBackendBeforeItPasses) {
  ShellApp shell;
  shell.start();
  // A restart goes through the same stop-before-exit path but logs no exit-request line; exactly
  // one relaunch is recorded.
  shell.handle().request_restart();
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_THAT(shell.log("shutdown"),
              ElementsAre("restart requested, stopping backend before restart",
                          "backend stop finished, exiting desktop process",
                          "exit fallback cleanup skipped: backend cleanup already running"));
  EXPECT_EQ(shell.platform.relaunches().size(), 1u);
}

TEST(ExitLifecycle, CleanupFailureLabels) {
  // Graceful-stop labels belong to the requested exit and the tray quit; the Exit reason is
  // labelled a fallback stop.
  EXPECT_EQ(lifecycle::cleanup::failure_label(lifecycle::cleanup::ExitCleanupReason::ExitRequested),
            "backend graceful stop on ExitRequested failed");
  EXPECT_EQ(lifecycle::cleanup::failure_label(lifecycle::cleanup::ExitCleanupReason::Exit),
            "backend fallback stop on Exit failed");
  EXPECT_EQ(lifecycle::cleanup::failure_label(lifecycle::cleanup::ExitCleanupReason::TrayQuit),
            "backend graceful stop on tray quit failed");
}

// --- BackendState's exit-state methods ---


TEST(BackendExitState, ExactlyOneConcurrentCallerBeginsTheCleanup) {
  shell_test::ShellEnvironment env;
  const unsigned char bytes[32] = {};
  BackendState state("http://127.0.0.1:6185/", desktop_auth::DesktopSessionSecret::from_bytes(bytes));
  // Half the threads mark quitting first, so the race starts from both Running and Quitting, the
  // two states from which a cleanup can begin. Only one thread may win.
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        state.mark_quitting();
      }
      if (state.try_begin_exit_cleanup()) {
        ++winners;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(winners.load(), 1);
  // Quitting still holds after the race because a begun cleanup counts as quitting.
  EXPECT_TRUE(state.is_quitting());
}

TEST(BackendExitState, PoisonedLockIsLoggedAndTheStateStillWorks) {
  shell_test::ShellEnvironment env;
  const unsigned char bytes[32] = {};
  BackendState state("http://127.0.0.1:6185/", desktop_auth::DesktopSessionSecret::from_bytes(bytes));
  try {
    // The guard is destroyed while the exception leaves the block, which poisons the lock. Each of
    // the five calls below then logs the poisoning under its own action and still does its work.
    auto guard = state.exit_state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_quitting());
  state.mark_quitting();
  EXPECT_TRUE(state.try_begin_exit_cleanup());
  state.allow_next_exit_request();
  EXPECT_TRUE(state.take_exit_request_allowance());
  // Each method names what it was doing in its log line; this suffix is the same for all five.
  const std::string poison = "poisoned lock: another task failed inside";
  EXPECT_THAT(env.log(),
              ElementsAre("runtime|exit state lock poisoned when reading quitting state: " + poison,
                          "runtime|exit state lock poisoned when marking quitting: " + poison,
                          "runtime|exit state lock poisoned when beginning cleanup: " + poison,
                          "runtime|exit state lock poisoned when allowing next exit request: " + poison,
                          "runtime|exit state lock poisoned when taking exit request allowance: " +
                              poison));
}

}  // namespace
