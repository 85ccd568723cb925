// Stopping the backend child (TERM, then KILL after the grace period), the "kill" command's
// outcomes, and the log rotator's copy-and-truncate while the child keeps appending.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "backend/app_types.hpp"
#include "backend/process_control.hpp"
#include "backend/process_lifecycle.hpp"
#include "framework/app.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;

BackendState make_state() {
  unsigned char bytes[32] = {};
  return BackendState("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(bytes));
}

// A grace period far shorter than the program's ten seconds: these tests are about what follows
// an ignored TERM, not about its length (stop_sequence_test holds the bounds themselves).
constexpr std::chrono::milliseconds SHORT_GRACE{300};

const framework::AppHandle& no_app() {
  static const framework::AppHandle app{nullptr};
  return app;
}

launch_plan::LaunchPlan shell_plan(const fs::path& dir, std::string script) {
  launch_plan::LaunchPlan plan;
  plan.cmd = "sh";
  plan.args = {"-c", std::move(script)};
  plan.cwd = dir;
  plan.root_dir = dir / "root";
  return plan;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process id of the state's running log rotator; nullopt when none runs.
std::optional<std::uint32_t> rotator_pid(BackendState& state) {
  const auto guard = state.log_rotator_stop.lock();
  return *guard ? std::optional((*guard)->pid()) : std::nullopt;
}

// Runs `call` on a thread of its own and answers whether it returned within the deadline: the
// deadline only guards against a call that hangs.
template <class Call>
bool returns(Call call) {
  auto done = std::async(std::launch::async, std::move(call));
  return done.wait_for(test_support::scaled(10s)) == std::future_status::ready;
}

// A rotator period that only a stop can cut short within the deadline of `returns` (a rotator
// that a stop did not wake still ends, later, so that a failing test ends too).
std::chrono::milliseconds beyond_deadline() { return test_support::scaled(30s); }

TEST(BackendStop, WithoutAChildSucceedsAndStillStopsTheRotator) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  auto state = make_state();
  state.process_timings.log_rotator_period = beyond_deadline();
  state.start_backend_log_rotation_worker(no_app(), dir.path() / "backend.log", 12345);
  ASSERT_EQ(rotator_pid(state), 12345u);
  std::expected<void, std::string> stopped = std::unexpected(std::string("not run"));
  EXPECT_TRUE(returns([&] { stopped = state.stop_backend(); }))
      << "the stop did not end the rotator's wait";
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(rotator_pid(state), std::nullopt);
  EXPECT_TRUE(desktop_log.messages().empty());
}

TEST(BackendStop, ChildThatExitsOnTermIsClearedWithoutForce) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  auto state = make_state();
  ASSERT_TRUE(state.start_backend_process(no_app(), shell_plan(dir.path(), "exec sleep 60")).has_value());
  const pid_t pid = state.child.lock()->value().pid();
  EXPECT_EQ(rotator_pid(state), static_cast<std::uint32_t>(pid));

  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_EQ(rotator_pid(state), std::nullopt);
  EXPECT_TRUE(process_gone(pid));  // reaped, not a zombie
  EXPECT_TRUE(desktop_log.matching("force-kill").empty());
  EXPECT_TRUE(desktop_log.matching("kill -TERM").empty());
}

TEST(BackendStop, ChildThatIgnoresTermIsKilledAfterTheGracePeriod) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  auto state = make_state();
  state.process_timings.graceful_stop_timeout = SHORT_GRACE;
  const auto ready = dir.path() / "ready";
  // An ignored signal stays ignored across exec, so sleep itself ignores TERM.
  ASSERT_TRUE(state
                  .start_backend_process(no_app(), shell_plan(dir.path(), "trap '' TERM; : > '" +
                                                                              ready.string() +
                                                                              "'; exec sleep 60"))
                  .has_value());
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 10s)) << "the child did not write " << ready << " within " << test_support::scaled(std::chrono::seconds(10));
  const pid_t pid = state.child.lock()->value().pid();

  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(desktop_log.matching("force-kill"),
            (std::vector<std::string>{"child graceful stop timed out, force-kill issued: pid=" +
                                      std::to_string(pid) +
                                      ", graceful=exit status: 0, force=exit status: 0, "
                                      "followup_wait_ms=1500"}));
}

TEST(BackendStop, ChildThatEndedByItselfIsNotSignalled) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  auto state = make_state();
  ASSERT_TRUE(state.start_backend_process(no_app(), shell_plan(dir.path(), "exit 3")).has_value());
  const auto pid = state.child.lock()->value().id();
  // The rotator's check sees the exit, logs it, and leaves the child recorded.
  ASSERT_TRUE(wait_until([&] { return !state.child_matches_pid_and_alive(pid); }, 10s)) << "the child " << pid << " was still alive after " << test_support::scaled(std::chrono::seconds(10));
  EXPECT_EQ(desktop_log.matching("backend process exited"),
            (std::vector<std::string>{"backend process exited, stop log rotator worker: pid=" +
                                      std::to_string(pid) + ", status=exit status: 3"}));
  EXPECT_TRUE(state.child.lock()->has_value());
  EXPECT_FALSE(state.child_matches_pid_and_alive(pid + 1));

  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(desktop_log.matching("kill -").empty());
}

