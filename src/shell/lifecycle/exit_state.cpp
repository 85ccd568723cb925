/*
 * Implements the state names and transitions of the exit state machine. Each transition is a
 * single comparison and assignment with no locking of its own.
 */
#include "lifecycle/exit_state.hpp"

namespace exit_state {

std::string_view exit_state_name(ExitState state) noexcept {
  switch (state) {
    case ExitState::Running:
      return "Running";
    case ExitState::Quitting:
      return "Quitting";
    case ExitState::CleanupInProgress:
      return "CleanupInProgress";
    case ExitState::ExitAllowed:
      return "ExitAllowed";
    case ExitState::ExitAllowanceTaken:
      return "ExitAllowanceTaken";
  }
  // Fallback for a value outside the enumerators.
  return "Running";
}

bool ExitStateMachine::is_quitting() const noexcept { return m_state != ExitState::Running; }

void ExitStateMachine::mark_quitting() noexcept {
  if (m_state == ExitState::Running) {
    m_state = ExitState::Quitting;
  }
}

bool ExitStateMachine::try_begin_exit_cleanup() noexcept {
  if (m_state == ExitState::Running || m_state == ExitState::Quitting) {
    m_state = ExitState::CleanupInProgress;
    return true;
  }
  return false;
}

// This is unconditional, so from ExitAllowanceTaken it grants one more pass, and it leaves
// CleanupInProgress without any check.
void ExitStateMachine::allow_next_exit_request() noexcept { m_state = ExitState::ExitAllowed; }

bool ExitStateMachine::take_exit_request_allowance() noexcept {
  if (m_state == ExitState::ExitAllowed) {
    m_state = ExitState::ExitAllowanceTaken;
    return true;
  }
  return false;
}

void ExitStateMachine::keep_exit_code(int code) noexcept {
  // Only the first non-zero code sticks: codes 1 then 2 keep 1, and a later 0 changes nothing.
  if (m_exit_code == 0) {
    m_exit_code = code;
  }
}

}  // namespace exit_state
