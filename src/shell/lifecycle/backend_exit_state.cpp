// The five exit-state methods of BackendState. Each takes the exit-state lock for one read or
// change only; a poisoned lock is logged (runtime) with the method's line and the state inside is
// used as found.

#include "backend/app_types.hpp"

#include <fmt/format.h>

#include "log/app_helpers.hpp"

namespace {

// Logs the method's line when the guard found the lock poisoned; the caller goes on either way.
template <class Guard>
void log_if_poisoned(const Guard& guard, std::string_view template_text) {
  if (guard.poisoned()) {
    app_helpers::append_desktop_log(
        fmt::format(fmt::runtime(template_text), support::POISONED_LOCK_MESSAGE));
  }
}

}  // namespace

bool BackendState::is_quitting() {
  auto guard = exit_state.lock();
  log_if_poisoned(guard, "exit state lock poisoned when reading quitting state: {}");
  return guard->is_quitting();
}

void BackendState::mark_quitting() {
  auto guard = exit_state.lock();
  log_if_poisoned(guard, "exit state lock poisoned when marking quitting: {}");
  guard->mark_quitting();
}

bool BackendState::try_begin_exit_cleanup() {
  auto guard = exit_state.lock();
  log_if_poisoned(guard, "exit state lock poisoned when beginning cleanup: {}");
  return guard->try_begin_exit_cleanup();
}

void BackendState::allow_next_exit_request() {
  auto guard = exit_state.lock();
  log_if_poisoned(guard, "exit state lock poisoned when allowing next exit request: {}");
  guard->allow_next_exit_request();
}

bool BackendState::take_exit_request_allowance() {
  auto guard = exit_state.lock();
  log_if_poisoned(guard, "exit state lock poisoned when taking exit request allowance: {}");
  return guard->take_exit_request_allowance();
}