TEST(StopCommand, ReportsFailuresOfKill) {
  DesktopLogCapture desktop_log;
  // A process id that cannot exist: kill runs and fails.
  const std::uint32_t absent = 4'000'000;
  const auto failed = process_control::run_stop_command(absent, "kill -TERM", {"-TERM", "4000000"});
  EXPECT_EQ(failed.to_string(), "exit status: 1");
  {
    ScopedEnv path("PATH", "/nonexistent");
    const auto missing = process_control::run_stop_command(absent, "kill -KILL", {"-KILL", "4000000"});
    EXPECT_EQ(missing.to_string(), "error: No such file or directory");
  }
  EXPECT_EQ(desktop_log.messages(),
            (std::vector<std::string>{
                "kill -TERM returned non-zero: pid=4000000, status=exit status: 1",
                "kill -KILL failed to start: pid=4000000, error=No such file or directory"}));
}

// --- Log rotator ----------------------------------------------------------------------------------

TEST(BackendLogRotator, CopiesAndTruncatesWhileTheChildKeepsAppending) {
  TempDir dir;
  auto state = make_state();
  ASSERT_TRUE(state
                  .start_backend_process(no_app(), shell_plan(dir.path(), "while :; do echo "
                                                                          "appended-line; sleep "
                                                                          "0.01; done"))
                  .has_value());
  const auto pid = state.child.lock()->value().id();
  const auto log = dir.path() / "root" / "logs" / "backend.log";
  ASSERT_TRUE(wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 10s)) << "nothing was written to " << log << " within " << test_support::scaled(std::chrono::seconds(10));
  {
    // Grow the live file past the limit, appending as the child does.
    std::ofstream grow(log, std::ios::app | std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 21; ++i) {
      grow << block;
    }
  }

  backend::process_lifecycle::StopSignal stop;
  std::thread rotator([&] {
    backend::process_lifecycle::run_log_rotator(state, stop, log, pid, 50ms);
  });
  const auto backup = fs::path(log.string() + ".1");
  const bool rotated = wait_until([&] { return fs::exists(backup); }, 10s);
  // After the truncation the child's next lines land at the start of the same file.
  const bool appended_again = wait_until(
      [&] {
        const auto text = read_file(log);
        return !text.empty() && text.size() < (1u << 20) && text.starts_with("appended-line\n");
      },
      10s);
  stop.raise();
  rotator.join();
  ASSERT_TRUE(state.stop_backend().has_value());

  ASSERT_TRUE(rotated);
  EXPECT_GE(fs::file_size(backup), 21u << 20);
  EXPECT_TRUE(appended_again);
  EXPECT_FALSE(fs::exists(log.string() + ".2"));
}

