// No process of the backend's tree outlives a shell that is killed: a small program that starts
// the backend the way the shell does (under the guard) is SIGKILLed, and within two seconds
// nothing that carries the run's marker in its environment runs any more: not the backend, not
// what it started (also what left its process group and lost its parent), not the guard. And a
// backend under the guard keeps the view the shell had of its direct child: its own id and
// group, its exit status, its start failures. Whatever happens to the guard itself, the shell
// copes: a stopped guard holds up neither the stop nor the drop of the handle, one that does not
// end is killed, and when the guard is killed the shell ends the backend's group and session at
// once and says so.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "backend/app_types.hpp"
#include "backend/process_control.hpp"
#include "backend/process_tree.hpp"
#include "backend_test_support.hpp"
#include "framework/app.hpp"
#include "launch_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace backend_test;
using test_support::read_file;
using test_support::scaled;

using launch_test::marked_processes;

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// POSTs the demo backend's restart request and answers the reply's status line.
std::string post_restart(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request =
        "POST /api/stat/restart-core HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
      reply.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

enum class Restart { None, Finished, InProgress };

struct KillCase {
  const char* name;
  // The backend command; "{script}" and "{port}" are filled in.
  std::vector<std::string> command;
  // The processes of the run before the kill: the guard, the backend, what it started.
  std::size_t processes;
  Restart restart;
};

void PrintTo(const KillCase& value, std::ostream* out) { *out << value.name; }

std::string fill(std::string text, const std::string& script, std::uint16_t port) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{script}", script}, {"{port}", std::to_string(port)}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

class GuardedShellKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(GuardedShellKilled, LeavesNoProcessOfTheBackendsTree) {
  const KillCase& param = GetParam();
  TempDir dir;
  const std::string marker = "VELMORA_GUARD_TEST_RUN=" + dir.path().string();
  const fs::path backend_log = dir / "backend.log";
  const std::uint16_t port = free_port();

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  environment.push_back(marker);
  environment.push_back("GUARDED_SHELL_LOG=" + backend_log.string());
  std::vector<std::string> args;
  for (const auto& part : param.command) {
    args.push_back(fill(part, test_support::demo_backend_script().string(), port));
  }
  std::ofstream(dir / "shell.out").flush();
  auto out = support::fd::open_regular_file_for_append(dir / "shell.out");
  ASSERT_TRUE(out.has_value());
  auto spawned = process_control::spawn(process_control::SpawnRequest{
      .program = VELMORA_GUARDED_SHELL,
      .args = args,
      .cwd = dir.path(),
      .environment = environment,
      .stdout_fd = out->get(),
      .stderr_fd = out->get(),
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  auto shell = backend::BackendChild::adopt(*spawned);

  ASSERT_TRUE(wait_until([&] { return port_open(port); }, 20s))
      << "the backend did not listen; shell: " << read_file(dir / "shell.out")
      << "\nbackend: " << read_file(backend_log);
  // The shell carries the marker as well.
  ASSERT_TRUE(wait_until([&] { return marked_processes(marker).size() == param.processes + 1; }, 10s))
      << "the run's processes: " << marked_processes(marker).size();
  if (param.restart != Restart::None) {
    ASSERT_NE(post_restart(port).find(" 200 "), std::string::npos);
    const auto restarting = [&] {
      return occurrences(read_file(backend_log), "demo_backend: restarting") == 1;
    };
    ASSERT_TRUE(wait_until(restarting, 10s)) << read_file(backend_log);
    if (param.restart == Restart::Finished) {
      // The backend executed itself again from a thread of its own and listens once more.
      ASSERT_TRUE(wait_until(
          [&] { return occurrences(read_file(backend_log), "demo_backend: listening") == 2; }, 20s))
          << read_file(backend_log);
    }
  }

  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  ASSERT_TRUE(shell.wait().has_value());
  EXPECT_TRUE(wait_until([&] { return marked_processes(marker).empty(); }, 2s))
      << "still running " << scaled(2s) << " after the shell's SIGKILL: " << marked_processes(marker).size()
      << " processes\nbackend log: " << read_file(backend_log);
  for (const pid_t pid : marked_processes(marker)) {
    ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, GuardedShellKilled,
    ::testing::Values(
        KillCase{"Direct", {"python3", "{script}", "--port", "{port}"}, 2, Restart::None},
        KillCase{"Wrapped",
                 {"/bin/sh", "-c", "python3 '{script}' --port {port}; echo backend ended"},
                 3,
                 Restart::None},
        // The worker ignores TERM and HUP, leaves the process group and loses its parent at once.
        KillCase{"ForkedWorkerThatLeftTheGroup",
                 {"/bin/sh", "-c",
                  "(trap '' TERM HUP; setsid sleep 600 &); exec python3 '{script}' --port {port}"},
                 3,
                 Restart::None},
        KillCase{"ExecutedItselfAgainFromAThread",
                 {"python3", "{script}", "--port", "{port}"},
                 2,
                 Restart::Finished},
        KillCase{"InTheMiddleOfItsRestart",
                 {"python3", "{script}", "--port", "{port}", "--restart-down-ms", "3000"},
                 2,
                 Restart::InProgress}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts `script` under sh and the guard.
backend::BackendChild start_guarded(const TempDir& dir, const std::string& script) {
  const char* path = std::getenv("PATH");
  auto child = process_control::spawn_guarded(process_control::SpawnRequest{
      .program = "/bin/sh",
      .args = {"-c", script},
      .cwd = dir.path(),
      .environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")},
      .stdout_fd = std::nullopt,
      .stderr_fd = std::nullopt,
  });
  if (!child) {
    ADD_FAILURE() << child.error();
    return backend::BackendChild::adopt(-1);
  }
  return std::move(*child);
}

TEST(GuardedChild, ReportsTheBackendsIdGroupAndExitStatus) {
  TempDir dir;
  struct Case {
    std::string script;
    backend::ChildExitStatus status;
  };
  for (const auto& [script, status] : {
           Case{"echo $$ > pid; exit 3", {backend::ChildExitStatus::Kind::Exited, 3}},
           Case{"echo $$ > pid; exit 0", {backend::ChildExitStatus::Kind::Exited, 0}},
           Case{"echo $$ > pid; kill -TERM $$", {backend::ChildExitStatus::Kind::Signaled, SIGTERM}},
           Case{"echo $$ > pid; kill -KILL $$", {backend::ChildExitStatus::Kind::Signaled, SIGKILL}},
       }) {
    SCOPED_TRACE(script);
    fs::remove(dir / "pid");
    auto child = start_guarded(dir, script);
    const auto ended = child.wait();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(*ended, status);
    // The id the handle signals is the backend's own (the shell's $$), not the guard's.
    EXPECT_EQ(read_file(dir / "pid"), std::to_string(child.pid()) + "\n");
  }
}

TEST(GuardedChild, TheBackendLeadsItsSessionAndGroupAndItsStopReachesIt) {
  TempDir dir;
  auto child = start_guarded(dir, "trap 'exit 7' TERM; : > ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ready"); })) << "the script never started";
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_NE(::getsid(child.pid()), ::getsid(0));
  // The guard is this process's child, the backend is not.
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
  ASSERT_EQ(::kill(-child.pid(), SIGTERM), 0);
  const auto ended = child.wait();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(*ended, (backend::ChildExitStatus{backend::ChildExitStatus::Kind::Exited, 7}));
}

TEST(GuardedChild, AStartFailureIsTheSystemsText) {
  TempDir dir;
  const auto before = launch_test::child_processes();
  auto missing = process_control::spawn_guarded(process_control::SpawnRequest{
      .program = (dir / "no-such-program").string(),
      .args = {},
      .cwd = dir.path(),
      .environment = {},
      .stdout_fd = std::nullopt,
      .stderr_fd = std::nullopt,
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_folder = process_control::spawn_guarded(process_control::SpawnRequest{
      .program = "/bin/true",
      .args = {},
      .cwd = dir / "no-such-folder",
      .environment = {},
      .stdout_fd = std::nullopt,
      .stderr_fd = std::nullopt,
  });
  ASSERT_FALSE(bad_folder.has_value());
  EXPECT_EQ(bad_folder.error(), "No such file or directory");
  // Neither the guard nor its child is left behind.
  EXPECT_EQ(launch_test::child_processes(), before);
}

// After the backend ends, what is left of its group may finish; what is left when the shell
// drops the handle is ended by the guard.
TEST(GuardedChild, DroppingTheHandleEndsTheWholeTree) {
  TempDir dir;
  const std::string marker = "VELMORA_GUARD_TEST_RUN=" + dir.path().string();
  const char* path = std::getenv("PATH");
  {
    auto child = process_control::spawn_guarded(process_control::SpawnRequest{
        .program = "/bin/sh",
        .args = {"-c", "(trap '' TERM HUP; setsid sleep 600 &); exec sleep 600"},
        .cwd = dir.path(),
        .environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), marker},
        .stdout_fd = std::nullopt,
        .stderr_fd = std::nullopt,
    });
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_until([&] { return marked_processes(marker).size() == 3; }, 10s)) << "the three marked processes did not all run within " << test_support::scaled(std::chrono::seconds(10)) << "; running: " << marked_processes(marker).size();
  }
  EXPECT_TRUE(marked_processes(marker).empty());
}

// --- The guard's own end, as the shell sees it ----------------------------------------------------

// The parent id and state letter of /proc/<pid>/stat; a parent of 0 once the process is gone.
std::pair<pid_t, char> parent_and_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) {
    return {0, 'X'};
  }
  return {static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat[close + 2]};
}

