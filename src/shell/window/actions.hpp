#pragma once
// Toggling the main window between shown and hidden, with the menu texts following.

#include <string_view>

#include "framework/app.hpp"
#include "log/app_helpers.hpp"

namespace window::actions {

// Hides a visible main window or shows a hidden one, then refreshes the menu texts with the new
// visibility. A failed visibility query is logged and changes nothing.
void toggle_main_window(const framework::AppHandle& app, std::string_view default_locale,
                        const app_helpers::Logger& log);

}  // namespace window::actions
