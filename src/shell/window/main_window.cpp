#include "window/main_window.hpp"

#include <fmt/format.h>

namespace window::main_window {

void hide_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    log("hide_main_window skipped: main window not found");
    return;
  }
  if (auto hidden = window->hide(); !hidden) {
    log(fmt::format("failed to hide main window: {}", hidden.error()));
  }
}

void show_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    log("show_main_window skipped: main window not found");
    return;
  }
  if (auto done = window->unminimize(); !done) {
    log(fmt::format("failed to unminimize main window: {}", done.error()));
  }
  if (auto done = window->show(); !done) {
    log(fmt::format("failed to show main window: {}", done.error()));
  }
  if (auto done = window->set_focus(); !done) {
    log(fmt::format("failed to focus main window: {}", done.error()));
  }
}

void reload_main_window(const framework::AppHandle& app, const app_helpers::Logger& log) {
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    log("reload_main_window skipped: main window not found");
    return;
  }
  if (auto reloaded = window->reload(); !reloaded) {
    log(fmt::format("failed to reload main window: {}", reloaded.error()));
  }
}

}  // namespace window::main_window
