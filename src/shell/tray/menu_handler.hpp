#pragma once
// The status-bar menu's event handler: maps the chosen item's id to its action and performs it.
// Menu events arrive on the main thread.

#include <string_view>

#include "backend/app_types.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "state/desktop_settings.hpp"

namespace tray::menu_handler {

// The main-thread job that reloads the main window after a successful restart from the menu.
inline constexpr std::string_view RELOAD_AFTER_TRAY_RESTART_TASK =
    "reload main window after tray restart";

void handle_tray_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event);

// The end of a restart chosen from the menu, on a worker: a success is logged and the main window
// reload is posted to the main thread; a failure is logged with its reason ("unknown error" when
// it has none) and nothing else happens.
void report_tray_restart_result(const framework::AppHandle& app, const BackendBridgeResult& result);

// Sets a check item's mark; a failure is logged (runtime)
// "failed to update tray menu check state for {}: {}".
void set_checked_safe(const framework::CheckMenuItem& item, bool checked, std::string_view id);

// Writes one setting to the state file; on success the cache takes the written settings and the
// mark shows the new value, on failure the failure is logged and the mark shows the old value.
void persist_bool_setting_and_update_tray(const framework::AppHandle& app,
                                          desktop_settings::DesktopSettingKey key, bool new_value,
                                          bool old_value, const framework::CheckMenuItem& item,
                                          std::string_view id);

}  // namespace tray::menu_handler
