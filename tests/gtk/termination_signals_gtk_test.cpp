// The main loop's signal catching: a signal the process was started with ignored (SIGHUP under
// nohup) stays ignored while the loop catches the others, and after the loop has gone.

#include <signal.h>

#include <gtest/gtest.h>

#include "framework/gtk/loop_gtk.hpp"

namespace {

void (*handler_of(int signal))(int) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(TerminationSignals, OneIgnoredAtStartStaysIgnored) {
  struct sigaction saved_hup {};
  struct sigaction saved_term {};
  ::sigaction(SIGHUP, nullptr, &saved_hup);
  ::sigaction(SIGTERM, nullptr, &saved_term);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_DFL);
  {
    auto loop = framework::gtk::MainLoop::create();
    loop->catch_termination_signals();
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
    EXPECT_NE(handler_of(SIGTERM), SIG_IGN);
  }
  EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