const framework::AppHandle& no_app() {
  static const framework::AppHandle app{nullptr};
  return app;
}

const unsigned char SECRET[32] = {0x11};

launch_plan::LaunchPlan plan_of(const TempDir& dir, std::vector<std::string> command) {
  launch_plan::LaunchPlan plan;
  plan.cmd = command.front();
  plan.args.assign(command.begin() + 1, command.end());
  plan.cwd = dir.path();
  plan.root_dir = dir / "root";
  return plan;
}

enum class Quit { StopThenDrop, DropAlone };

struct StoppedGuardCase {
  const char* name;
  Quit quit;
};

void PrintTo(const StoppedGuardCase& value, std::ostream* out) { *out << value.name; }

class StoppedGuard : public ::testing::TestWithParam<StoppedGuardCase> {};

// A guard that was stopped (SIGSTOP) holds up neither the quit's stop nor the drop of the handle
// that follows it (or that comes alone, when the stop failed): every wait for it is bounded, it is
// resumed, and nothing of the backend's tree is left.
TEST_P(StoppedGuard, HoldsUpNeitherTheStopNorTheDropOfItsHandle) {
  TempDir dir;
  DesktopLogCapture desktop_log;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  ASSERT_TRUE(state.start_backend_process(no_app(), plan_of(dir, {"sh", "-c", "exec sleep 600"})).has_value());
  state.stop_backend_log_rotation_worker();
  const pid_t backend = state.child.lock()->value().pid();
  const pid_t guard = parent_and_state(backend).first;
  ASSERT_GT(guard, 1);
  ASSERT_NE(guard, ::getpid());
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return parent_and_state(guard).second == 'T'; })) << "the guard did not stop";

  auto quit = std::async(std::launch::async, [&]() -> std::expected<void, std::string> {
    std::expected<void, std::string> stopped;
    if (GetParam().quit == Quit::StopThenDrop) {
      stopped = state.stop_backend();
    }
    state.child.lock()->reset();
    return stopped;
  });
  const bool ended = quit.wait_for(scaled(std::chrono::seconds(40))) == std::future_status::ready;
  if (!ended) {
    ::kill(guard, SIGKILL);  // lets the hanging quit go, so that the test can fail
  }
  const auto stopped = quit.get();
  ASSERT_TRUE(ended) << "the quit waited for the stopped guard";
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(parent_and_state(backend).first, 0) << "the backend still runs";
  EXPECT_EQ(parent_and_state(guard).first, 0) << "the guard was neither ended nor reaped";
  // It was resumed and saw the tree to its end: nothing had to be killed from here.
  EXPECT_TRUE(desktop_log.matching("backend guard").empty());
}

