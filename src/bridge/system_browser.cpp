#include "bridge/system_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/fd.hpp"

extern char** environ;

namespace bridge::system_browser {
namespace {

using support::fd::UniqueFd;

// How long the parent waits to learn whether the program could be executed.
constexpr int EXEC_REPORT_LIMIT_MS = 5000;

// The files to try, in order, as execvp would: the program itself when it holds a "/", else each
// PATH entry joined with it (an empty entry is the current directory).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) {
    return {program};
  }
  const char* raw_path = std::getenv("PATH");
  const std::string_view search = raw_path != nullptr ? raw_path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= search.size()) {
    const auto end = std::min(search.find(':', start), search.size());
    const auto dir = search.substr(start, end - start);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    start = end + 1;
  }
  return candidates;
}

// Only async-signal-safe calls from here: the process may have other threads.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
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

[[noreturn]] void exec_in_grandchild(int report, int null_fd, const std::vector<std::string>& candidates,
                                     char* const* argv) {
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0) {
    report_and_exit(report, errno);
  }
  if (report > 3) {
    ::close_range(3, static_cast<unsigned>(report - 1), 0);
  }
  ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  int error = ENOENT;
  bool saw_eacces = false;
  for (const auto& candidate : candidates) {
    ::execve(candidate.c_str(), argv, environ);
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
  report_and_exit(report, error);
}

// Moves a descriptor above the standard three, so that the child's dup2 calls cannot overwrite it.
UniqueFd above_standard_streams(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) {
    return fd;
  }
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  UniqueFd null_fd = above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write = above_standard_streams(UniqueFd(pipe_fds[1]));
  if (!report_write) {
    return std::unexpected(std::string(std::strerror(errno)));
  }

  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (intermediate == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report_and_exit(report_write.get(), errno);
    }
    if (grandchild == 0) {
      exec_in_grandchild(report_write.get(), null_fd.get(), candidates, argv.data());
    }
    ::_exit(0);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe closes when the program has been executed (close-on-exec) or carries the errno of
  // the failure.
  int child_error = 0;
  std::size_t received = 0;
  pollfd watch{report_read.get(), POLLIN, 0};
  while (received < sizeof(child_error)) {
    const int ready = ::poll(&watch, 1, EXEC_REPORT_LIMIT_MS);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;  // no word in time: the program is taken as started
    }
    const auto n = ::read(report_read.get(), reinterpret_cast<char*>(&child_error) + received,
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
    return {};
  }
  return std::unexpected(received == sizeof(child_error) ? std::string(std::strerror(child_error))
                                                         : std::string("spawn failed"));
}

}  // namespace bridge::system_browser
