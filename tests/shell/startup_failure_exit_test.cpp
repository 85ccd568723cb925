// A start-up that fails with no main window to show the error in ends the process with a non-zero
// code, after the same backend cleanup as every other quit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle/events.hpp"
#include "shell_app_fixture.hpp"

namespace {

using shell_test::ShellApp;
using testing::Contains;
using testing::ElementsAre;

TEST(StartupFailureExit, NoMainWindowEndsTheProcessWithOneAfterTheCleanup) {
  ShellApp shell;
  shell.platform.fail("create_window", "no display for the window");
  testing::internal::CaptureStderr();
  shell.start();
  EXPECT_EQ(shell.exit_code(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("Velmora startup failed: "));
  EXPECT_THAT(shell.log("startup"),
              Contains("failed to display startup error: main window not found"));
  EXPECT_THAT(shell.log("shutdown"),
              ElementsAre("exit requested, stopping backend asynchronously",
                          "backend stop finished, exiting desktop process",
                          "exit request allowed to pass through after backend cleanup",
                          "exit fallback cleanup skipped: backend cleanup already running"));
}

TEST(StartupFailureExit, FailureAskedWhileAQuitCleansUpStillEndsWithItsCode) {
  ShellApp shell(shell_test::TestBackend::NeverReady);
  shell.start();
  const pid_t child = shell.backend().child.lock()->value().pid();
  shell.on_loop([&] {
    lifecycle::events::handle_tray_quit(shell.handle());
    // Reaches the loop while the cleanup that the quit began is stopping the child.
    shell.handle().exit(1);
  });
  EXPECT_EQ(shell.exit_code(), 1);
  EXPECT_FALSE(shell.backend().child.lock()->has_value());
  EXPECT_NE(::kill(child, 0), 0) << "the backend child was not stopped";
  EXPECT_THAT(shell.log("shutdown"), Contains("backend stop finished, exiting desktop process"));
}

}  // namespace
