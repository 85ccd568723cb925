/*
 * Checks the exit state machine against a full table of transitions. Each of the five states is
 * reached from a fresh machine through the machine's own calls. Each of the five operations is
 * then applied, and both its answer and the resulting state are compared. A second test fixes the
 * state enum at one byte holding the values 0 through 4.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lifecycle/exit_state.hpp"

namespace {

using exit_state::ExitState;
using exit_state::ExitStateMachine;

// Reaches `state` through the machine's own transitions.
ExitStateMachine machine_in(ExitState state) {
  ExitStateMachine machine;
  // Each state is reached by the shortest call sequence from a fresh machine. For example,
  // ExitAllowanceTaken needs an allow followed by a take, and CleanupInProgress is reached
  // straight from Running.
  switch (state) {
    case ExitState::Running:
      break;
    case ExitState::Quitting:
      machine.mark_quitting();
      break;
    case ExitState::CleanupInProgress:
      (void)machine.try_begin_exit_cleanup();
      break;
    case ExitState::ExitAllowed:
      machine.allow_next_exit_request();
      break;
    case ExitState::ExitAllowanceTaken:
      machine.allow_next_exit_request();
      (void)machine.take_exit_request_allowance();
      break;
  }
  // Fails the calling test if a setup path stops reaching its state, so a broken transition shows
  // up here rather than as a confusing table row.
  EXPECT_EQ(machine.state(), state);
  return machine;
}

enum class Op { IsQuitting, MarkQuitting, TryBegin, Allow, TakeAllowance };

struct Case {
  ExitState from;
  Op op;
  bool answer;  // for the operations that answer; false otherwise
  ExitState to;
};

TEST(ExitStateMachine, TransitionTable) {
  using S = ExitState;
  // Read each row as: from this state, the operation returns answer and leaves the machine in the
  // to state. Allow moves every state to ExitAllowed. TakeAllowance succeeds only from
  // ExitAllowed. TryBegin succeeds only from Running or Quitting.
  const Case cases[] = {
      {S::Running, Op::IsQuitting, false, S::Running},
      {S::Quitting, Op::IsQuitting, true, S::Quitting},
      {S::CleanupInProgress, Op::IsQuitting, true, S::CleanupInProgress},
      {S::ExitAllowed, Op::IsQuitting, true, S::ExitAllowed},
      {S::ExitAllowanceTaken, Op::IsQuitting, true, S::ExitAllowanceTaken},

      {S::Running, Op::MarkQuitting, false, S::Quitting},
      {S::Quitting, Op::MarkQuitting, false, S::Quitting},
      {S::CleanupInProgress, Op::MarkQuitting, false, S::CleanupInProgress},
      {S::ExitAllowed, Op::MarkQuitting, false, S::ExitAllowed},
      {S::ExitAllowanceTaken, Op::MarkQuitting, false, S::ExitAllowanceTaken},

      {S::Running, Op::TryBegin, true, S::CleanupInProgress},
      {S::Quitting, Op::TryBegin, true, S::CleanupInProgress},
      {S::CleanupInProgress, Op::TryBegin, false, S::CleanupInProgress},
      {S::ExitAllowed, Op::TryBegin, false, S::ExitAllowed},
      {S::ExitAllowanceTaken, Op::TryBegin, false, S::ExitAllowanceTaken},

      {S::Running, Op::Allow, false, S::ExitAllowed},
      {S::Quitting, Op::Allow, false, S::ExitAllowed},
      {S::CleanupInProgress, Op::Allow, false, S::ExitAllowed},
      {S::ExitAllowed, Op::Allow, false, S::ExitAllowed},
      {S::ExitAllowanceTaken, Op::Allow, false, S::ExitAllowed},

      {S::Running, Op::TakeAllowance, false, S::Running},
      {S::Quitting, Op::TakeAllowance, false, S::Quitting},
      {S::CleanupInProgress, Op::TakeAllowance, false, S::CleanupInProgress},
      {S::ExitAllowed, Op::TakeAllowance, true, S::ExitAllowanceTaken},
      {S::ExitAllowanceTaken, Op::TakeAllowance, false, S::ExitAllowanceTaken},
  };
  for (const auto& c : cases) {
    ExitStateMachine machine = machine_in(c.from);
    // Stays false for MarkQuitting and Allow, which return nothing, so those rows all expect
    // false.
    bool answer = false;
    switch (c.op) {
      case Op::IsQuitting:
        answer = machine.is_quitting();
        break;
      case Op::MarkQuitting:
        machine.mark_quitting();
        break;
      case Op::TryBegin:
        answer = machine.try_begin_exit_cleanup();
        break;
      case Op::Allow:
        machine.allow_next_exit_request();
        break;
      case Op::TakeAllowance:
        answer = machine.take_exit_request_allowance();
        break;
    }
    // The from state's name and the op's integer value identify the failing row.
    EXPECT_EQ(answer, c.answer) << exit_state::exit_state_name(c.from) << " op "
                                << static_cast<int>(c.op);
    EXPECT_EQ(machine.state(), c.to) << exit_state::exit_state_name(c.from) << " op "
                                     << static_cast<int>(c.op);
  }
}

TEST(ExitStateMachine, StatesAreStoredInOneByteWithTheirValues) {
  // Checked at compile time; the value checks below fix the numbering of the states.
  static_assert(sizeof(ExitState) == 1);
  EXPECT_EQ(static_cast<int>(ExitState::Running), 0);
  EXPECT_EQ(static_cast<int>(ExitState::Quitting), 1);
  EXPECT_EQ(static_cast<int>(ExitState::CleanupInProgress), 2);
  EXPECT_EQ(static_cast<int>(ExitState::ExitAllowed), 3);
  EXPECT_EQ(static_cast<int>(ExitState::ExitAllowanceTaken), 4);
}

}  // namespace
