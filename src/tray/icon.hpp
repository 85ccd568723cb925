#pragma once
// The status-bar icon's picture: a chat bubble with three dots cut out, drawn in one colour with
// anti-aliased edges on a transparent background, 512 x 512 RGBA, meant as a template image.

#include "framework/config.hpp"

namespace tray::icon {

inline constexpr std::uint32_t TRAY_ICON_SIZE = 512;

// Drawn from its compiled-in geometry on every call (about 260,000 pixels).
[[nodiscard]] framework::Icon tray_icon_image();

}  // namespace tray::icon
