#pragma once
// The status-bar icon's picture: a chat bubble with three dots cut out, drawn in one colour with
// anti-aliased edges on a transparent background, 512 x 512 RGBA, meant as a template image.

#include <future>

#include "framework/config.hpp"

namespace tray::icon {

inline constexpr std::uint32_t TRAY_ICON_SIZE = 512;

// Drawn from its compiled-in geometry on every call (about 260,000 pixels).
[[nodiscard]] framework::Icon tray_icon_image();

// The picture drawn on a thread of its own from the moment this is made, so that the drawing
// (several milliseconds) overlaps with the rest of start-up, opening the display above all,
// instead of holding up the main thread while the startup page loads. The application keeps one
// as managed state; the tray's setup takes the picture from it.
class PendingImage {
public:
  PendingImage();
  // The drawn picture, waiting for the drawing when it is not finished; a second call draws
  // another one here.
  [[nodiscard]] framework::Icon take();

private:
  std::future<framework::Icon> m_image;
};

}  // namespace tray::icon
