// The stop's timing and its repetition: the program stops with a ten-second grace period and a
// one-and-a-half-second wait after KILL; KILL comes only after the whole grace period; an exit
// within it ends the stop without KILL; and a stop that fails after KILL keeps the child recorded
// so that the next stop runs the whole sequence (TERM, grace period, KILL) again. The tests give
// their states shorter bounds, so that none waits the real ten seconds.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "backend/app_types.hpp"
#include "backend/process_control.hpp"
#include "backend/process_lifecycle.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;
using Clock = std::chrono::steady_clock;

const unsigned char SECRET[32] = {0x07};

using backend::process_lifecycle::Timings;

// Bounds short enough for a test, long enough to tell one wait from another.
constexpr Timings SHORT_BOUNDS{.graceful_stop_timeout = 800ms,
                               .force_kill_followup_wait = 300ms,
                               .exit_poll_interval = 20ms,
                               .log_rotator_period = 20s};

// Spawns `script` under sh and records it as the backend child, without a log rotator.
pid_t record_child(BackendState& state, const fs::path& dir, const std::string& script) {
  const char* path = std::getenv("PATH");
  process_control::SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.cwd = dir;
  request.environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
  auto pid = process_control::spawn(request);
  EXPECT_TRUE(pid.has_value()) << pid.error();
  if (!pid) {
    return -1;
  }
  *state.child.lock() = backend::BackendChild::adopt(*pid);
  return *pid;
}

// Records a child that ignores TERM (an ignored signal stays ignored across exec, so sleep itself
// ignores it), once it runs with the ignore in place; -1, with the test failed, when it does not.
pid_t record_child_ignoring_term(BackendState& state, const fs::path& dir) {
  const auto ready = dir / "ready";
  const pid_t pid = record_child(state, dir, "trap '' TERM; : > '" + ready.string() + "'; exec sleep 60");
  if (pid <= 0) {
    return -1;
  }
  if (!wait_until([&] { return fs::exists(ready); }, 10s)) {
    ADD_FAILURE() << "the child did not write " << ready << " within " << test_support::scaled(std::chrono::seconds(10));
    return -1;
  }
  return pid;
}

// Alive and not a zombie: the process still runs.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A "kill" placed first on the search path: it writes its arguments to `calls` and does nothing,
// unless a file named "pass-<signal word>" exists beside it; then it runs the real "kill".
struct RecordingKill {
  TempDir dir;
  fs::path calls = dir.path() / "calls";
  std::string original_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  std::optional<ScopedEnv> path;

  RecordingKill() {
    const fs::path script = dir.path() / "kill";
    write_file(script, "#!/bin/sh\n"
                       "echo \"$*\" >> '" + calls.string() + "'\n"
                       "for arg in \"$@\"; do\n"
                       "  if [ -e '" + dir.path().string() + "/pass'\"$arg\" ]; then\n"
                       "    PATH='" + original_path + "' exec kill \"$@\"\n"
                       "  fi\n"
                       "done\n"
                       "exit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    path.emplace("PATH", dir.path().string() + ":" + original_path);
  }
  // Lets the real "kill" send signals whose argument is `argument` ("-KILL").
  void pass(const std::string& argument) { write_file(dir.path() / ("pass" + argument), ""); }

  // The signal of each call, in order: "TERM" or "KILL" when an argument names it.
  [[nodiscard]] std::vector<std::string> signals(pid_t pid) const {
    std::vector<std::string> found;
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(line.find(std::to_string(pid)), std::string::npos) << line;
      found.push_back(line.find("KILL") != std::string::npos   ? "KILL"
                      : line.find("TERM") != std::string::npos ? "TERM"
                                                               : line);
    }
    return found;
  }
};

