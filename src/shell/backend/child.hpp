#pragma once
// The handle of the spawned backend child process.
//
// A BackendChild owns one process id obtained from a successful spawn. The process is reaped by
// the handle: once try_wait() or wait() has collected the exit status, the id is never used for a
// signal again. A handle that is destroyed while its process still runs kills it and the process
// group it leads (SIGKILL) and waits for it, for a bounded time, so a dropped handle can neither
// leave a zombie behind nor lose a running child nor hang.
//
// A backend started under the guard program (see backend/child_guard.hpp) is the guard's child:
// the handle then signals the backend's id, and learns of the backend's end from the guard, which
// exits once nothing of the backend's tree runs any more and reports the backend's wait status
// just before. A thread of the handle watches the guard, so that the handle learns at once when
// the guard ends without that report (it was killed, or it crashed): the backend's tree may then
// still run, and the handle ends the backend's process group and session itself, logs what
// happened, and reports the backend's status as unknown. The handle holds the write end of the
// guard's lifeline; dropping it makes the guard end whatever is left of the tree, and a guard that
// does not end in time (stopped, stuck) is resumed and then killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/fd.hpp"

namespace backend {

// How a child ended, as the system reports it.
struct ChildExitStatus {
  enum class Kind { Exited, Signaled, LostWithGuard };
  Kind kind = Kind::Exited;
  // The exit code for Kind::Exited, the signal number for Kind::Signaled, and the guard's own
  // wait status word for Kind::LostWithGuard (the backend's status was lost with its guard).
  int value = 0;

  // Decodes a status word of waitpid().
  [[nodiscard]] static ChildExitStatus from_wait_status(int status) noexcept;
  [[nodiscard]] static ChildExitStatus lost_with_guard(int guard_wait_status) noexcept {
    return {Kind::LostWithGuard, guard_wait_status};
  }
  [[nodiscard]] bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", or
  // "unknown (its guard ended first with signal: 9 (SIGKILL))".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ChildExitStatus&, const ChildExitStatus&) = default;
};

// What a guarded start hands to the handle of its backend.
struct GuardHandles {
  // The guard's id: this program's direct child.
  pid_t guard = -1;
  // The write end of the guard's lifeline.
  support::fd::UniqueFd lifeline;
  // The read end of the guard's report pipe, after the report of the start was read from it.
  support::fd::UniqueFd report;
  // Process descriptors of the guard and of the backend (invalid where the system has none).
  support::fd::UniqueFd guard_pidfd;
  support::fd::UniqueFd backend_pidfd;
};

// How long a guard has to end once it has been told to (its lifeline closed, or the backend's
// group gone), and again after a SIGKILL, before the handle stops waiting for it.
inline constexpr std::chrono::milliseconds GUARD_END_LIMIT{2'000};

class BackendChild {
 public:
  // Takes ownership of a process this program has just spawned (a direct child).
  [[nodiscard]] static BackendChild adopt(pid_t pid) noexcept;
  // Takes ownership of a backend started under the guard: `backend` is the backend's id (the one
  // signalled); the guard's is in `guard`. Starts the thread that watches the guard (without it,
  // when the system cannot start one, the guard's end is learned at the next poll).
  [[nodiscard]] static BackendChild adopt_guarded(pid_t backend, GuardHandles guard);

  BackendChild(BackendChild&& other) noexcept;
  BackendChild& operator=(BackendChild&& other) noexcept;
  BackendChild(const BackendChild&) = delete;
  BackendChild& operator=(const BackendChild&) = delete;
  ~BackendChild();

  [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
  [[nodiscard]] std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(m_pid); }
  [[nodiscard]] bool guarded() const noexcept { return m_guard != nullptr; }
  // The guard's id, for a guarded backend.
  [[nodiscard]] std::optional<pid_t> guard_pid() const noexcept;

  // Asks for the exit status without waiting: nullopt while the process runs. Once collected,
  // the status is remembered and returned again by later calls. The error is the system's text.
  [[nodiscard]] std::expected<std::optional<ChildExitStatus>, std::string> try_wait();
  // Waits for the process to end. Only for a process that is known to end (after SIGKILL).
  [[nodiscard]] std::expected<ChildExitStatus, std::string> wait();
  // Sends SIGKILL unless the exit status was already collected (then it does nothing).
  [[nodiscard]] std::expected<void, std::string> kill();
  // For a guarded backend whose tree should have ended (its group is gone, or its lifeline was
  // closed): resumes the guard (SIGCONT: a stopped guard cannot end anything) and waits for its
  // end up to `limit`; a guard still running then is killed (SIGKILL, logged), which makes the
  // handle end the backend's group and session, and is waited for up to `limit` again. True once
  // the guard has ended; true at once for a handle without a guard.
  bool end_guard(std::chrono::milliseconds limit);

  // The status collected so far, if any.
  [[nodiscard]] const std::optional<ChildExitStatus>& exit_status() const noexcept {
    return m_status;
  }

 private:
  class GuardWatch;

  BackendChild(pid_t pid, std::unique_ptr<GuardWatch> guard) noexcept;
  void reap_on_drop() noexcept;

  pid_t m_pid = -1;
  std::unique_ptr<GuardWatch> m_guard;
  std::optional<ChildExitStatus> m_status;
};

}  // namespace backend
