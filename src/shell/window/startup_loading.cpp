/*
 * Decides the startup page's mode and caches it as text in BackendState. startup_mode_for_page
 * reads the cache under its lock; on a miss, it resolves the mode from the environment variable,
 * or else from the launch plan's web UI directory. It then logs the resolution's line and stores
 * the mode's text. The lock is not held while resolving, so two callers that both miss each
 * resolve and store. startup_page_resource answers the page's scheme request with that mode, and
 * startup_page_loaded replays an earlier startup error into the page.
 */
#include "window/startup_loading.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "backend/app_types.hpp"
#include "log/app_helpers.hpp"
#include "startup/ui_dispatch.hpp"
#include "support/poisonable_mutex.hpp"
#include "support/text.hpp"
#include "window/main_window.hpp"

namespace window::startup_loading {
namespace {

using startup_mode::ResolvedStartupMode;
using startup_mode::StartupMode;

// The cached mode; nullopt when the cache is empty or its lock is poisoned.
std::optional<StartupMode> cached_mode(BackendState& state) {
  auto cache = state.startup_mode_cache.lock();
  if (cache.poisoned()) {
    app_helpers::append_startup_log(
        fmt::format("startup loading mode cache lock poisoned (read), recomputing mode: {}",
                    support::POISONED_LOCK_MESSAGE));
    return std::nullopt;
  }
  if (!cache->has_value()) {
    return std::nullopt;
  }
  // The cache holds the mode's text, which is parsed back into a mode here.
  return startup_mode::startup_mode_from_text(**cache);
}

void store_mode(BackendState& state, StartupMode mode) {
  auto cache = state.startup_mode_cache.lock();
  // A poisoned lock skips the store, so the next call misses the cache and resolves again.
  if (cache.poisoned()) {
    app_helpers::append_startup_log(
        fmt::format("startup loading mode cache lock poisoned (write), skip cache update: {}",
                    support::POISONED_LOCK_MESSAGE));
    return;
  }
  *cache = std::string(startup_mode::startup_mode_text(mode));
}

ResolvedStartupMode resolve_mode(const framework::AppHandle& app, BackendState& state,
                                 std::string_view mode_variable) {
  const std::string name(mode_variable);
  const char* value = std::getenv(name.c_str());
  // An unset variable, or one that is not valid UTF-8, falls through to the launch plan.
  if (value != nullptr && support::text::is_valid_utf8(value)) {
    return startup_mode::resolve_mode_from_env(value, mode_variable);
  }
  auto plan = state.resolve_launch_plan(app);
  if (!plan) {
    // A failed launch plan means the loading mode, with the reason returned as the line the caller
    // logs.
    return {StartupMode::Loading,
            fmt::format("failed to resolve startup mode from launch plan, fallback to loading: {}",
                        plan.error())};
  }
  return startup_mode::resolve_mode_from_webui_dir(plan->webui_dir);
}

}  // namespace

bool should_apply_startup_loading_mode(std::string_view window_label,
                                       const support::url::Url& page_url) {
  if (window_label != window::main_window::MAIN_WINDOW_LABEL) {
    return false;
  }
  // An http or https page is the backend's, not the startup page. An application-scheme page at
  // "/index.html" qualifies, but one at "/settings" does not.
  if (page_url.scheme() == "http" || page_url.scheme() == "https") {
    return false;
  }
  const std::string path = page_url.pathname();
  return path == "/" || path == "/index.html";
}

StartupMode startup_mode_for_page(const framework::AppHandle& app, std::string_view mode_variable) {
  return startup_mode_for_page(app, app.state<BackendState>(), mode_variable);
}

StartupMode startup_mode_for_page(const framework::AppHandle& app, BackendState& state,
                                  std::string_view mode_variable) {
  // A cache hit returns without resolving or logging again.
  if (std::optional<StartupMode> mode = cached_mode(state)) {
    return *mode;
  }
  // No lock is held here: a packaged launch plan hashes the bundle's files.
  const ResolvedStartupMode resolved = resolve_mode(app, state, mode_variable);
  if (resolved.log_message) {
    app_helpers::append_startup_log(*resolved.log_message);
  }
  store_mode(state, resolved.mode);
  return resolved.mode;
}

std::optional<std::string> startup_page_resource(const framework::Window& webview, std::string_view path,
                                                 std::string_view mode_variable) {
  // Other windows and other paths get nullopt, which the scheme answers as not found.
  if (webview.label() != window::main_window::MAIN_WINDOW_LABEL || path != STARTUP_MODE_PATH) {
    return std::nullopt;
  }
  return std::string(
      startup_mode::startup_mode_text(startup_mode_for_page(webview.app_handle(), mode_variable)));
}

void startup_page_loaded(const framework::AppHandle& app, const framework::Window& webview) {
  // A startup error shown before the startup page had ever loaded belongs in this document.
  ui_dispatch::replay_startup_error(app, webview);
}

}  // namespace window::startup_loading