TEST(BackendLogRotator, EndsWithoutRotatingWhenItsChildIsNoLongerRecorded) {
  TempDir dir;
  auto state = make_state();
  ASSERT_TRUE(state.start_backend_process(no_app(), shell_plan(dir.path(), "exec sleep 60")).has_value());
  const auto pid = state.child.lock()->value().id();
  const auto log = dir.path() / "root" / "logs" / "backend.log";
  write_file(log, std::string(21u << 20, 'x'));

  backend::process_lifecycle::StopSignal stop;
  // The rotator of an earlier child: another process id than the recorded one.
  auto ended = std::async(std::launch::async, [&] {
    backend::process_lifecycle::run_log_rotator(state, stop, log, pid + 1, 20ms);
  });
  EXPECT_EQ(ended.wait_for(test_support::scaled(10s)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  stop.raise();
  ended.wait();
  ASSERT_TRUE(state.stop_backend().has_value());
}

// Each start stops the previous rotator, and its wait ends at once: a stopped rotator's thread is
// joined, so a stop that did not wake it would hang here for the whole period.
TEST(BackendLogRotator, EachStartStopsThePreviousRotator) {
  TempDir dir;
  auto state = make_state();
  state.process_timings.log_rotator_period = beyond_deadline();
  state.start_backend_log_rotation_worker(no_app(), dir.path() / "backend.log", 1);
  ASSERT_EQ(rotator_pid(state), 1u);
  EXPECT_TRUE(returns([&] {
    state.start_backend_log_rotation_worker(no_app(), dir.path() / "backend.log", 2);
  })) << "the second start did not end the first rotator's wait";
  EXPECT_EQ(rotator_pid(state), 2u);
  EXPECT_TRUE(returns([&] { state.stop_backend_log_rotation_worker(); }))
      << "the stop did not end the rotator's wait";
  EXPECT_EQ(rotator_pid(state), std::nullopt);
}

// The rotator that a start leaves running rotates on its own, one period after another, while
// its child runs.
TEST(BackendLogRotator, TheStartedRotatorRotatesEveryPeriod) {
  TempDir dir;
  const auto log = dir.path() / "root" / "logs" / "backend.log";
  const auto backup = fs::path(log.string() + ".1");
  auto state = make_state();
  state.process_timings.log_rotator_period = 50ms;
  ASSERT_TRUE(state.start_backend_process(no_app(), shell_plan(dir.path(), "exec sleep 60")).has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(backup);
    write_file(log, std::string(21u << 20, 'x'));
    ASSERT_TRUE(wait_until([&] { return fs::exists(backup) && fs::file_size(log) == 0; }, 10s))
        << "the rotator did not rotate " << log << " within " << test_support::scaled(10s);
  }
  ASSERT_TRUE(state.stop_backend().has_value());
}

// --- The backend's process group ----------------------------------------------------------------

// A zombie (or a process that is gone) does not run; orphans belong to init, which may not reap.
bool process_runs(pid_t pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t pid_in(const fs::path& file) {
  return static_cast<pid_t>(std::stol(read_file(file)));
}

struct GroupCase {
  const char* name;
  // Writes the leader's id to "leader" and the worker's to "worker", then "ready".
  const char* script;
  bool force_kill;
};

// The stop reaches what the backend started: a program run through "sh -c" without exec, and a
// worker that ignores TERM (killed with the group after the grace period).
TEST(BackendStop, EndsTheWholeProcessGroup) {
  const GroupCase cases[] = {
      {"wrapper", "echo $$ > leader; sleep 60 & echo $! > worker; : > ready; wait", false},
      // Ready once the worker ignores TERM, not merely once it was forked.
      {"worker ignoring TERM",
       "echo $$ > leader; (trap '' TERM; : > ignoring; exec sleep 60) & echo $! > worker; "
       "while [ ! -e ignoring ]; do sleep 0.01; done; : > ready; exec sleep 60",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DesktopLogCapture desktop_log;
    auto state = make_state();
    state.process_timings.graceful_stop_timeout = SHORT_GRACE;
    ASSERT_TRUE(state.start_backend_process(no_app(), shell_plan(dir.path(), c.script)).has_value());
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "ready"); }, 10s)) << "the child did not write its ready file within " << test_support::scaled(std::chrono::seconds(10));
    const pid_t leader = pid_in(dir.path() / "leader");
    const pid_t worker = pid_in(dir.path() / "worker");
    ASSERT_EQ(::getpgid(worker), leader);

    ASSERT_TRUE(state.stop_backend().has_value());
    EXPECT_FALSE(state.child.lock()->has_value());
    EXPECT_FALSE(process_runs(leader));
    EXPECT_FALSE(process_runs(worker));
    EXPECT_FALSE(process_control::process_group_alive(leader));
    EXPECT_EQ(desktop_log.matching("force-kill").size(), c.force_kill ? 1u : 0u);
  }
}

// A child that exits before it answers is forgotten by the readiness wait; what it left running in
// its group is ended with it.
TEST(BackendStop, ReadinessWaitEndsTheGroupOfAChildThatExited) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  auto state = make_state();
  const auto plan =
      shell_plan(dir.path(), "sleep 60 & echo $! > worker.tmp; mv worker.tmp worker; exit 1");
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "worker"); }, 10s)) << "the child did not write its worker file within " << test_support::scaled(std::chrono::seconds(10));
  const pid_t worker = pid_in(dir.path() / "worker");
  const auto waited = state.wait_for_backend(plan);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Backend process exited before becoming reachable: exit status: 1");
  EXPECT_TRUE(wait_until([&] { return !process_runs(worker); }, 5s)) << "the worker " << worker << " still ran after " << test_support::scaled(std::chrono::seconds(5));
}

// A "kill" that overruns its bound is killed, and the line says so rather than that it failed to
// start.
TEST(StopCommand, KillThatOverrunsItsBoundIsKilledAndSaysSo) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  write_file(dir.path() / "kill", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60\n");
  fs::permissions(dir.path() / "kill", fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  const auto outcome =
      process_control::run_stop_command(4'000'000, "kill -TERM", {"-TERM", "--", "-4000000"});
  EXPECT_EQ(outcome.to_string(), "error: the kill command did not finish in time");
  EXPECT_EQ(desktop_log.messages(),
            (std::vector<std::string>{
                "kill -TERM did not finish within 5000ms and was killed: pid=4000000"}));
  EXPECT_FALSE(process_runs(pid_in(dir.path() / "pid")));
}

}  // namespace
