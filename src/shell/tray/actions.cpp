#include "tray/actions.hpp"

#include "tray/labels.hpp"

namespace tray::actions {

std::optional<TrayMenuAction> action_from_menu_id(std::string_view id) noexcept {
  if (id == labels::TOGGLE_WINDOW_ID) {
    return TrayMenuAction::ToggleWindow;
  }
  if (id == labels::RELOAD_WINDOW_ID) {
    return TrayMenuAction::ReloadWindow;
  }
  if (id == labels::RESTART_BACKEND_ID) {
    return TrayMenuAction::RestartBackend;
  }
  if (id == labels::LAUNCH_AT_LOGIN_ID) {
    return TrayMenuAction::ToggleLaunchAtLogin;
  }
  if (id == labels::SILENT_LAUNCH_ID) {
    return TrayMenuAction::ToggleSilentLaunch;
  }
  if (id == labels::CLOSE_TO_TRAY_ID) {
    return TrayMenuAction::ToggleCloseToTray;
  }
  if (id == labels::QUIT_ID) {
    return TrayMenuAction::Quit;
  }
  return std::nullopt;
}

}  // namespace tray::actions
