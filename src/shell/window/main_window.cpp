/*
 * Hides, shows and reloads the main window. Each operation looks the window up by label through
 * with_main_window, which logs and returns when it is missing. Each step runs in turn, and
 * log_failure records any step that fails without stopping the rest, so callers never see an
 * error.
 */
#include "window/main_window.hpp"

#include <fmt/format.h>

namespace window::main_window {
namespace {

// Runs `operation` on the main window; without one, logs "{operation_name} skipped: main window
// not found".
template <class Operation>
void with_main_window(const framework::AppHandle& app, std::string_view operation_name,
                      const app_helpers::Logger& log, Operation operation) {
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    log(fmt::format("{} skipped: main window not found", operation_name));
    return;
  }
  // The operation receives the window found by this lookup, not one held from an earlier call.
  operation(*window);
}

// Logs a failed step as "failed to {step} main window: {error}".
void log_failure(const std::expected<void, std::string>& done, std::string_view step,
                 const app_helpers::Logger& log) {
  if (!done) {
    log(fmt::format("failed to {} main window: {}", step, done.error()));
  }
}

}  // namespace

void hide_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  with_main_window(app, "hide_main_window", log,
                   [&](const framework::Window& window) { log_failure(window.hide(), "hide", log); });
}

void show_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  with_main_window(app, "show_main_window", log, [&](const framework::Window& window) {
    // Unminimizing comes first, so a minimized window is restored before it is shown and focused.
    log_failure(window.unminimize(), "unminimize", log);
    log_failure(window.show(), "show", log);
    log_failure(window.set_focus(), "focus", log);
  });
}

void reload_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  with_main_window(app, "reload_main_window", log,
                   [&](const framework::Window& window) { log_failure(window.reload(), "reload", log); });
}

}  // namespace window::main_window
