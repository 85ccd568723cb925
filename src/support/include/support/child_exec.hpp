#pragma once
// The parts of starting a program in a forked child that every launcher here shares: the files
// execvp would try, the child's report of an exec failure through a close-on-exec pipe, and the
// parent's reading of that report. The functions marked for the child are async-signal-safe: they
// run between fork and exec in a process that may have had other threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.hpp"

namespace support::child_exec {

// The search path execvp uses when the environment has no PATH.
inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

// The files to try for `program`, in order, as execvp would try them: the program itself when it
// holds a "/", else each entry of `search_path` (or the default) joined with it, an empty entry
// meaning the current directory.
[[nodiscard]] std::vector<std::string> exec_candidates(std::string_view program,
                                                       std::optional<std::string_view> search_path);

// Moves a descriptor above the standard three, so that setting up a child's standard streams
// cannot overwrite it (this process may have been started with one of them closed).
[[nodiscard]] fd::UniqueFd above_standard_streams(fd::UniqueFd fd);

// Child side: closes every descriptor above the standard three except `keep`.
void close_descriptors_except(int keep) noexcept;

// Child side: an empty signal mask and SIGPIPE at its default action, so that the program starts
// as it would from a shell, whatever this process blocked or ignored.
void restore_default_signals() noexcept;

// Child side: writes the whole buffer to `fd`, retrying interruptions and short writes; stops at
// the first failure.
void write_report(int fd, const void* data, std::size_t size) noexcept;

// Child side: writes `error` (an errno value) to the report pipe and ends the child with 127.
[[noreturn]] void report_and_exit(int report, int error) noexcept;

// Child side: executes the first candidate that can be executed, with execvp's rules (a missing
// file or folder moves on to the next one, a permission problem is remembered, any other failure
// ends the search), and reports the failure when none could be.
[[noreturn]] void exec_candidates_or_report(const std::vector<std::string>& candidates, char* const* argv,
                                            char* const* envp, int report) noexcept;

// Parent side, after closing its copy of the write end: waits up to `limit_ms` (-1: without a
// limit) for the child's errno. nullopt when the pipe closed without one or nothing came in time;
// -1 for a report cut short.
[[nodiscard]] std::optional<int> read_exec_errno(int report, int limit_ms);

// Parent side, after closing its copy of the write end: waits up to `limit_ms` (-1: without a
// limit) for the child's report. nullopt when the pipe closed without one (the exec happened) or
// nothing came in time; else the failure's text.
[[nodiscard]] std::optional<std::string> read_exec_failure(int report, int limit_ms);

}  // namespace support::child_exec
