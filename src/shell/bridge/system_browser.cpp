/*
 * Starts a program detached by a double fork: the parent forks an intermediate child, which forks
 * the grandchild that executes the program and then exits at once, so the parent reaps only the
 * intermediate child. A close-on-exec pipe carries the outcome back: its write end closes when the
 * program is executed, or receives the errno of a failed fork, dup2 or exec, which the parent
 * reads under a time limit. The candidate paths and argv are built before forking, so the children
 * use only data prepared in the parent. Errors before the first fork are returned as the system's
 * error text.
 */
#include "bridge/system_browser.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "support/child_exec.hpp"
#include "support/fd.hpp"
#include "support/text.hpp"

// The process environment, passed unchanged to the executed program.
extern char** environ;

namespace bridge::system_browser {
namespace {

namespace child_exec = support::child_exec;
using support::fd::UniqueFd;

// How long the parent waits to learn whether the program could be executed.
constexpr int EXEC_REPORT_LIMIT_MS = 5000;

[[noreturn]] void exec_in_grandchild(int report, int null_fd, const std::vector<std::string>& candidates,
                                     char* const* argv) {
  child_exec::restore_default_signals();
  // All three standard streams point at the null device; a failing dup2 sends its errno through
  // the report pipe and exits.
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0) {
    child_exec::report_and_exit(report, errno);
  }
  // The report descriptor alone is kept open, so the exec's close-on-exec flag is what signals
  // success to the parent.
  child_exec::close_descriptors_except(report);
  child_exec::exec_candidates_or_report(candidates, argv, environ, report);
}

}  // namespace

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  const char* search_path = std::getenv("PATH");
  // An unset PATH is passed as nullopt rather than an empty search path.
  const std::vector<std::string> candidates = child_exec::exec_candidates(
      program, search_path != nullptr ? std::optional<std::string_view>(search_path) : std::nullopt);
  std::vector<char*> argv;
  // argv[0] is the program text as given; const_cast only because exec takes char* const*, and the
  // strings outlive every use in the children.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  UniqueFd null_fd = child_exec::above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) {
    return std::unexpected(support::text::os_error_text(errno));
  }
  std::array<int, 2> pipe_fds{};
  // Both pipe ends are close-on-exec, so neither survives into the executed program.
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return std::unexpected(support::text::os_error_text(errno));
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write = child_exec::above_standard_streams(UniqueFd(pipe_fds[1]));
  // A failure of the helper leaves errno as the reported cause, before any fork has happened.
  if (!report_write) {
    return std::unexpected(support::text::os_error_text(errno));
  }

  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    return std::unexpected(support::text::os_error_text(errno));
  }
  if (intermediate == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      // A failed second fork is reported through the pipe like a failed exec, so the parent
      // returns its errno text.
      child_exec::report_and_exit(report_write.get(), errno);
    }
    if (grandchild == 0) {
      exec_in_grandchild(report_write.get(), null_fd.get(), candidates, argv.data());
    }
    ::_exit(0);
  }
  // The parent must drop its write end; otherwise the pipe never reaches end-of-file after a
  // successful exec and the read waits out the full limit.
  report_write.reset();
  int status = 0;
  // Retried on EINTR; the intermediate child exits right after its fork, so this wait is short.
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe closes when the program has been executed (close-on-exec) or carries the errno of
  // the failure.
  if (auto failure = child_exec::read_exec_failure(report_read.get(), EXEC_REPORT_LIMIT_MS)) {
    return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace bridge::system_browser
