// The backend guard program (see backend/child_guard.hpp for its contract with the shell).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/child_guard.hpp"
#include "backend/process_tree.hpp"
#include "support/child_exec.hpp"
#include "support/fd.hpp"

namespace {

namespace guard = backend::child_guard;
namespace child_exec = support::child_exec;
namespace process_tree = backend::process_tree;
using support::fd::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int LIFELINE_FD = STDIN_FILENO;
// How often the guard looks again while it waits for the tree to end.
constexpr int POLL_STEP_MS = 20;

void write_report(guard::Report report) {
  child_exec::write_report(guard::REPORT_FD, &report, sizeof(report));
}

// Whether `fd` is an open pipe (or FIFO) end that allows `access` (O_RDONLY or O_WRONLY).
bool is_pipe_end(int fd, int access) {
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) &&
         ((flags & O_ACCMODE) == access || (flags & O_ACCMODE) == O_RDWR);
}

// The descriptors the shell hands over are checked before anything else opens one: without the
// report pipe at 3, the guard's own descriptors would take its place (and the report would close
// one of them), and without the lifeline the guard could not learn of the shell's end. Missing
// standard streams are filled with the null device, so that nothing opened later lands there.
void check_descriptors() {
  const auto refuse = [](std::string_view what) {
    std::string message = std::string(guard::PROGRAM_NAME) + ": " + std::string(what) +
                          "; this program is started only by velmora-desktop\n";
    child_exec::write_report(STDERR_FILENO, message.data(), message.size());
    ::_exit(guard::BAD_DESCRIPTORS_EXIT);
  };
  if (!is_pipe_end(guard::REPORT_FD, O_WRONLY)) {
    refuse("descriptor 3 is not the write end of its report pipe");
  }
  if (!is_pipe_end(LIFELINE_FD, O_RDONLY)) {
    refuse("its standard input is not the read end of its lifeline pipe");
  }
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0) {
      // Not owned by a handle: the null device stays open in that stream's place.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd != fd) {
        refuse("its standard output or error is closed and cannot be replaced");
      }
    }
  }
}

// Gives the backend what a freshly started program has: every signal with its default action
// (an ignored SIGTERM, say, stays ignored across exec otherwise) and none blocked.
void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::sigaction(signal, &action, nullptr);  // the C library's own signals refuse: no matter
    }
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// Every process whose parent is this guard (what it started, and what was reparented to it).
std::vector<pid_t> children_of_guard() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  if (const auto processes = process_tree::list_processes()) {
    for (const auto& [pid, stat] : *processes) {
      if (stat.parent == self) {
        children.push_back(pid);
      }
    }
  }
  return children;
}

// Whether a process of the group still runs (zombies do not count). A group that cannot be looked
// at counts as running: the guard then waits out its grace before it ends the tree.
bool group_alive(pid_t group) { return process_tree::group_runs(group).value_or(true); }

class Guard {
 public:
  Guard(pid_t backend, int signals) : m_backend(backend), m_signals(signals) {}

  // Waits for the lifeline to close, a request to end, or the backend's end; answers the
  // backend's wait status once nothing of the tree is left.
  int run() {
    for (;;) {
      std::array<pollfd, 2> watch{pollfd{LIFELINE_FD, POLLIN, 0}, pollfd{m_signals, POLLIN, 0}};
      if (::poll(watch.data(), watch.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return end_tree_now();
      }
      if (watch[0].revents != 0) {
        char byte = 0;
        const auto n = ::read(LIFELINE_FD, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          return end_tree_now();  // the shell has gone
        }
      }
      if (watch[1].revents != 0 && drain_signals()) {
        return end_tree_now();
      }
      reap_reparented();
      if (m_status) {
        return end_tree_after_backend();
      }
    }
  }

 private:
  // Reads the pending signals; true when one of them asks the guard to end.
  bool drain_signals() {
    bool end = false;
    signalfd_siginfo info{};
    while (::read(m_signals, &info, sizeof(info)) == sizeof(info)) {
      if (info.ssi_signo != SIGCHLD) {
        end = true;
      }
    }
    return end;
  }

  // Reaps every child that ended except the backend, which stays a zombie until the guard exits
  // (its id, and so its process group's id, cannot be taken by another process meanwhile); its
  // status is noted.
  void reap_reparented() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        return;
      }
      if (info.si_pid == m_backend) {
        if (!m_status) {
          m_status = status_of(info);
        }
        // Others that ended behind the backend's zombie are reaped by the tree's end.
        return;
      }
      int ignored = 0;
      ::waitpid(info.si_pid, &ignored, WNOHANG);
    }
  }

  static int status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
      return info.si_status << 8;
    }
    return info.si_status & 0x7f;  // killed or dumped: the signal number
  }

  // The backend ended: the rest of its group may run on for a while (the shell's stop sequence
  // ends it), then whatever is left of the tree is killed.
  int end_tree_after_backend() {
    const auto deadline = Clock::now() + guard::LEFTOVER_GRACE;
    while (group_alive(m_backend) && Clock::now() < deadline) {
      if (wait_a_moment()) {
        break;  // the shell has gone, or the guard was asked to end: no more waiting
      }
    }
    return end_tree_now();
  }

  // Sleeps one step; true when the lifeline closed or an ending signal came meanwhile.
  bool wait_a_moment() {
    std::array<pollfd, 2> watch{pollfd{LIFELINE_FD, POLLIN, 0}, pollfd{m_signals, POLLIN, 0}};
    if (::poll(watch.data(), watch.size(), POLL_STEP_MS) <= 0) {
      return false;
    }
    bool end = false;
    if (watch[0].revents != 0) {
      char byte = 0;
      end = ::read(LIFELINE_FD, &byte, 1) <= 0;
    }
    if (watch[1].revents != 0) {
      end = drain_signals() || end;
    }
    return end;
  }

  // Kills the backend's group and every child of the guard, reaps them, and repeats until the
  // guard has no child left (a killed process's own children are reparented to the guard).
  int end_tree_now() {
    for (;;) {
      ::kill(-m_backend, SIGKILL);
      for (const pid_t child : children_of_guard()) {
        ::kill(child, SIGKILL);
      }
      for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0 && errno == EINTR) {
          continue;
        }
        if (reaped < 0) {
          return m_status.value_or(SIGKILL);  // ECHILD: nothing is left
        }
        if (reaped == 0) {
          break;
        }
        if (reaped == m_backend && !m_status) {
          m_status = status;
        }
      }
      pollfd watch{m_signals, POLLIN, 0};
      ::poll(&watch, 1, POLL_STEP_MS);
      drain_signals();
    }
  }

  pid_t m_backend;
  int m_signals;
  std::optional<int> m_status;
};

