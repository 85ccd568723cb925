// The exit state a restart request leaves behind: the restart stops the backend itself and is the
// one exit request let through, so the state ends as ExitAllowanceTaken and the exit event that
// follows finds the cleanup done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_app_fixture.hpp"

namespace {

using exit_state::ExitState;
using shell_test::ShellApp;

TEST(RestartExitState, RestartEndsWithTheAllowanceTakenAndTheChildStopped) {
  ShellApp shell(shell_test::TestBackend::NeverReady);
  shell.start();
  const pid_t child = shell.backend().child.lock()->value().pid();
  EXPECT_EQ(shell.backend().exit_state.lock()->state(), ExitState::Running);

  shell.handle().request_restart();
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(shell.backend().exit_state.lock()->state(), ExitState::ExitAllowanceTaken);
  EXPECT_TRUE(shell.backend().is_quitting());
  EXPECT_FALSE(shell.backend().child.lock()->has_value());
  EXPECT_NE(::kill(child, 0), 0) << "the backend child outlived the restart";
  EXPECT_EQ(shell.platform.relaunches().size(), 1u);
  // Nothing is left for a later input to begin or let through.
  EXPECT_FALSE(shell.backend().try_begin_exit_cleanup());
  EXPECT_FALSE(shell.backend().take_exit_request_allowance());
}

}  // namespace
