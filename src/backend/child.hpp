#pragma once
// The handle of the spawned backend child process.
//
// A BackendChild owns one process id obtained from a successful spawn. The process is reaped by
// the handle: once try_wait() or wait() has collected the exit status, the id is never used for a
// signal again. A handle that is destroyed while its process still runs kills it and the process
// group it leads (SIGKILL) and waits for it, so a dropped handle can neither leave a zombie behind
// nor lose a running child.
//
// A backend started under the guard program (see backend/child_guard.hpp) is the guard's child:
// the handle then signals the backend's id and waits for the guard, which exits the way the
// backend did once nothing of the backend's tree runs any more. The handle holds the write end of
// the guard's lifeline; dropping it makes the guard end whatever is left of the tree.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "support/fd.hpp"

namespace backend {

// How a child ended, as the system reports it.
struct ChildExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  // The exit code for Kind::Exited, the signal number for Kind::Signaled.
  int value = 0;

  // Decodes a status word of waitpid().
  [[nodiscard]] static ChildExitStatus from_wait_status(int status) noexcept;
  [[nodiscard]] bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ChildExitStatus&, const ChildExitStatus&) = default;
};

class BackendChild {
 public:
  // Takes ownership of a process this program has just spawned (a direct child).
  [[nodiscard]] static BackendChild adopt(pid_t pid) noexcept { return BackendChild(pid, pid, {}); }
  // Takes ownership of a backend started under the guard: `backend` is the backend's id (the one
  // signalled), `guard` the guard's (this program's direct child, the one waited for).
  [[nodiscard]] static BackendChild adopt_guarded(pid_t backend, pid_t guard,
                                                  support::fd::UniqueFd lifeline) noexcept {
    return BackendChild(backend, guard, std::move(lifeline));
  }

  BackendChild(BackendChild&& other) noexcept;
  BackendChild& operator=(BackendChild&& other) noexcept;
  BackendChild(const BackendChild&) = delete;
  BackendChild& operator=(const BackendChild&) = delete;
  ~BackendChild();

  [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
  [[nodiscard]] std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(m_pid); }

  // Asks for the exit status without waiting: nullopt while the process runs. Once collected,
  // the status is remembered and returned again by later calls. The error is the system's text.
  [[nodiscard]] std::expected<std::optional<ChildExitStatus>, std::string> try_wait();
  // Waits for the process to end. Only for a process that is known to end (after SIGKILL).
  [[nodiscard]] std::expected<ChildExitStatus, std::string> wait();
  // Sends SIGKILL unless the exit status was already collected (then it does nothing).
  [[nodiscard]] std::expected<void, std::string> kill();

  // The status collected so far, if any.
  [[nodiscard]] const std::optional<ChildExitStatus>& exit_status() const noexcept {
    return m_status;
  }

 private:
  BackendChild(pid_t pid, pid_t waited, support::fd::UniqueFd lifeline) noexcept
      : m_pid(pid), m_waited(waited), m_lifeline(std::move(lifeline)) {}
  void reap_on_drop() noexcept;

  pid_t m_pid = -1;
  pid_t m_waited = -1;
  support::fd::UniqueFd m_lifeline;
  std::optional<ChildExitStatus> m_status;
};

}  // namespace backend
