#pragma once
// Process operations of the backend supervisor: spawning a program with an exact environment and
// redirected streams, directly or under the backend guard (and finding the guard program that may
// be run), signalling a process through the system program "kill", looking at and ending a
// process group, and waiting for a child's exit with a time limit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/child.hpp"
#include "support/fd.hpp"

namespace process_control {

using UniqueFd = support::fd::UniqueFd;

// What to start. The program is looked up through `environment`'s PATH (not this process's) when
// it holds no "/"; one that does is taken as it is, relative to `cwd`.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // The child's whole environment, "NAME=value" entries in order.
  std::vector<std::string> environment;
  // Standard input is the null device; standard output and error are these descriptors (the null
  // device when absent). Every other descriptor is closed in the child.
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
};

// Starts the program. A failure to start it (the program missing or not executable, the working
// directory unusable) is reported from the child through a close-on-exec pipe, and the failed
// child is reaped here. The error is the system's text.
//
// Every child leads a process group of its own (its id is the child's id) and is killed by the
// kernel (SIGKILL) when this process ends in any way: the fork runs on one process-wide thread
// that lives as long as the process, which the parent-death signal follows.
[[nodiscard]] std::expected<pid_t, std::string> spawn(const SpawnRequest& request);

// Starts the program under the backend guard (backend/child_guard.hpp), which ends the program's
// whole tree (its process group and whatever it started that was reparented to the guard) within
// moments once this process ends in any way, SIGKILL and crashes included. The program leads a
// process group of its own as with spawn(); the handle signals the program's id and waits for the
// guard, which exits the way the program did. Failures as with spawn(), and the guard program
// missing or refused (find_guard_program).
[[nodiscard]] std::expected<backend::BackendChild, std::string> spawn_guarded(
    const SpawnRequest& request);

// The guard program for a program at `executable`: the one beside it, else, only for a program
// that lies inside `build_tree`, the one the build put at `build_guard`. Either must be an
// executable regular file (not a link) in a folder, both owned by this user or root and writable
// by no one else, neither by their group nor by others (a copy of the program moved elsewhere
// never runs a file at a path of the build tree that another user might have made). The failure:
// "the backend guard program velmora-backend-guard was not found beside <folder>" when there is
// none, or "the backend guard program <path> is refused: <reason>" for one that is there but may
// not be run: "it is a symbolic link", "it is not a regular file", "it is not executable", "it is
// writable by its group or by others (mode 0775)", "it belongs to user <uid>", or, for its folder,
// "its folder <folder> is a symbolic link or not a folder" and the last two with "its folder
// <folder>" for "it".
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_guard_program(
    const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
    const std::optional<std::filesystem::path>& build_guard);

// The guard program of this program (find_guard_program with this executable and, in a build
// that has them, the build tree and the guard the build made).
[[nodiscard]] std::expected<std::filesystem::path, std::string> guard_program();

// The outcome of one "kill" run: its exit status, or the error that kept it from running.
struct StopCommandOutcome {
  std::variant<backend::ChildExitStatus, std::string> result;
  // "exit status: 0", or "error: <text>".
  [[nodiscard]] std::string to_string() const;
};

// Runs "kill <argument...>" (found through the search path) with its streams on the null device
// and waits for it, at most 5 s. Logs "{label} failed to start: pid={}, error={}",
// "{label} returned non-zero: pid={}, status={}", or, for a "kill" that overran its bound (and
// was killed), "{label} did not finish within 5000ms and was killed: pid={}".
StopCommandOutcome run_stop_command(std::uint32_t pid, std::string_view label,
                                    const std::vector<std::string>& arguments);

// Whether any process of the group still runs (zombies do not count).
[[nodiscard]] bool process_group_alive(pid_t group);

// SIGKILL to every process of the group, when one still runs.
void kill_process_group(pid_t group);

// The pause between two polls of a child's exit while it is waited for.
inline constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{120};

// Polls every `poll_interval` until the child has exited and no process of `group` runs any more
// (true), a poll of the child fails (false) or the time-out has passed (false). The first poll is
// immediate, and the time is compared before each pause, so the wait may exceed the time-out by one
// pause and one poll. A group of 0 is none: only the child counts. A guarded child whose group is
// gone while its guard still runs has its guard ended (BackendChild::end_guard), which may add up
// to twice backend::GUARD_END_LIMIT to the wait.
[[nodiscard]] bool wait_for_child_and_group_exit(
    backend::BackendChild& child, pid_t group, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll_interval = EXIT_POLL_INTERVAL);

// Polls the child every `poll_interval` until it has exited (true), a poll fails (false) or the
// time-out has passed (false). The first poll is immediate.
[[nodiscard]] bool wait_for_child_exit(backend::BackendChild& child,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds poll_interval = EXIT_POLL_INTERVAL);

}  // namespace process_control
