/*
 * Maps a status-bar menu item id to its action by a linear search of a fixed table of id–action
 * pairs. The ids come from the labels header, so the menu's items and this lookup share one set of
 * names.
 */
#include "tray/actions.hpp"

#include <array>
#include <utility>

#include "tray/labels.hpp"

namespace tray::actions {
namespace {

// The search returns the first match, so if two ids were ever equal, the earlier pair in this
// order would win.
constexpr std::array<std::pair<std::string_view, TrayMenuAction>, 7> ACTIONS{{
    {labels::TOGGLE_WINDOW_ID, TrayMenuAction::ToggleWindow},
    {labels::RELOAD_WINDOW_ID, TrayMenuAction::ReloadWindow},
    {labels::RESTART_BACKEND_ID, TrayMenuAction::RestartBackend},
    {labels::LAUNCH_AT_LOGIN_ID, TrayMenuAction::ToggleLaunchAtLogin},
    {labels::SILENT_LAUNCH_ID, TrayMenuAction::ToggleSilentLaunch},
    {labels::CLOSE_TO_TRAY_ID, TrayMenuAction::ToggleCloseToTray},
    {labels::QUIT_ID, TrayMenuAction::Quit},
}};

}  // namespace

std::optional<TrayMenuAction> action_from_menu_id(std::string_view id) noexcept {
  for (const auto& [item_id, action] : ACTIONS) {
    if (item_id == id) {
      return action;
    }
  }
  return std::nullopt;
}

}  // namespace tray::actions
