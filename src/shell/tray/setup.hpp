#pragma once
// Building the status-bar icon and its menu, once, from the setup hook; and the icon's click
// handler.

#include <expected>
#include <string>

#include "framework/app.hpp"
#include "framework/tray.hpp"

namespace tray::setup {

inline constexpr std::string_view TRAY_ICON_ID = "velmora-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Velmora";

// Creates the items, the menu, places TrayMenuState and builds the icon; the first failure's
// message otherwise. Main thread.
[[nodiscard]] std::expected<void, std::string> setup_tray(const framework::AppHandle& app);

// A released button of any kind refreshes the texts; a released left button then toggles the main
// window. Presses, double clicks and pointer movement do nothing.
void handle_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);

}  // namespace tray::setup
