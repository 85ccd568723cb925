// The bridge-facing methods of BackendState: the bridge state reply, the stored restart token,
// the bridge's stop and the backend restart.

#include "backend/restart.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "backend/config.hpp"
#include "backend/http.hpp"
#include "backend/http_response.hpp"
#include "backend/readiness.hpp"
#include "backend/runtime.hpp"
#include "log/app_helpers.hpp"

namespace backend::restart {
namespace {

void log_restart(std::string_view message) { app_helpers::append_restart_log(message); }

enum class GracefulOutcome { Completed, Rejected, NotCompleted };

struct GracefulResult {
  GracefulOutcome outcome = GracefulOutcome::Completed;
  // Why the restart did not complete: the poll's time-out text, or why no poll was made.
  std::string reason;
};

// Polls until a new backend process is proven (a changed start time, or without a start time from
// before: unreachable, then reachable again) or the limit passes. A quit ends the poll at once.
std::expected<GracefulResult, std::string> poll_for_restart(BackendState& state, bool packaged,
                                                            std::optional<std::int64_t> before) {
  namespace config = backend::config;
  const auto limit = config::resolve_backend_timeout_ms(packaged, config::BACKEND_TIMEOUT_ENV,
                                                        config::DEFAULT_CUSTOM_BACKEND_TIMEOUT_MS,
                                                        config::PACKAGED_BACKEND_TIMEOUT_FALLBACK_MS)
                         .value_or(UNLIMITED_POLL_LIMIT);
  const auto started_at = std::chrono::steady_clock::now();
  bool previous_unreachable = false;
  while (true) {
    if (state.is_quitting()) {
      return std::unexpected(std::string(RESTART_CANCELLED_BY_QUIT));
    }
    const bool reachable = BackendState::ping_backend(state.backend_url, POLL_PING_TIMEOUT_MS);
    if (reachable) {
      const auto now = BackendState::fetch_backend_start_time(state.backend_url);
      const bool changed = before && now && *now != *before;
      if (changed || (!before && previous_unreachable)) {
        return GracefulResult{GracefulOutcome::Completed, {}};
      }
    }
    previous_unreachable = !reachable;
    if (std::chrono::steady_clock::now() - started_at >= limit) {
      return GracefulResult{
          GracefulOutcome::NotCompleted,
          fmt::format("Timed out after {}ms waiting for graceful restart.", limit.count())};
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

// Whether the recorded child has already ended (its end collected now or earlier). A child that
// cannot be looked at counts as running: the restart then keeps its poll.
bool recorded_child_has_exited(BackendState& state) {
  auto guard = state.child.lock();
  if (guard.poisoned() || !guard->has_value()) {
    return false;
  }
  auto polled = (*guard)->try_wait();
  return polled && polled->has_value();
}

// Stops whatever child is recorded, starts the plan's backend and waits for it. A quit that began
// before the start leaves the stopping to the exit; the readiness wait itself stops a child that a
// quit overtook after the start.
std::expected<void, std::string> managed_restart(BackendState& state,
                                                 const framework::AppHandle& app,
                                                 const LaunchPlan& plan) {
  if (auto stopped = state.stop_backend(); !stopped) {
    return stopped;
  }
  if (state.is_quitting()) {
    return std::unexpected(std::string(RESTART_CANCELLED_BY_QUIT));
  }
  if (auto started = state.start_backend_process(app, plan); !started) {
    return started;
  }
  return state.wait_for_backend(plan);
}

}  // namespace
}  // namespace backend::restart

BackendBridgeState BackendState::bridge_state(const framework::AppHandle& app) {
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
  const bool running =
      ping_backend(backend_url, backend::runtime::bridge_backend_ping_timeout_ms());
  return BackendBridgeState{running, spawning.load(), restarting.load(), can_manage};
}

std::optional<std::string> BackendState::sanitize_auth_token(std::optional<std::string_view> token) {
  if (!token) {
    return std::nullopt;
  }
  return backend::http::sanitize_authorization_token(*token);
}

void BackendState::set_restart_auth_token(std::optional<std::string_view> token) {
  auto sanitized = sanitize_auth_token(token);
  auto guard = restart_auth_token.lock();
  if (guard.poisoned()) {
    app_helpers::append_restart_log(fmt::format("restart auth token lock poisoned when writing: {}",
                                                support::POISONED_LOCK_MESSAGE));
    return;
  }
  *guard = std::move(sanitized);
}

std::expected<void, std::string> BackendState::stop_backend_for_bridge() {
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
  if (ping_backend(backend_url, backend::runtime::backend_ping_timeout_ms())) {
    return std::unexpected(std::string("Backend is running but not managed by desktop process."));
  }
  return {};
}

namespace backend::restart {

std::optional<RestartClaim> RestartClaim::try_claim(std::shared_ptr<BackendState> state) {
  if (!state || !claim_flag(state->restarting)) {
    return std::nullopt;
  }
  return RestartClaim(std::move(state));
}

RestartClaim& RestartClaim::operator=(RestartClaim&& other) noexcept {
  if (this != &other) {
    release();
    m_state = std::move(other.m_state);
  }
  return *this;
}

RestartClaim::~RestartClaim() { release(); }

void RestartClaim::release() noexcept {
  // The claimer alone releases the flag (a moved-from claim holds nothing).
  if (auto state = std::exchange(m_state, nullptr)) {
    state->restarting.store(false);
  }
}

std::expected<void, std::string> run_claimed_restart(const RestartClaim& claim,
                                                     const framework::AppHandle& app,
                                                     std::optional<std::string> token) {
  log_restart("backend restart requested");
  return claim.state().restart_claimed(app, std::move(token));
}

}  // namespace backend::restart

std::expected<void, std::string> BackendState::restart_backend(const framework::AppHandle& app,
                                                               std::optional<std::string> token) {
  using namespace backend::restart;
  log_restart("backend restart requested");
  if (!claim_flag(restarting)) {
    return std::unexpected(std::string(BACKEND_ACTION_IN_PROGRESS));
  }
  // The claimer alone releases the flag, on every way out.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{restarting};
  return restart_claimed(app, std::move(token));
}

std::expected<void, std::string> BackendState::restart_claimed(const framework::AppHandle& app,
                                                               std::optional<std::string> token) {
  using namespace backend::restart;
  if (is_quitting()) {
    return std::unexpected(std::string(RESTART_CANCELLED_BY_QUIT));
  }
  auto plan = resolve_launch_plan(app);
  if (!plan) {
    return std::unexpected(std::move(plan.error()));
  }

  bool managed = false;
  {
    auto guard = child.lock();
    if (guard.poisoned()) {
      auto message = fmt::format("backend child lock poisoned while resolving restart strategy: {}",
                                 support::POISONED_LOCK_MESSAGE);
      app_helpers::append_desktop_log(message);
      return std::unexpected(std::move(message));
    }
    managed = guard->has_value();
  }

  std::optional<std::string> bearer = sanitize_auth_token(token);
  if (bearer) {
    set_restart_auth_token(*bearer);
  } else {
    auto guard = restart_auth_token.lock();
    if (guard.poisoned()) {
      log_restart(fmt::format("restart auth token lock poisoned when reading: {}",
                              support::POISONED_LOCK_MESSAGE));
    } else {
      bearer = *guard;
    }
  }

  const auto before = fetch_backend_start_time(backend_url);
  // A child that had ended before the request was sent cannot answer a poll: when the request got
  // no answer either, nothing is restarting, and the poll (up to 900 s for a packaged backend)
  // is skipped. A child that ends during its own restart (one that replaces itself) is polled for.
  const bool exited_before_request = managed && recorded_child_has_exited(*this);
  // A backend the desktop did not start has no child to look at: it is gone when neither its
  // start time nor a connection could be had before the request. One that was there and drops
  // during its restart is polled for.
  const bool unreachable_before_request =
      !managed && !before && !ping_backend(backend_url, POLL_PING_TIMEOUT_MS);
  const auto reply = request_backend_response_bytes_internal(
      backend_url, "POST", RESTART_CORE_PATH, RESTART_REQUEST_TIMEOUT_MS, RESTART_REQUEST_BODY,
      BackendRequestOptions{bearer, std::nullopt, false});
  const auto status =
      reply ? backend::http_response::parse_http_status_code(*reply) : std::optional<std::uint16_t>();

  GracefulResult graceful;
  if (status && (*status < 200 || *status > 299)) {
    log_restart(fmt::format("graceful restart request rejected with HTTP status {}", *status));
    graceful.outcome = GracefulOutcome::Rejected;
  } else if (!status && (exited_before_request || unreachable_before_request)) {
    graceful.outcome = GracefulOutcome::NotCompleted;
    graceful.reason =
        std::string(exited_before_request ? EXITED_WITHOUT_ANSWER : UNREACHABLE_WITHOUT_ANSWER);
  } else {
    if (!status) {
      log_restart(
          "graceful restart request returned no HTTP status; will verify restart by polling "
          "backend");
    }
    auto polled = poll_for_restart(*this, plan->packaged, before);
    if (!polled) {
      return std::unexpected(std::move(polled.error()));
    }
    graceful = std::move(*polled);
  }

  switch (graceful.outcome) {
    case GracefulOutcome::Completed:
      log_restart("graceful restart completed via backend api");
      break;
    case GracefulOutcome::Rejected:
      if (!managed) {
        return std::unexpected(std::string(REJECTED_UNMANAGED));
      }
      log_restart("graceful restart request was rejected, fallback to managed restart");
      break;
    case GracefulOutcome::NotCompleted:
      if (managed) {
        log_restart(fmt::format("graceful restart did not complete, fallback to managed restart: {}",
                                graceful.reason));
      } else {
        log_restart(fmt::format(
            "graceful restart did not complete for unmanaged backend, bootstrap managed restart: {}",
            graceful.reason));
      }
      break;
  }
  if (graceful.outcome != GracefulOutcome::Completed) {
    if (auto restarted = managed_restart(*this, app, *plan); !restarted) {
      return restarted;
    }
  }

  const std::uint64_t identity_timeout =
      std::max(backend::runtime::backend_ping_timeout_ms(),
               backend::readiness::MIN_IDENTITY_TIMEOUT_MS);
  auto identity = check_running_resource_identity(*plan, identity_timeout);
  if (identity.kind != ResourceIdentityCheck::Kind::Verified) {
    return std::unexpected(std::move(identity.message));
  }
  return {};
}
