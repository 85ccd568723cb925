// The backend guard as a program, started here the way the shell starts it but with every
// descriptor, signal action and mask under the test's control: it ends the backend's whole tree on
// each ending signal and when its lifeline closes (also while it waits for the backend's group
// after the backend's own exit), keeps the backend's status when it was started with SIGCHLD
// ignored, gives the backend default signal actions and an empty mask, and refuses to run without
// its descriptors. And the rule of which guard program a program may run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/child_guard.hpp"
#include "backend/process_control.hpp"
#include "backend_test_support.hpp"
#include "launch_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace guard = backend::child_guard;
using namespace backend_test;
using test_support::read_file;
using test_support::write_file;
using test_support::scaled;

// A descriptor moved above the ones the guard is given, so that the child's dup2 calls cannot
// overwrite one another.
int high(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
  ::close(fd);
  return moved;
}

using launch_test::marked_processes;

// Whether the process is a zombie (it ended, and its parent has not collected it yet).
bool zombie(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

enum class ReportEnd { Pipe, Closed, NullDevice };
enum class InputEnd { Lifeline, Closed, RegularFile };

struct GuardSetup {
  ReportEnd report = ReportEnd::Pipe;
  InputEnd input = InputEnd::Lifeline;
  // Signal actions set to SIG_IGN, and signals blocked, in the guard's parent before the exec.
  std::vector<int> ignored;
  std::vector<int> blocked;
};

// One run of the guard program with a backend command; the guard is killed and reaped at the end
// of the scope if it still runs, and what carries the run's marker is killed too.
class GuardRun {
 public:
  GuardRun(const TempDir& dir, const std::vector<std::string>& backend, const GuardSetup& setup = {})
      : m_marker("VELMORA_GUARD_PROGRAM_TEST=" + dir.path().string()), m_output(dir / "guard.out") {
    const auto program = process_control::guard_program();
    if (!program) {
      ADD_FAILURE() << program.error();
      return;
    }
    std::vector<std::string> words{program->string(), "1", backend.front()};
    words.insert(words.end(), backend.begin(), backend.end());
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const char* path = std::getenv("PATH");
    std::vector<std::string> environment{std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                                         m_marker};
    std::vector<char*> envp;
    for (auto& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::array<int, 2> lifeline{};
    std::array<int, 2> report{};
    EXPECT_EQ(::pipe2(lifeline.data(), O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    m_lifeline = support::fd::UniqueFd(high(lifeline[1]));
    m_report = support::fd::UniqueFd(high(report[0]));
    const int lifeline_read = high(lifeline[0]);
    const int report_write = high(report[1]);
    const int out = high(::open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const int null_fd = high(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const int regular = high(::open(m_output.c_str(), O_RDONLY | O_CLOEXEC));

    m_guard = ::fork();
    if (m_guard == 0) {
      // Only async-signal-safe calls until the exec.
      for (const int signal : setup.ignored) {
        ::signal(signal, SIG_IGN);
      }
      sigset_t mask;
      ::sigemptyset(&mask);
      for (const int signal : setup.blocked) {
        ::sigaddset(&mask, signal);
      }
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      switch (setup.input) {
        case InputEnd::Lifeline: ::dup2(lifeline_read, STDIN_FILENO); break;
        case InputEnd::Closed: ::close(STDIN_FILENO); break;
        case InputEnd::RegularFile: ::dup2(regular, STDIN_FILENO); break;
      }
      switch (setup.report) {
        case ReportEnd::Pipe: ::dup2(report_write, guard::REPORT_FD); break;
        case ReportEnd::Closed: ::close(guard::REPORT_FD); break;
        case ReportEnd::NullDevice: ::dup2(null_fd, guard::REPORT_FD); break;
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(126);
    }
    for (const int fd : {lifeline_read, report_write, out, null_fd, regular}) {
      ::close(fd);
    }
  }

  GuardRun(const GuardRun&) = delete;
  GuardRun& operator=(const GuardRun&) = delete;

  ~GuardRun() {
    if (m_guard > 0 && !m_status) {
      ::kill(m_guard, SIGKILL);
      ::waitpid(m_guard, nullptr, 0);
    }
    for (const pid_t pid : marked_processes(m_marker)) {
      ::kill(pid, SIGKILL);
    }
  }

  [[nodiscard]] pid_t guard() const { return m_guard; }
  [[nodiscard]] const std::string& marker() const { return m_marker; }
  [[nodiscard]] std::string output() const { return read_file(m_output); }

  // The backend's id from the guard's first report.
  std::optional<pid_t> backend() {
    const auto first = next_report(scaled(std::chrono::seconds(10)));
    if (!first || first->kind != guard::Report::Started) {
      return std::nullopt;
    }
    return first->value;
  }

  // The next report, waiting up to `limit` for it; nullopt at the end of the pipe or the limit.
  std::optional<guard::Report> next_report(std::chrono::milliseconds limit) {
    guard::Report report;
    pollfd watch{m_report.get(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) <= 0 ||
        ::read(m_report.get(), &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
      return std::nullopt;
    }
    return report;
  }

  void close_lifeline() { m_lifeline.reset(); }

  // The guard's wait status once it has ended, waiting up to `limit` as it is given: a caller
  // scales a bound that only guards against a hang, and passes a wait under test unscaled.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (!m_status && ::waitpid(m_guard, &status, WNOHANG) == m_guard) {
        m_status = status;
      }
      if (m_status || std::chrono::steady_clock::now() >= deadline) {
        return m_status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string m_marker;
  fs::path m_output;
  support::fd::UniqueFd m_lifeline;
  support::fd::UniqueFd m_report;
  pid_t m_guard = -1;
  std::optional<int> m_status;
};

const std::vector<std::string> TREE_WITH_A_WORKER_THAT_LEFT{
    "/bin/sh", "-c", "(trap '' TERM HUP; setsid sleep 600 &); sleep 600 & exec sleep 600"};

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& value, std::ostream* out) { *out << value.name; }

class GuardSignal : public ::testing::TestWithParam<SignalCase> {};

// Each ending signal ends the guard and the whole tree at once, a worker that left the backend's
// group and ignores TERM and HUP included, and the guard's last report says the tree has ended.
TEST_P(GuardSignal, EndsTheWholeTree) {
  TempDir dir;
  GuardRun run(dir, TREE_WITH_A_WORKER_THAT_LEFT);
  ASSERT_TRUE(run.backend().has_value()) << run.output();
  // The guard carries the backend's environment, and so the marker, as well.
  ASSERT_TRUE(wait_until([&] { return marked_processes(run.marker()).size() == 4; }))
      << "the guard and the three processes of the tree did not all run: "
      << marked_processes(run.marker()).size();

  ASSERT_EQ(::kill(run.guard(), GetParam().signal), 0);
  const auto status = run.wait_exit(scaled(std::chrono::seconds(10)));
  ASSERT_TRUE(status.has_value()) << "the guard did not end on " << GetParam().name;
  EXPECT_TRUE(marked_processes(run.marker()).empty())
      << marked_processes(run.marker()).size() << " processes of the tree still run";
  const auto last = run.next_report(std::chrono::milliseconds(0));
  ASSERT_TRUE(last.has_value()) << "the guard ended without its last report";
  EXPECT_EQ(last->kind, guard::Report::Finished);
  // The backend was killed with the tree, and the guard ended the same way.
  EXPECT_EQ(backend::ChildExitStatus::from_wait_status(last->value),
            (backend::ChildExitStatus{backend::ChildExitStatus::Kind::Signaled, SIGKILL}));
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, GuardSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGQUIT", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the backend's own exit the guard lets the rest of its group finish for a while; the
// shell's end (its lifeline closing) ends that wait and the rest of the tree at once.
TEST(GuardProgram, TheLifelineClosingDuringTheGraceAfterTheBackendsExitEndsTheRestAtOnce) {
  TempDir dir;
  GuardRun run(dir, {"/bin/sh", "-c", "sleep 600 & exit 5"});
  const auto backend = run.backend();
  ASSERT_TRUE(backend.has_value()) << run.output();
  // The guard keeps the backend as a zombie while the worker of its group runs on (the guard
  // carries the marker as well).
  ASSERT_TRUE(wait_until([&] { return zombie(*backend) && marked_processes(run.marker()).size() == 2; }))
      << "the backend did not end, or its worker did not run";

  run.close_lifeline();
  // Half the grace: far longer than the guard needs, far shorter than the wait it must cut.
  const auto status = run.wait_exit(guard::LEFTOVER_GRACE / 2);
  ASSERT_TRUE(status.has_value()) << "the guard waited on after its lifeline closed";
  EXPECT_TRUE(marked_processes(run.marker()).empty());
  const auto last = run.next_report(std::chrono::milliseconds(0));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind, guard::Report::Finished);
  EXPECT_EQ(backend::ChildExitStatus::from_wait_status(last->value),
            (backend::ChildExitStatus{backend::ChildExitStatus::Kind::Exited, 5}));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5);
}

// An ignored SIGCHLD is inherited across exec and would have the kernel reap the backend behind
// the guard's back: the guard would never learn of its end.
TEST(GuardProgram, StartedWithSigchldIgnoredStillSeesTheBackendsEnd) {
  TempDir dir;
  GuardRun run(dir, {"/bin/sh", "-c", "exit 3"}, GuardSetup{ReportEnd::Pipe, InputEnd::Lifeline, {SIGCHLD}, {}});
  ASSERT_TRUE(run.backend().has_value()) << run.output();
  const auto status = run.wait_exit(scaled(std::chrono::seconds(10)));
  ASSERT_TRUE(status.has_value()) << "the guard did not end with its backend";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
  const auto last = run.next_report(std::chrono::milliseconds(0));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind, guard::Report::Finished);
  EXPECT_EQ(backend::ChildExitStatus::from_wait_status(last->value),
            (backend::ChildExitStatus{backend::ChildExitStatus::Kind::Exited, 3}));
}

// The mask of a /proc/<pid>/status line ("SigIgn:\t0000000000001000").
std::uint64_t status_mask(const std::string& status, std::string_view key) {
  const auto at = status.find(std::string(key) + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << " in " << status;
    return ~0ULL;
  }
  return std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
}

// Whatever the guard was started with, the backend starts as a fresh program does: no signal
// ignored (a backend that ignores TERM turns every quit into TERM, ten seconds, KILL), none
// blocked.
TEST(GuardProgram, TheBackendStartsWithDefaultSignalActionsAndAnEmptyMask) {
  TempDir dir;
  GuardRun run(dir, {"/bin/cat", "/proc/self/status"},
               GuardSetup{ReportEnd::Pipe, InputEnd::Lifeline,
                          {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGCHLD},
                          {SIGTERM, SIGUSR2, SIGALRM}});
  ASSERT_TRUE(run.backend().has_value()) << run.output();
  ASSERT_TRUE(run.wait_exit(scaled(std::chrono::seconds(10))).has_value());
  const std::string status = run.output();
  EXPECT_EQ(status_mask(status, "SigIgn"), 0u) << status;
  EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
}

struct DescriptorCase {
  const char* name;
  GuardSetup setup;
};

void PrintTo(const DescriptorCase& value, std::ostream* out) { *out << value.name; }

class GuardDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Run without the descriptors the shell gives it (by hand, say), the guard starts nothing, says
// why, and exits; without its report pipe it used to spin at full speed, deaf to SIGTERM.
TEST_P(GuardDescriptors, MissingOrWrongOnesEndItWithAMessage) {
  TempDir dir;
  const fs::path started = dir / "started";
  GuardRun run(dir, {"/bin/sh", "-c", ": > '" + started.string() + "'; exec sleep 600"},
               GetParam().setup);
  const auto status = run.wait_exit(scaled(std::chrono::seconds(10)));
  ASSERT_TRUE(status.has_value()) << "the guard did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == guard::BAD_DESCRIPTORS_EXIT) << *status;
  EXPECT_NE(run.output().find("velmora-backend-guard: "), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("; this program is started only by velmora-desktop\n"),
            std::string::npos)
      << run.output();
  EXPECT_FALSE(fs::exists(started)) << "the guard started the backend";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, GuardDescriptors,
    ::testing::Values(
        DescriptorCase{"NoReportPipe", GuardSetup{ReportEnd::Closed, InputEnd::Lifeline, {}, {}}},
        DescriptorCase{"ReportToTheNullDevice", GuardSetup{ReportEnd::NullDevice, InputEnd::Lifeline, {}, {}}},
        DescriptorCase{"NoStandardInput", GuardSetup{ReportEnd::Pipe, InputEnd::Closed, {}, {}}},
        DescriptorCase{"InputFromAFile", GuardSetup{ReportEnd::Pipe, InputEnd::RegularFile, {}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Which guard a program runs --------------------------------------------------------------------

// A program file with the given mode.
void make_program(const fs::path& path, fs::perms mode = fs::perms::owner_all) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, mode);
}

// A folder only its owner may write to, whatever the umask the test runs under.
void make_owner_folder(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

TEST(GuardProgramPath, OnlyAProgramInsideTheBuildTreeUsesTheBuildsGuard) {
  TempDir dir;
  const fs::path build = dir / "build";
  const fs::path build_guard = build / "src" / "velmora-backend-guard";
  make_owner_folder(build_guard.parent_path());
  make_program(build_guard);
  const fs::path copy = dir / "copy" / "bin";
  make_owner_folder(copy);
  const auto not_found = [](const fs::path& folder) {
    return "the backend guard program velmora-backend-guard was not found beside " + folder.string();
  };
  // A guard that is there but may not be run is named with the reason, not called missing.
  const auto refused = [](const fs::path& guard, const std::string& reason) {
    return "the backend guard program " + guard.string() + " is refused: " + reason;
  };
  const fs::path guard = copy / "velmora-backend-guard";

  struct Case {
    const char* name;
    fs::path executable;
    std::function<void()> arrange;
    std::string expected;  // the path found, or the failure's text
  };
  std::vector<Case> cases = {
      {"a test program of the build tree", build / "tests" / "backend_tests", [] {}, build_guard.string()},
      {"a copy elsewhere without a guard beside it", copy / "velmora-desktop", [] {}, not_found(copy)},
      {"a copy elsewhere with its own guard", copy / "velmora-desktop", [&] { make_program(guard); },
       guard.string()},
      {"a copy whose guard anyone may replace", copy / "velmora-desktop",
       [&] { fs::permissions(guard, fs::perms::others_write, fs::perm_options::add); },
       refused(guard, "it is writable by its group or by others (mode 0702)")},
      // Its group as well: the rule of the page channel's module folder.
      {"a copy whose guard its group may replace", copy / "velmora-desktop",
       [&] {
         fs::permissions(guard, fs::perms::owner_all | fs::perms::group_write);
       },
       refused(guard, "it is writable by its group or by others (mode 0720)")},
      {"a copy whose guard is a link", copy / "velmora-desktop",
       [&] {
         fs::remove(guard);
         fs::create_symlink(build_guard, guard);
       },
       refused(guard, "it is a symbolic link")},
      {"a copy whose guard is a folder", copy / "velmora-desktop",
       [&] {
         fs::remove(guard);
         fs::create_directory(guard);
       },
       refused(guard, "it is not a regular file")},
      {"a copy whose guard is not executable", copy / "velmora-desktop",
       [&] {
         fs::remove(guard);
         make_program(guard, fs::perms::owner_read | fs::perms::owner_write);
       },
       refused(guard, "it is not executable")},
      {"a copy whose folder its group may write to", copy / "velmora-desktop",
       [&] {
         fs::permissions(guard, fs::perms::owner_all);
         fs::permissions(copy, fs::perms::owner_all | fs::perms::group_all);
       },
       refused(guard, "its folder " + copy.string() + " is writable by its group or by others (mode 0770)")},
      {"a copy whose folder anyone may write to", copy / "velmora-desktop",
       [&] { fs::permissions(copy, fs::perms::owner_all | fs::perms::others_all); },
       refused(guard, "its folder " + copy.string() + " is writable by its group or by others (mode 0707)")},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a copy whose guard is another user's", copy / "velmora-desktop",
                     [&] {
                       fs::permissions(copy, fs::perms::others_write, fs::perm_options::remove);
                       ASSERT_EQ(::chown(guard.c_str(), 65534, 65534), 0);
                     },
                     refused(guard, "it belongs to another user (uid 65534)")});
  }
  cases.push_back({"a program of the build tree whose guard anyone may replace", build / "tests" / "backend_tests",
                   [&] { fs::permissions(build_guard, fs::perms::others_write, fs::perm_options::add); },
                   refused(build_guard, "it is writable by its group or by others (mode 0702)")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto found = process_control::find_guard_program(c.executable, build, build_guard);
    EXPECT_EQ(found ? found->string() : found.error(), c.expected);
  }
}

// The real thing: a program copied out of the build tree (the probe that starts a backend the
// way the shell does) finds no guard, and runs one only once it lies beside it.
TEST(GuardProgramPath, ACopiedProgramRunsOnlyTheGuardBesideIt) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  make_owner_folder(bin);
  fs::copy_file(VELMORA_GUARDED_SHELL, bin / "guarded_shell");
  // What the copy prints: the backend's id once the backend runs (then it waits, and is ended
  // here), or why it could not start one.
  const auto run_copy = [&] {
    const fs::path out = dir / "out";
    fs::remove(out);
    auto file = support::fd::open_regular_file_for_append(out);
    EXPECT_TRUE(file.has_value());
    auto spawned = process_control::spawn(process_control::SpawnRequest{
        .program = (bin / "guarded_shell").string(),
        .args = {"/bin/sleep", "600"},
        .cwd = dir.path(),
        .environment = {"PATH=/usr/bin:/bin"},
        .stdout_fd = file->get(),
        .stderr_fd = file->get(),
    });
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return std::string();
    }
    auto copy = backend::BackendChild::adopt(*spawned);
    EXPECT_TRUE(wait_until([&] {
      const auto ended = copy.try_wait();
      return (ended && ended->has_value()) || read_file(out).ends_with("\n");
    })) << "the copy neither started a backend nor said why not";
    return read_file(out);
  };
  const std::string refusal = "guarded_shell: the backend guard program velmora-backend-guard was not "
                              "found beside " + bin.string() + "\n";

  EXPECT_EQ(run_copy(), refusal);

  fs::copy_file(process_control::guard_program().value(), bin / "velmora-backend-guard");
  const std::string started = run_copy();
  EXPECT_EQ(started.find("guarded_shell:"), std::string::npos) << started;
  EXPECT_GT(std::atoi(started.c_str()), 0) << started;

  fs::permissions(bin / "velmora-backend-guard", fs::perms::group_write, fs::perm_options::add);
  const auto mode = fs::status(bin / "velmora-backend-guard").permissions();
  EXPECT_EQ(run_copy(), "guarded_shell: the backend guard program " + (bin / "velmora-backend-guard").string() +
                            fmt::format(" is refused: it is writable by its group or by others (mode {:04o})\n",
                                        static_cast<unsigned>(mode)));
}

}  // namespace
