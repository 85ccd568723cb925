#include "backend/process_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/child_guard.hpp"
#include "backend/process_tree.hpp"
#include "framework/process.hpp"
#include "log/app_helpers.hpp"
#include "support/child_exec.hpp"
#include "support/file_trust.hpp"
#include "support/text.hpp"

extern char** environ;

namespace process_control {

namespace {

namespace child_exec = support::child_exec;
using support::text::os_error_text;

constexpr std::chrono::milliseconds KILL_COMMAND_TIME_LIMIT{5000};
// How long a guarded start waits for the guard's report of the backend's start (the guard reports
// once the backend's exec has happened or failed).
constexpr std::chrono::milliseconds GUARD_REPORT_LIMIT{30'000};

// The value of PATH in an environment list; nullopt when it has none.
std::optional<std::string_view> path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) {
      return std::string_view(entry).substr(5);
    }
  }
  return std::nullopt;
}

// Child side of a guarded start: reports a failure of this child itself (before or at the exec of
// the guard) and ends it. The working folder is the backend's, so its failure is the backend's.
[[noreturn]] void report_guard_failure_and_exit(int report, backend::child_guard::Report::Kind kind,
                                                int error) noexcept {
  const backend::child_guard::Report message{kind, error};
  child_exec::write_report(report, &message, sizeof(message));
  ::_exit(127);
}

// The guard program a guarded start runs, and the lifeline the guard reads as its input.
struct GuardLaunch {
  std::string program;
  int lifeline = -1;
};

