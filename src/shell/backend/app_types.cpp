/*
 * Builds BackendState from the environment and writes the bridge reply records as compact JSON.
 * The default constructor takes the backend URL from the environment and a freshly generated
 * session secret. It stops the process when no secret can be made. Both constructors normalise the
 * URL against DEFAULT_BACKEND_URL. Each to_json writes its keys in a fixed order, with absent
 * optional texts written as null.
 */
#include "backend/app_types.hpp"

#include <fmt/format.h>

#include "backend/config.hpp"
#include "log/app_helpers.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

// An absent text still writes its key, as JSON null, so every reply carries all of its keys.
support::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? support::json::Value(*text) : support::json::Value(nullptr);
}

desktop_auth::DesktopSessionSecret generate_secret_or_stop() {
  auto secret = desktop_auth::DesktopSessionSecret::generate();
  if (!secret) {
    // No random bytes from the system cannot happen in correct use of the platform; there is no
    // sound way to run without the secret.
    app_helpers::stop_process(fmt::format("failed to generate secure desktop session secret: {}",
                                          support::text::os_error_text(secret.error())));
  }
  return std::move(*secret);
}

std::string backend_url_from_environment() {
  auto raw = backend::config::env_unicode(backend::config::BACKEND_URL_ENV);
  // An unset variable falls back to the default here. A blank or unparseable value is passed on to
  // normalize_backend_url in the constructor, which uses the same default.
  return raw.value_or(std::string(BackendState::DEFAULT_BACKEND_URL));
}

}  // namespace

std::string BackendBridgeState::to_json() const {
  support::json::Value value = support::json::Value::object();
  value["running"] = running;
  value["spawning"] = spawning;
  value["restarting"] = restarting;
  value["canManage"] = can_manage;
  return support::json::write_compact(value);
}

std::string BackendBridgeResult::to_json() const {
  support::json::Value value = support::json::Value::object();
  value["ok"] = ok;
  value["reason"] = optional_text(reason);
  return support::json::write_compact(value);
}

std::string DesktopAuthBridgeResult::to_json() const {
  support::json::Value value = support::json::Value::object();
  value["ok"] = ok;
  value["token"] = optional_text(token);
  value["username"] = optional_text(username);
  value["reason"] = optional_text(reason);
  return support::json::write_compact(value);
}

BackendState::BackendState()
    : BackendState(backend_url_from_environment(), generate_secret_or_stop()) {}

BackendState::BackendState(std::string_view backend_url, desktop_auth::DesktopSessionSecret secret)
    : backend_url(backend::config::normalize_backend_url(backend_url, DEFAULT_BACKEND_URL)),
      desktop_session_secret(std::move(secret)) {}
