#pragma once
// Operations on the main window, found afresh by its label on every call. None of them fails
// towards its caller: a missing window or a failed step is logged through the logger passed
// (every caller passes app_helpers::append_desktop_log) and the operation goes on or ends quietly.
// Any thread; the framework carries each window step to the main thread.

#include <string_view>

#include "app_helpers.hpp"
#include "framework/app.hpp"

namespace window::main_window {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

void hide_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);
// Unminimize, show, focus; each step runs whether or not the one before it failed.
void show_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);
void reload_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);

}  // namespace window::main_window