// What the started program reported: its id (a guarded start: the backend's), or the failure.
std::expected<pid_t, std::string> read_start_report(int report, pid_t child, const GuardLaunch* guard) {
  if (guard == nullptr) {
    auto failure = child_exec::read_exec_failure(report, -1);
    if (!failure) {
      return child;  // the pipe closed on exec
    }
    return std::unexpected(std::move(*failure));
  }
  // The guard writes one report; a bare errno comes from a failed exec of the guard itself. A
  // guard that does not report in time (stopped, say) is not waited for any longer.
  std::array<char, sizeof(backend::child_guard::Report)> bytes{};
  std::size_t received = 0;
  pollfd watch{report, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + GUARD_REPORT_LIMIT;
  bool late = false;
  while (received < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      late = true;
      break;
    }
    const auto n = ready > 0 ? ::read(report, bytes.data() + received, bytes.size() - received) : -1;
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  if (received == bytes.size()) {
    backend::child_guard::Report message;
    std::memcpy(&message, bytes.data(), sizeof(message));
    if (message.kind == backend::child_guard::Report::Started && message.value > 0) {
      return static_cast<pid_t>(message.value);
    }
    if (message.kind == backend::child_guard::Report::Failed) {
      return std::unexpected(os_error_text(message.value));
    }
    if (message.kind == backend::child_guard::Report::GuardFailed) {
      return std::unexpected(fmt::format("cannot start the backend guard {}: {}", guard->program,
                                         os_error_text(message.value)));
    }
  }
  if (late) {
    return std::unexpected(fmt::format("the backend guard {} did not report within {}ms",
                                       guard->program, GUARD_REPORT_LIMIT.count()));
  }
  return std::unexpected(fmt::format("the backend guard {} ended without a report", guard->program));
}

// A started child: the requested program's id, the id of this program's direct child (the guard
// for a guarded start, else the program itself) and, for a guarded start, the read end of the
// guard's report pipe, on which the guard's last report arrives.
struct Started {
  pid_t program = -1;
  pid_t child = -1;
  UniqueFd report;
};

// The fork itself, on the calling thread. Only the spawner thread below calls it. With a guard,
// the child runs the guard program, which starts the requested program as its own child.
std::expected<Started, std::string> fork_and_exec(const SpawnRequest& request,
                                                  const GuardLaunch* guard) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> candidates =
      child_exec::exec_candidates(request.program, path_of(request.environment));
  std::vector<char*> argv;
  const std::string candidate_count = std::to_string(candidates.size());
  if (guard != nullptr) {
    // <guard> <count> <candidate...> <program argv...>
    argv.push_back(const_cast<char*>(guard->program.c_str()));
    argv.push_back(const_cast<char*>(candidate_count.c_str()));
    for (auto& candidate : candidates) {
      argv.push_back(candidate.data());
    }
  }
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : request.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const std::string cwd = request.cwd.native();

  UniqueFd null_fd = child_exec::above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) {
    return std::unexpected(os_error_text(errno));
  }
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  UniqueFd error_read(pipe_fds[0]);
  UniqueFd error_write = child_exec::above_standard_streams(UniqueFd(pipe_fds[1]));
  if (!error_write) {
    return std::unexpected(os_error_text(errno));
  }
  // The caller's stream descriptors, moved out of the way of the standard three as well.
  std::optional<UniqueFd> out_copy;
  std::optional<UniqueFd> err_copy;
  std::optional<UniqueFd> lifeline_copy;
  std::optional<int> lifeline;
  if (guard != nullptr) {
    lifeline = guard->lifeline;
  }
  for (auto [requested, copy] : {std::pair{request.stdout_fd, &out_copy},
                                 std::pair{request.stderr_fd, &err_copy},
                                 std::pair{lifeline, &lifeline_copy}}) {
    if (requested && *requested <= STDERR_FILENO) {
      copy->emplace(::fcntl(*requested, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!**copy) {
        return std::unexpected(os_error_text(errno));
      }
    }
  }
  const int out_fd = out_copy ? out_copy->get() : request.stdout_fd.value_or(null_fd.get());
  const int err_fd = err_copy ? err_copy->get() : request.stderr_fd.value_or(null_fd.get());
  const int in_fd = lifeline_copy ? lifeline_copy->get() : lifeline.value_or(null_fd.get());
  const char* const exec_path = guard != nullptr ? guard->program.c_str() : nullptr;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(os_error_text(errno));
  }
  if (pid == 0) {
    int report = error_write.get();
    const auto fail = [&report, exec_path](int error, bool at_guard = true) {
      if (exec_path == nullptr) {
        child_exec::report_and_exit(report, error);
      }
      report_guard_failure_and_exit(report,
                                    at_guard ? backend::child_guard::Report::GuardFailed
                                             : backend::child_guard::Report::Failed,
                                    error);
    };
    // The kernel ends the child when the thread that forked it ends, which is the spawner thread
    // and so the whole process. A parent that died before the call is caught by the parent check.
    // A guard has no such signal: it must outlive the shell to end the backend's tree, and learns
    // of the shell's end from its lifeline.
    if (exec_path == nullptr) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail(errno);
      }
      if (::getppid() != parent) {
        ::raise(SIGKILL);
      }
    }
    // The child leads a process group of its own, so that a stop reaches whatever it starts.
    // The parent sets the same below: whichever runs first, the group exists before the exec and
    // before the parent returns the id.
    if (::setpgid(0, 0) != 0) {
      fail(errno);
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      fail(errno);
    }
    if (exec_path != nullptr) {
      // The guard finds its report pipe at a fixed descriptor, kept open across the exec.
      const int fixed = backend::child_guard::REPORT_FD;
      if ((report == fixed ? ::fcntl(fixed, F_SETFD, 0) : ::dup2(report, fixed)) < 0) {
        fail(errno);
      }
      report = fixed;
    }
    child_exec::close_descriptors_except(report);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      fail(errno, false);
    }
    if (exec_path != nullptr) {
      ::execve(exec_path, argv.data(), envp.data());
      fail(errno);
    }
    child_exec::exec_candidates_or_report(candidates, argv.data(), envp.data(), report);
  }

  // EACCES: the child has already run exec (and so has already set its group itself).
  if (::setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(error));
  }
  error_write.reset();
  auto started = read_start_report(error_read.get(), pid, guard);
  if (started) {
    return Started{*started, pid, guard != nullptr ? std::move(error_read) : UniqueFd()};
  }
  // A guard that reported a failure exits at once (its backend already reaped); without a report
  // it is ended here, and a stopped one as well.
  if (guard != nullptr) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::move(started.error()));
}

// The thread that forks every child. A parent-death signal follows the thread that forked the
// child, not the process, and the async run time's threads may end when they idle; this thread
// lives until the process ends, so a child's death signal fires exactly when the shell goes.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  ~Spawner() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  std::expected<Started, std::string> run(const SpawnRequest& request, const GuardLaunch* guard) {
    if (std::this_thread::get_id() == m_thread.get_id()) {
      return fork_and_exec(request, guard);
    }
    Job job{&request, guard, {}};
    auto result = job.result.get_future();
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        return std::unexpected(std::string("the process is ending"));
      }
      m_jobs.push_back(&job);
    }
    m_wake.notify_all();
    // The fork and the exec report back within moments; the job lives on this stack until then.
    return result.get();
  }

 private:
  struct Job {
    const SpawnRequest* request;
    const GuardLaunch* guard;
    std::promise<std::expected<Started, std::string>> result;
  };

  Spawner() : m_thread([this] { serve(); }) {}

  void serve() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty()) {
          return;
        }
        job = m_jobs.front();
        m_jobs.pop_front();
      }
      job->result.set_value(fork_and_exec(*job->request, job->guard));
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job*> m_jobs;
  bool m_stopping = false;
  std::thread m_thread;
};

