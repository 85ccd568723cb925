/*
 * Supplies the steps a launcher takes around fork and exec. The parent lists the files to try with
 * exec_candidates and moves the report pipe's descriptor above the standard three, with
 * close-on-exec set. The child restores signals, closes the other descriptors and tries each
 * candidate; if none runs, it writes the errno as a raw int to the pipe and exits with 127. A
 * successful exec closes the write end, so the parent's read_exec_errno sees end of file with
 * nothing read.
 */
#include "support/child_exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/text.hpp"

namespace support::child_exec {

std::vector<std::string> exec_candidates(std::string_view program,
                                         std::optional<std::string_view> search_path) {
  // A program holding a slash, or an empty one, is used as given with no search: "./tool" gives
  // just {"./tool"}.
  if (program.empty() || program.find('/') != std::string_view::npos) {
    return {std::string(program)};
  }
  const std::string_view search = search_path.value_or(DEFAULT_SEARCH_PATH);
  std::vector<std::string> candidates;
  std::size_t start = 0;
  // The <= keeps a trailing empty entry. For "/bin:" and "ls", the first pass yields "/bin/ls"
  // with start becoming 5. The second pass finds no colon, so end is 5 and the empty entry yields
  // "ls".
  while (start <= search.size()) {
    const auto end = std::min(search.find(':', start), search.size());
    const auto dir = search.substr(start, end - start);
    candidates.push_back(dir.empty() ? std::string(program) : std::string(dir) + "/" + std::string(program));
    start = end + 1;
  }
  return candidates;
}

fd::UniqueFd above_standard_streams(fd::UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) {
    return fd;
  }
  // The duplicate is the lowest free descriptor at 3 or above, and the original closes when the
  // parameter is destroyed. A failing fcntl gives -1, which is an empty handle.
  return fd::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

void close_descriptors_except(int keep) noexcept {
  // With keep at 3 the lower range is empty and only 4 and up are closed. Return values are
  // ignored.
  if (keep > 3) {
    ::close_range(3, static_cast<unsigned>(keep - 1), 0);
  }
  ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

void write_report(int fd, const void* data, std::size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const auto n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A zero-byte write or any other error ends the attempt, since the child has no other way to
    // report.
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
}

void restore_default_signals() noexcept {
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

void report_and_exit(int report, int error) noexcept {
  // The errno goes as the raw bytes of an int, which read_exec_errno reassembles in the parent.
  write_report(report, &error, sizeof(error));
  ::_exit(127);
}

void exec_candidates_or_report(const std::vector<std::string>& candidates, char* const* argv,
                               char* const* envp, int report) noexcept {
  // ENOENT is what gets reported when there are no candidates at all.
  int error = ENOENT;
  bool saw_eacces = false;
  for (const auto& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    error = errno;
    if (error == EACCES) {
      saw_eacces = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  // An earlier EACCES outranks a later missing file: EACCES then ENOENT reports EACCES.
  if (saw_eacces && (error == ENOENT || error == ENOTDIR)) {
    error = EACCES;
  }
  report_and_exit(report, error);
}

std::optional<int> read_exec_errno(int report, int limit_ms) {
  int child_error = 0;
  std::size_t received = 0;
  pollfd watch{report, POLLIN, 0};
  while (received < sizeof(child_error)) {
    const int ready = ::poll(&watch, 1, limit_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the time limit passed; negative is a poll failure other than EINTR.
    if (ready <= 0) {
      break;  // no word in time: the program is taken as started
    }
    const auto n = ::read(report, reinterpret_cast<char*>(&child_error) + received,
                          sizeof(child_error) - received);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file: the exec closed the write end, or the child exited.
    if (n <= 0) {
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  if (received == 0) {
    return std::nullopt;
  }
  // Only part of the int arrived, say 2 of 4 bytes, so no errno can be formed.
  return received == sizeof(child_error) ? child_error : -1;
}

std::optional<std::string> read_exec_failure(int report, int limit_ms) {
  const auto error = read_exec_errno(report, limit_ms);
  if (!error) {
    return std::nullopt;
  }
  return *error < 0 ? std::string("spawn failed") : text::os_error_text(*error);
}

}  // namespace support::child_exec