// Ends the guard the way the backend ended.
[[noreturn]] void exit_like(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void fail(int error) {
  write_report({guard::Report::Failed, error});
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  check_descriptors();
  // <count> <candidate...> <argv...>
  std::size_t count = 0;
  if (argc < 2) {
    fail(EINVAL);
  }
  const std::string_view count_text(argv[1]);
  if (std::from_chars(count_text.data(), count_text.data() + count_text.size(), count).ptr !=
          count_text.data() + count_text.size() ||
      count == 0 || count + 2 >= static_cast<std::size_t>(argc)) {
    fail(EINVAL);
  }
  const std::vector<std::string> candidates(argv + 2, argv + 2 + count);
  char** backend_argv = argv + 2 + count;

  sigset_t handled;
  ::sigemptyset(&handled);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ::sigaddset(&handled, signal);
  }
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  // Blocked, they reach the signal descriptor whatever their action; an inherited SIG_IGN of
  // SIGCHLD would still have the kernel reap the backend behind the guard's back.
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ::signal(signal, SIG_DFL);
  }
  // A write to the report pipe of a shell that has gone must not end the guard before the tree.
  ::signal(SIGPIPE, SIG_IGN);
  const UniqueFd signals(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fail(errno);
  }
  ::fcntl(LIFELINE_FD, F_SETFD, FD_CLOEXEC);
  ::fcntl(guard::REPORT_FD, F_SETFD, FD_CLOEXEC);
  // The shell may have gone before the guard got here: then its lifeline has closed already.

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  std::array<int, 2> report_ends{};
  if (!null_fd || ::pipe2(report_ends.data(), O_CLOEXEC) != 0) {
    fail(errno);
  }
  // The backend's exec report: the child writes a failure to it, and an exec closes it.
  UniqueFd report_read(report_ends[0]);
  UniqueFd report_write(report_ends[1]);
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    fail(errno);
  }
  if (pid == 0) {
    // The backend: its own session (and so its own group, and on Linux its own scheduling group,
    // whose share the shell can lower and give back), no handed-down mask, the null device as
    // input, the log as output. If the guard itself is killed, the kernel ends the backend.
    // Only the backend sets its session: a group set for it from here as well could come first,
    // and a group leader cannot start a session. The guard reads the exec report before it
    // answers with the backend's id, so the session exists before anyone signals its group.
    const int report = report_write.get();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      child_exec::report_and_exit(report, errno);
    }
    if (::getppid() != self) {
      ::raise(SIGKILL);
    }
    if (::setsid() < 0) {
      child_exec::report_and_exit(report, errno);
    }
    reset_signals();
    if (::dup2(null_fd.get(), STDIN_FILENO) < 0) {
      child_exec::report_and_exit(report, errno);
    }
    child_exec::close_descriptors_except(report);
    child_exec::exec_candidates_or_report(candidates, backend_argv, environ, report);
  }
  report_write.reset();
  null_fd.reset();
  if (const auto failure = child_exec::read_exec_errno(report_read.get(), -1)) {
    ::waitpid(pid, nullptr, 0);
    fail(*failure < 0 ? EIO : *failure);
  }
  report_read.reset();
  write_report({guard::Report::Started, static_cast<std::int32_t>(pid)});

  const int status = Guard(pid, signals.get()).run();
  // Nothing of the tree runs any more: the shell may trust this report, and no other end.
  write_report({guard::Report::Finished, status});
  exit_like(status);
}