INSTANTIATE_TEST_SUITE_P(Quits, StoppedGuard,
                         ::testing::Values(StoppedGuardCase{"StopThenDrop", Quit::StopThenDrop},
                                           StoppedGuardCase{"DropAlone", Quit::DropAlone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A guard that does not end however it is asked (here a stand-in that ignores its lifeline and
// SIGCONT) is killed after its bound; the handle then ends the backend's group and session itself
// and says so.
TEST(GuardedChild, AGuardThatDoesNotEndIsKilledAndTheBackendsSessionEnded) {
  DesktopLogCapture desktop_log;
  // The backend: a session of its own with a worker in it.
  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe2(ready.data(), O_CLOEXEC), 0);
  const pid_t backend = ::fork();
  if (backend == 0) {
    ::setsid();
    if (::fork() == 0) {
      for (;;) {
        ::pause();
      }
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The guard's stand-in holds the report pipe's write end and never reads its lifeline.
  std::array<int, 2> lifeline{};
  std::array<int, 2> report{};
  ASSERT_EQ(::pipe2(lifeline.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
  const pid_t guard = ::fork();
  if (guard == 0) {
    for (;;) {
      ::pause();
    }
  }
  ::close(lifeline[0]);
  ::close(report[1]);
  const auto session_runs = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().native();
      if (name.find_first_not_of("0123456789") == std::string::npos && ::getsid(std::stoi(name)) == backend &&
          parent_and_state(std::stoi(name)).second != 'Z') {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(session_runs());

  auto handle = std::make_unique<backend::BackendChild>(backend::BackendChild::adopt_guarded(
      backend, backend::GuardHandles{
                   .guard = guard,
                   .lifeline = support::fd::UniqueFd(lifeline[1]),
                   .report = support::fd::UniqueFd(report[0]),
                   .guard_pidfd = support::fd::UniqueFd(backend::process_tree::open_pidfd(guard)),
                   .backend_pidfd = support::fd::UniqueFd(backend::process_tree::open_pidfd(backend)),
               }));
  auto dropped = std::async(std::launch::async, [&] { handle.reset(); });
  const bool ended =
      dropped.wait_for(scaled(3 * backend::GUARD_END_LIMIT)) == std::future_status::ready;
  if (!ended) {
    ::kill(guard, SIGKILL);
  }
  dropped.get();
  ASSERT_TRUE(ended) << "the drop waited for a guard that does not end";
  EXPECT_FALSE(session_runs());
  EXPECT_EQ(parent_and_state(guard).first, 0) << "the guard was not reaped";
  EXPECT_EQ(desktop_log.messages(),
            (std::vector<std::string>{
                fmt::format("backend guard did not end within 2000ms, killed it: pid={}, guard_pid={}",
                            backend, guard),
                fmt::format("backend guard ended before the backend, ended the backend's process group "
                            "and session: pid={}, guard_pid={}, guard_status=signal: 9 (SIGKILL), killed=2",
                            backend, guard)}));
  // Whatever a failure left running is ended before the backend (a child of this test) is reaped.
  ::kill(-backend, SIGKILL);
  ::kill(guard, SIGKILL);
  ::waitpid(guard, nullptr, 0);
  ::waitpid(backend, nullptr, 0);
}

struct KilledGuardCase {
  const char* name;
  // The backend command; "{script}" and "{port}" are filled in.
  std::vector<std::string> command;
  // The backend's processes (the guard aside).
  std::size_t processes;
  bool restart_first;
};

void PrintTo(const KilledGuardCase& value, std::ostream* out) { *out << value.name; }

class KilledGuard : public ::testing::TestWithParam<KilledGuardCase> {};

// The guard killed while the shell runs: the kernel's parent-death signal reaches only the
// guard's direct child (and not one that executed itself again from a thread), so the shell,
// whose child the guard is, learns of the end at once, ends the backend's group and session
// itself and logs what happened; the backend's status is not made up.
TEST_P(KilledGuard, TheShellEndsTheBackendsTreeAtOnceAndSaysSo) {
  const KilledGuardCase& param = GetParam();
  TempDir dir;
  DesktopLogCapture desktop_log;
  const std::string marker = "VELMORA_GUARD_TEST_RUN=" + dir.path().string();
  ScopedEnv marked("VELMORA_GUARD_TEST_RUN", dir.path().string());
  const std::uint16_t port = free_port();
  std::vector<std::string> command;
  for (const auto& part : param.command) {
    command.push_back(fill(part, test_support::demo_backend_script().string(), port));
  }
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  ASSERT_TRUE(state.start_backend_process(no_app(), plan_of(dir, command)).has_value());
  // Nothing but the shell's watch on its guard may notice the guard's end.
  state.stop_backend_log_rotation_worker();
  const pid_t backend = state.child.lock()->value().pid();
  const pid_t guard = parent_and_state(backend).first;
  const fs::path backend_log = dir / "root" / "logs" / "backend.log";
  ASSERT_TRUE(wait_until([&] { return port_open(port); }, 20s)) << read_file(backend_log);
  if (param.restart_first) {
    ASSERT_NE(post_restart(port).find(" 200 "), std::string::npos);
    ASSERT_TRUE(wait_until(
        [&] { return occurrences(read_file(backend_log), "demo_backend: listening") == 2; }, 20s))
        << read_file(backend_log);
  }
  ASSERT_TRUE(wait_until([&] { return marked_processes(marker).size() == param.processes + 1; }))
      << "the run's processes: " << marked_processes(marker).size();

  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return marked_processes(marker).empty(); }))
      << marked_processes(marker).size() << " processes of the backend outlived its guard";
  EXPECT_TRUE(wait_until([&] { return !port_open(port); })) << "the port is still served";
  // The line comes once the tree has ended.
  EXPECT_TRUE(wait_until([&] { return desktop_log.count("backend guard ended before the backend") > 0; }));
  // The kernel may have ended the guard's direct child itself; what outlived the guard was
  // ended from here.
  const auto lines = desktop_log.matching("backend guard ended before the backend");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = fmt::format(
      "backend guard ended before the backend, ended the backend's process group and session: "
      "pid={}, guard_pid={}, guard_status=signal: 9 (SIGKILL), killed=",
      backend, guard);
  ASSERT_TRUE(lines[0].starts_with(expected)) << lines[0];
  const auto killed = std::stoul(lines[0].substr(expected.size()));
  EXPECT_GE(killed, 1u);
  EXPECT_LE(killed, param.processes);
  EXPECT_FALSE(state.child_matches_pid_and_alive(static_cast<std::uint32_t>(backend)));
  EXPECT_EQ(desktop_log.matching("backend process exited"),
            (std::vector<std::string>{fmt::format(
                "backend process exited, stop log rotator worker: pid={}, status=unknown (its guard "
                "ended first with signal: 9 (SIGKILL))",
                backend)}));
  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_TRUE(desktop_log.matching("kill -").empty());
  for (const pid_t pid : marked_processes(marker)) {
    ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, KilledGuard,
    ::testing::Values(
        KilledGuardCase{"Wrapped",
                        {"/bin/sh", "-c", "python3 '{script}' --port {port}; echo backend ended"},
                        2,
                        false},
        KilledGuardCase{"ExecutedItselfAgainFromAThread",
                        {"python3", "{script}", "--port", "{port}"},
                        1,
                        true},
        // Job control gives the worker a process group of its own, in the backend's session.
        KilledGuardCase{"WorkerInAGroupOfItsOwn",
                        {"/bin/sh", "-c", "set -m; sleep 600 & exec python3 '{script}' --port {port}"},
                        2,
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