// Polls the child every `poll_interval` until it has exited and `also_done` holds, for at most
// `timeout`: true then; false at the limit or when the child cannot be polled. With `ends_guard`,
// a guarded child whose `also_done` holds (its group is gone) while its guard has not ended is
// made to end (end_guard: resumed, then killed when it still does not end).
bool poll_child_exit(backend::BackendChild& child, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds poll_interval,
                     const std::function<bool()>& also_done, bool ends_guard) {
  const auto start = std::chrono::steady_clock::now();
  bool guard_told = false;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      return false;
    }
    const bool rest_done = also_done();
    if (polled->has_value() && rest_done) {
      return true;
    }
    if (!polled->has_value() && rest_done && ends_guard && child.guarded() && !guard_told) {
      guard_told = true;
      (void)child.end_guard(backend::GUARD_END_LIMIT);
      continue;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return false;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// Why `program` may not be run as the guard, or nothing when it may: it must be an executable
// regular file (not a link) in a folder, both owned by this user or root and writable by no one
// else, neither by their group nor by others (support::file_trust, the page channel module
// folder's rule as well).
// `missing` tells a program that is not there at all from one that is refused.
struct GuardRefusal {
  bool missing = false;
  std::string reason;
};

std::optional<GuardRefusal> guard_refusal(const std::filesystem::path& program) {
  struct stat file {};
  if (::lstat(program.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return GuardRefusal{true, {}};
    }
    return GuardRefusal{false, fmt::format("it cannot be inspected: {}", os_error_text(errno))};
  }
  if (S_ISLNK(file.st_mode)) {
    return GuardRefusal{false, "it is a symbolic link"};
  }
  if (!S_ISREG(file.st_mode)) {
    return GuardRefusal{false, "it is not a regular file"};
  }
  if (auto refused = support::file_trust::foreign_hands(file)) {
    return GuardRefusal{false, "it " + *refused};
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return GuardRefusal{false, "it is not executable"};
  }
  const auto folder_path = program.parent_path();
  struct stat folder {};
  if (::lstat(folder_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return GuardRefusal{false, fmt::format("its folder {} is a symbolic link or not a folder",
                                           folder_path.string())};
  }
  if (auto refused = support::file_trust::foreign_hands(folder)) {
    return GuardRefusal{false, fmt::format("its folder {} {}", folder_path.string(), *refused)};
  }
  return std::nullopt;
}

std::string guard_refusal_text(const std::filesystem::path& program, const GuardRefusal& refusal) {
  return fmt::format("the backend guard program {} is refused: {}", program.string(), refusal.reason);
}

}  // namespace

std::expected<pid_t, std::string> spawn(const SpawnRequest& request) {
  auto started = Spawner::instance().run(request, nullptr);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return started->program;
}

std::expected<std::filesystem::path, std::string> find_guard_program(
    const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
    const std::optional<std::filesystem::path>& build_guard) {
  const auto beside = executable.parent_path() / backend::child_guard::PROGRAM_NAME;
  const auto beside_refused = guard_refusal(beside);
  if (!beside_refused) {
    return beside;
  }
  // A guard beside the program that is there but refused is named with the reason, rather than
  // called missing: whoever copied the program can see the file.
  std::optional<std::string> refusal;
  if (!beside_refused->missing) {
    refusal = guard_refusal_text(beside, *beside_refused);
  }
  if (build_tree && build_guard && support::file_trust::inside(executable, *build_tree)) {
    const auto build_refused = guard_refusal(*build_guard);
    if (!build_refused) {
      return *build_guard;
    }
    if (!refusal && !build_refused->missing) {
      refusal = guard_refusal_text(*build_guard, *build_refused);
    }
  }
  if (refusal) {
    return std::unexpected(std::move(*refusal));
  }
  return std::unexpected(fmt::format("the backend guard program {} was not found beside {}",
                                     backend::child_guard::PROGRAM_NAME,
                                     executable.parent_path().string()));
}

std::expected<std::filesystem::path, std::string> guard_program() {
  auto executable = framework::current_executable();
  if (!executable) {
    return std::unexpected(fmt::format("the backend guard program {} was not found beside {}",
                                       backend::child_guard::PROGRAM_NAME, "this program"));
  }
#if defined(VELMORA_BUILD_TREE) && defined(VELMORA_BACKEND_GUARD_BUILD_PATH)
  // A program of the build tree (a test) finds the guard where the build put it; a copy of it
  // elsewhere, or an installed one, only beside itself.
  return find_guard_program(*executable, std::filesystem::path(VELMORA_BUILD_TREE),
                            std::filesystem::path(VELMORA_BACKEND_GUARD_BUILD_PATH));
#else
  return find_guard_program(*executable, std::nullopt, std::nullopt);
#endif
}

std::expected<backend::BackendChild, std::string> spawn_guarded(const SpawnRequest& request) {
  auto program = guard_program();
  if (!program) {
    return std::unexpected(std::move(program.error()));
  }
  // The lifeline: the guard reads one end; the other stays in this process only (close-on-exec,
  // and held by the child's handle), so it closes exactly when this process ends or the handle
  // is dropped.
  std::array<int, 2> lifeline{};
  if (::pipe2(lifeline.data(), O_CLOEXEC) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  UniqueFd lifeline_read(lifeline[0]);
  UniqueFd lifeline_write(lifeline[1]);
  const GuardLaunch guard{program->string(), lifeline_read.get()};
  auto started = Spawner::instance().run(request, &guard);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  backend::GuardHandles handles{
      .guard = started->child,
      .lifeline = std::move(lifeline_write),
      .report = std::move(started->report),
      .guard_pidfd = UniqueFd(backend::process_tree::open_pidfd(started->child)),
      .backend_pidfd = UniqueFd(backend::process_tree::open_pidfd(started->program)),
  };
  // The backend's id stays the backend's while its guard runs (the guard keeps even its zombie
  // until it ends): a descriptor opened then is the backend's, else it is not trusted.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(started->child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != 0) {
    handles.backend_pidfd.reset();
  }
  return backend::BackendChild::adopt_guarded(started->program, std::move(handles));
}

bool process_group_alive(pid_t group) {
  // A group whose members cannot be looked at counts as gone: the stop then goes on.
  return group > 0 && backend::process_tree::group_runs(group).value_or(false);
}

std::string StopCommandOutcome::to_string() const {
  if (const auto* status = std::get_if<backend::ChildExitStatus>(&result)) {
    return status->to_string();
  }
  return "error: " + std::get<std::string>(result);
}

StopCommandOutcome run_stop_command(std::uint32_t pid, std::string_view label,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  auto spawned = spawn(SpawnRequest{.program = "kill",
                                    .args = arguments,
                                    .cwd = {},
                                    .environment = std::move(environment),
                                    .stdout_fd = std::nullopt,
                                    .stderr_fd = std::nullopt});
  if (!spawned) {
    app_helpers::append_desktop_log(
        fmt::format("{} failed to start: pid={}, error={}", label, pid, spawned.error()));
    return StopCommandOutcome{spawned.error()};
  }
  auto child = backend::BackendChild::adopt(*spawned);
  // "kill" returns at once; the bound only keeps a wedged one from stalling the stop. A "kill"
  // still running then is killed and reaped by the handle.
  if (!wait_for_child_exit(child, KILL_COMMAND_TIME_LIMIT)) {
    const std::string error = "the kill command did not finish in time";
    app_helpers::append_desktop_log(fmt::format(
        "{} did not finish within {}ms and was killed: pid={}", label,
        KILL_COMMAND_TIME_LIMIT.count(), pid));
    return StopCommandOutcome{error};
  }
  const auto status = child.exit_status();
  if (!status->success()) {
    app_helpers::append_desktop_log(
        fmt::format("{} returned non-zero: pid={}, status={}", label, pid, status->to_string()));
  }
  return StopCommandOutcome{*status};
}

bool wait_for_child_and_group_exit(backend::BackendChild& child, pid_t group,
                                   std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds poll_interval) {
  return poll_child_exit(child, timeout, poll_interval,
                         [group] { return !process_group_alive(group); }, group > 0);
}

void kill_process_group(pid_t group) {
  if (group > 0 && process_group_alive(group)) {
    ::kill(-group, SIGKILL);
  }
}

bool wait_for_child_exit(backend::BackendChild& child, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds poll_interval) {
  return poll_child_exit(child, timeout, poll_interval, [] { return true; }, false);
}

}  // namespace process_control
