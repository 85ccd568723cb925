#pragma once
// The status-bar menu's actions and the item ids that select them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tray::actions {

enum class TrayMenuAction : std::uint8_t {
  ToggleWindow,
  ReloadWindow,
  RestartBackend,
  ToggleLaunchAtLogin,
  ToggleSilentLaunch,
  ToggleCloseToTray,
  Quit,
};

// Exact, case-sensitive comparison of the whole id; nullopt for any other id.
[[nodiscard]] std::optional<TrayMenuAction> action_from_menu_id(std::string_view id) noexcept;

}  // namespace tray::actions
