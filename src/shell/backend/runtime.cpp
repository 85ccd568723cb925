/*
 * Reads backend time-outs from the environment; an unset variable keeps its default, and a set one
 * is parsed and bounded by config::parse_clamped_timeout_env. The two ping time-outs live in
 * function-local statics, so later changes to the environment never reach them. The readiness
 * settings are rebuilt on every call.
 */
#include "backend/runtime.hpp"

#include "log/app_helpers.hpp"

namespace backend::runtime {

namespace {

std::uint64_t read_clamped(std::string_view name, std::uint64_t fallback, std::uint64_t minimum,
                           std::uint64_t maximum) {
  // Only a value that config::env_unicode returns reaches the parser, with the range and the
  // desktop log as its logger; an unset variable yields the fallback and logs nothing.
  auto raw = config::env_unicode(name);
  if (!raw) {
    return fallback;
  }
  return config::parse_clamped_timeout_env(*raw, name, fallback, minimum, maximum,
                                           app_helpers::append_desktop_log);
}

}  // namespace

std::uint64_t backend_ping_timeout_ms() {
  // A function-local static: the first caller computes it (and logs), concurrent callers wait.
  static const std::uint64_t BACKEND_PING_TIMEOUT_MS =
      read_clamped(config::BACKEND_PING_TIMEOUT_ENV, config::DEFAULT_BACKEND_PING_TIMEOUT_MS,
                   config::MIN_PING_TIMEOUT_MS, config::MAX_PING_TIMEOUT_MS);
  return BACKEND_PING_TIMEOUT_MS;
}

std::uint64_t bridge_backend_ping_timeout_ms() {
  // Its initializer calls backend_ping_timeout_ms, so that value is fixed first and becomes this
  // default: with the bridge variable unset, the two time-outs are equal.
  static const std::uint64_t BRIDGE_BACKEND_PING_TIMEOUT_MS =
      read_clamped(config::BRIDGE_BACKEND_PING_TIMEOUT_ENV, backend_ping_timeout_ms(),
                   config::MIN_PING_TIMEOUT_MS, config::MAX_PING_TIMEOUT_MS);
  return BRIDGE_BACKEND_PING_TIMEOUT_MS;
}

config::BackendReadinessConfig backend_readiness_config(const launch_plan::LaunchPlan& plan) {
  const std::uint64_t ping_timeout = backend_ping_timeout_ms();
  const config::Logger log = app_helpers::append_desktop_log;
  // The cached ping time-out serves as the probe time-out's default.
  auto readiness = config::backend_readiness_config(
      config::BACKEND_READY_HTTP_PATH_ENV, config::DEFAULT_READY_HTTP_PATH,
      config::BACKEND_READY_PROBE_TIMEOUT_ENV, ping_timeout, config::MIN_PROBE_TIMEOUT_MS,
      config::MAX_PROBE_TIMEOUT_MS, config::BACKEND_READY_POLL_INTERVAL_ENV,
      config::DEFAULT_POLL_INTERVAL_MS, config::MIN_POLL_INTERVAL_MS, config::MAX_POLL_INTERVAL_MS,
      log);
  // The shared helper does not cover the idle time-out or the heartbeat path, so they are filled
  // in after it returns.
  readiness.startup_idle_timeout_ms = read_clamped(
      config::BACKEND_STARTUP_IDLE_TIMEOUT_ENV, config::DEFAULT_STARTUP_IDLE_TIMEOUT_MS,
      config::MIN_STARTUP_IDLE_TIMEOUT_MS, config::MAX_STARTUP_IDLE_TIMEOUT_MS);
  readiness.startup_heartbeat_path = plan.startup_heartbeat_path;
  return readiness;
}

}  // namespace backend::runtime
