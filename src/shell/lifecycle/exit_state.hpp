#pragma once
// The exit state machine: decides which quit input begins the one backend cleanup and when an
// exit request may pass, and keeps the code the process ends with. It is a plain value;
// BackendState keeps it behind its own mutex and moves it between states only through its five
// exit-state methods (lifecycle/backend_exit_state.cpp); the exit lifecycle keeps and reads the
// exit code under the same lock (lifecycle/events.cpp).

#include <cstdint>
#include <string_view>

namespace exit_state {

enum class ExitState : std::uint8_t {
  Running = 0,             // no quit has begun
  Quitting = 1,            // a tray quit was asked for; the cleanup has not begun yet
  CleanupInProgress = 2,   // the one backend cleanup has begun
  ExitAllowed = 3,         // the cleanup has finished; the next exit request may pass
  ExitAllowanceTaken = 4,  // one exit request has been let through
};

[[nodiscard]] std::string_view exit_state_name(ExitState state) noexcept;

class ExitStateMachine {
 public:
  [[nodiscard]] ExitState state() const noexcept { return m_state; }

  // True once any quit has begun (every state but Running).
  [[nodiscard]] bool is_quitting() const noexcept;
  // Running -> Quitting; any other state is kept.
  void mark_quitting() noexcept;
  // Running or Quitting -> CleanupInProgress, answering true; later states answer false unchanged.
  // Whatever the order of the inputs, exactly one caller ever receives true.
  [[nodiscard]] bool try_begin_exit_cleanup() noexcept;
  // Any state -> ExitAllowed.
  void allow_next_exit_request() noexcept;
  // ExitAllowed -> ExitAllowanceTaken, answering true; any other state answers false unchanged.
  [[nodiscard]] bool take_exit_request_allowance() noexcept;

  // The code the process ends with once the cleanup lets the exit through: the first non-zero code
  // an exit request carried (a start-up that failed without a main window asks for 1), else 0.
  void keep_exit_code(int code) noexcept;
  [[nodiscard]] int exit_code() const noexcept { return m_exit_code; }

 private:
  ExitState m_state = ExitState::Running;
  int m_exit_code = 0;
};

}  // namespace exit_state