TEST(StopSequence, TheProgramStopsWithTheSpecifiedBounds) {
  // Every other test here replaces these: this is what the program itself runs with.
  const BackendState state("http://127.0.0.1:1/",
                           desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  EXPECT_EQ(state.process_timings, (Timings{.graceful_stop_timeout = 10'000ms,
                                            .force_kill_followup_wait = 1'500ms,
                                            .exit_poll_interval = 120ms,
                                            .log_rotator_period = 20s}));
}

TEST(StopSequence, KillDoesNotComeBeforeTheGracePeriod) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  state.process_timings = SHORT_BOUNDS;
  const pid_t pid = record_child_ignoring_term(state, dir.path());
  ASSERT_GT(pid, 0);
  RecordingKill kill;
  kill.pass("-TERM");
  kill.pass("-KILL");

  // KILL works at once, so a stop that sent it before the grace period ended would return early.
  const auto started = Clock::now();
  const auto stopped = state.stop_backend();
  const auto took = Clock::now() - started;
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_GE(took, SHORT_BOUNDS.graceful_stop_timeout);
  EXPECT_EQ(kill.signals(pid), (std::vector<std::string>{"TERM", "KILL"}));
  EXPECT_EQ(desktop_log.matching("force-kill"),
            (std::vector<std::string>{"child graceful stop timed out, force-kill issued: pid=" +
                                      std::to_string(pid) +
                                      ", graceful=exit status: 0, force=exit status: 0, "
                                      "followup_wait_ms=300"}));
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(gone(pid));
}

TEST(StopSequence, AnExitWithinTheGracePeriodEndsTheStopWithoutKill) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  // A grace period no test outlasts: only the child's exit can end this stop.
  state.process_timings.graceful_stop_timeout = 1h;
  const pid_t pid = record_child_ignoring_term(state, dir.path());
  ASSERT_GT(pid, 0);
  RecordingKill kill;
  kill.pass("-TERM");

  auto stop = std::async(std::launch::async, [&] { return state.stop_backend(); });
  ASSERT_TRUE(wait_until([&] { return !kill.signals(pid).empty(); }, 10s)) << "no TERM within " << test_support::scaled(std::chrono::seconds(10));
  EXPECT_TRUE(running(pid)) << "TERM was ignored: the child must still run";
  EXPECT_EQ(stop.wait_for(0ms), std::future_status::timeout) << "the stop did not wait";

  // End the child here: the stop sees the exit within its grace period and never forces it.
  ::kill(pid, SIGKILL);
  ASSERT_EQ(stop.wait_for(test_support::scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(stop.get().has_value());
  EXPECT_EQ(kill.signals(pid), (std::vector<std::string>{"TERM"}));
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(desktop_log.matching("force-kill").empty());
}

TEST(StopSequence, StopThatFailsAfterKillKeepsTheChildAndTheNextStopRepeatsEverything) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  state.process_timings = SHORT_BOUNDS;
  const pid_t pid = record_child(state, dir.path(), "exec sleep 60");
  ASSERT_GT(pid, 0);
  RecordingKill kill;

  // First stop: neither signal arrives, so the child outlives both waits.
  auto started = Clock::now();
  const auto first = state.stop_backend();
  const auto first_took = Clock::now() - started;
  ASSERT_FALSE(first.has_value());
  // The text names the grace period in use (10000ms in the program).
  EXPECT_EQ(first.error(), "Backend process did not exit after 800ms graceful stop timeout.");
  // The grace period, then the wait after KILL.
  EXPECT_GE(first_took, SHORT_BOUNDS.graceful_stop_timeout + SHORT_BOUNDS.force_kill_followup_wait);
  ASSERT_TRUE(state.child.lock()->has_value()) << "a child that still runs must stay recorded";
  EXPECT_EQ(state.child.lock()->value().pid(), pid);
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(kill.signals(pid), (std::vector<std::string>{"TERM", "KILL"}));
  EXPECT_EQ(desktop_log.count("force-kill"), 1u);

  // Second stop: TERM is lost again and KILL now works; the same sequence runs from its start.
  kill.pass("-KILL");
  started = Clock::now();
  const auto second = state.stop_backend();
  const auto second_took = Clock::now() - started;
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_GE(second_took, SHORT_BOUNDS.graceful_stop_timeout);  // a full grace period again before KILL
  EXPECT_EQ(kill.signals(pid), (std::vector<std::string>{"TERM", "KILL", "TERM", "KILL"}));
  EXPECT_EQ(desktop_log.count("force-kill"), 2u);
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(gone(pid));  // killed and reaped
}

}  // namespace
