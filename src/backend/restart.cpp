// The bridge-facing methods of BackendState: the bridge state reply, the stored restart token
// and the bridge's stop.

#include <fmt/format.h>

#include "app_helpers.hpp"
#include "app_types.hpp"
#include "backend/http.hpp"
#include "backend/runtime.hpp"

BackendBridgeState BackendState::bridge_state(const framework::AppHandle& app) {
  // A poisoned child lock is logged and treated as no recorded child, so the reply still goes out
  // and can_manage then rests on the launch plan alone.
  bool child_recorded = false;
  {
    auto guard = child.lock();
    if (guard.poisoned()) {
      app_helpers::append_desktop_log(
          fmt::format("backend bridge: child process mutex poisoned in bridge_state: {}",
                      support::POISONED_LOCK_MESSAGE));
    } else {
      child_recorded = guard->has_value();
    }
  }
  // With no child, whether one could be started is whether a launch plan resolves now.
  const bool can_manage = child_recorded || resolve_launch_plan(app).has_value();
  // running comes from a ping of backend_url rather than from the child record, so a backend this
  // process did not start also counts as running.
  const bool running =
      ping_backend(backend_url, backend::runtime::bridge_backend_ping_timeout_ms());
  return BackendBridgeState{running, spawning.load(), restarting.load(), can_manage};
}

// An absent token stays absent instead of being sanitised; set_restart_auth_token then stores
// nullopt, clearing any earlier token.
std::optional<std::string> BackendState::sanitize_auth_token(std::optional<std::string_view> token) {
  if (!token) {
    return std::nullopt;
  }
  return backend::http::sanitize_authorization_token(*token);
}

void BackendState::set_restart_auth_token(std::optional<std::string_view> token) {
  auto sanitized = sanitize_auth_token(token);
  auto guard = restart_auth_token.lock();
  // On a poisoned lock the previous token stays in place and the failure is only logged.
  if (guard.poisoned()) {
    app_helpers::append_restart_log(fmt::format("restart auth token lock poisoned when writing: {}",
                                                support::POISONED_LOCK_MESSAGE));
    return;
  }
  *guard = std::move(sanitized);
}

std::expected<void, std::string> BackendState::stop_backend_for_bridge() {
  // The scoped block releases the child lock before stop_backend, which locks the same mutex
  // again.
  bool child_recorded = false;
  {
    auto guard = child.lock();
    if (guard.poisoned()) {
      return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
    }
    child_recorded = guard->has_value();
  }
  if (child_recorded) {
    return stop_backend();
  }
  // Without a recorded child, a backend that still answers the ping was started elsewhere and is
  // reported as an error; no answer means there is nothing to stop.
  if (ping_backend(backend_url, backend::runtime::backend_ping_timeout_ms())) {
    return std::unexpected(std::string("Backend is running but not managed by desktop process."));
  }
  return {};
}
