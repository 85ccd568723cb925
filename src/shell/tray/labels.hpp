#pragma once
// The status-bar menu texts in both languages, their refresh, and the safe text setters.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "log/app_helpers.hpp"

namespace tray::labels {

inline constexpr std::string_view TOGGLE_WINDOW_ID = "tray_toggle_window";
inline constexpr std::string_view RELOAD_WINDOW_ID = "tray_reload_window";
inline constexpr std::string_view RESTART_BACKEND_ID = "tray_restart_backend";
inline constexpr std::string_view LAUNCH_AT_LOGIN_ID = "tray_launch_at_login";
inline constexpr std::string_view SILENT_LAUNCH_ID = "tray_silent_launch";
inline constexpr std::string_view CLOSE_TO_TRAY_ID = "tray_close_to_tray";
inline constexpr std::string_view QUIT_ID = "tray_quit";

struct TrayMenuTexts {
  std::string_view hide_window;
  std::string_view show_window;
  std::string_view reload_window;
  std::string_view restart_backend;
  std::string_view launch_at_login;
  std::string_view silent_launch;
  std::string_view close_to_tray;
  std::string_view quit;
};

// English for exactly "en-US", Chinese for every other locale.
[[nodiscard]] const TrayMenuTexts& tray_menu_texts(std::string_view locale) noexcept;

// The toggle item's text: hide when the window is visible (or its visibility is unknown), show
// when it is hidden.
[[nodiscard]] std::string_view toggle_text(const TrayMenuTexts& texts, bool visible) noexcept;

// The main window's visibility as the menu texts see it: true when it is visible, when it is
// missing, or when the query fails.
[[nodiscard]] bool main_window_visible_or_assumed(const framework::AppHandle& app);

// Sets the seven texts in the shell locale (resolved afresh with `default_locale` and the default
// root). `visible` nullopt asks the main window. Does nothing without a TrayMenuState. The check
// marks are never touched.
void update_tray_menu_labels_with_visibility(const framework::AppHandle& app,
                                             std::string_view default_locale,
                                             std::optional<bool> visible);

// Text setters that log a failure ("failed to update tray menu text for {}: {}") and go on.
void set_menu_text_safe(const framework::MenuItem& item, std::string_view text,
                        std::string_view id, const app_helpers::Logger& log);
void set_check_menu_text_safe(const framework::CheckMenuItem& item, std::string_view text,
                              std::string_view id, const app_helpers::Logger& log);

}  // namespace tray::labels
