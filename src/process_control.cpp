#include "process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app_helpers.hpp"

extern char** environ;

namespace process_control {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

constexpr std::chrono::milliseconds KILL_COMMAND_TIME_LIMIT{5000};

// The value of PATH in an environment list; nullopt when it has none.
std::optional<std::string_view> path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) {
      return std::string_view(entry).substr(5);
    }
  }
  return std::nullopt;
}

// The files to try for a program, in order, as execvp would try them: the program itself when it
// holds a "/", else each PATH entry joined with it (an empty entry means the current directory).
std::vector<std::string> exec_candidates(std::string_view program,
                                         const std::vector<std::string>& environment) {
  if (program.empty() || program.find('/') != std::string_view::npos) {
    return {std::string(program)};
  }
  // Without PATH, the search uses the system's default path, as execvp does.
  const std::string_view search = path_of(environment).value_or("/bin:/usr/bin");
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= search.size()) {
    const auto end = std::min(search.find(':', start), search.size());
    const auto dir = search.substr(start, end - start);
    candidates.push_back(dir.empty() ? std::string(program)
                                     : fmt::format("{}/{}", dir, program));
    start = end + 1;
  }
  return candidates;
}

// Writes an errno value to the pipe from the child; only async-signal-safe calls.
[[noreturn]] void fail_in_child(int pipe_fd, int error) {
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t written = 0;
  while (written < sizeof(error)) {
    const auto n = ::write(pipe_fd, bytes + written, sizeof(error) - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

void close_other_descriptors(int keep) {
  // Descriptors 0-2 are the child's streams; the error pipe closes itself on exec.
  if (keep > 3) {
    ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  }
  ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// Moves a descriptor above the standard three, so that setting up the child's standard streams
// cannot overwrite it (this process may have been started with one of them closed).
UniqueFd above_standard_streams(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) {
    return fd;
  }
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

std::expected<pid_t, std::string> spawn(const SpawnRequest& request) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> candidates = exec_candidates(request.program, request.environment);
  std::vector<char*> argv;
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

  UniqueFd null_fd = above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) {
    return std::unexpected(errno_text(errno));
  }
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(errno_text(errno));
  }
  UniqueFd error_read(pipe_fds[0]);
  UniqueFd error_write = above_standard_streams(UniqueFd(pipe_fds[1]));
  if (!error_write) {
    return std::unexpected(errno_text(errno));
  }
  // The caller's stream descriptors, moved out of the way of the standard three as well.
  std::optional<UniqueFd> out_copy;
  std::optional<UniqueFd> err_copy;
  for (auto [requested, copy] : {std::pair{request.stdout_fd, &out_copy},
                                 std::pair{request.stderr_fd, &err_copy}}) {
    if (requested && *requested <= STDERR_FILENO) {
      copy->emplace(::fcntl(*requested, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!**copy) {
        return std::unexpected(errno_text(errno));
      }
    }
  }
  const int out_fd = out_copy ? out_copy->get() : request.stdout_fd.value_or(null_fd.get());
  const int err_fd = err_copy ? err_copy->get() : request.stderr_fd.value_or(null_fd.get());

  const pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(errno_text(errno));
  }
  if (pid == 0) {
    const int report = error_write.get();
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(null_fd.get(), STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      fail_in_child(report, errno);
    }
    close_other_descriptors(report);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      fail_in_child(report, errno);
    }
    // execvp's rules: a missing file or folder moves on to the next entry, a permission problem
    // is remembered, any other failure ends the search.
    int error = ENOENT;
    bool saw_eacces = false;
    for (const auto& candidate : candidates) {
      ::execve(candidate.c_str(), argv.data(), envp.data());
      error = errno;
      if (error == EACCES) {
        saw_eacces = true;
      } else if (error != ENOENT && error != ENOTDIR) {
        break;
      }
    }
    if (saw_eacces && (error == ENOENT || error == ENOTDIR)) {
      error = EACCES;
    }
    fail_in_child(report, error);
  }

  error_write.reset();
  int child_error = 0;
  std::size_t received = 0;
  while (received < sizeof(child_error)) {
    const auto n = ::read(error_read.get(), reinterpret_cast<char*>(&child_error) + received,
                          sizeof(child_error) - received);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  if (received == 0) {
    return pid;  // the pipe closed on exec
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(received == sizeof(child_error) ? errno_text(child_error)
                                                         : std::string("spawn failed"));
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
    app_helpers::append_desktop_log(
        fmt::format("{} failed to start: pid={}, error={}", label, pid, error));
    return StopCommandOutcome{error};
  }
  const auto status = child.exit_status();
  if (!status->success()) {
    app_helpers::append_desktop_log(
        fmt::format("{} returned non-zero: pid={}, status={}", label, pid, status->to_string()));
  }
  return StopCommandOutcome{*status};
}

bool wait_for_child_exit(backend::BackendChild& child, std::chrono::milliseconds timeout) {
  constexpr auto POLL_INTERVAL = std::chrono::milliseconds(120);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      return false;
    }
    if (polled->has_value()) {
      return true;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return false;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace process_control
