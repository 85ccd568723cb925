/*
 * Draws the tray picture by evaluating a signed distance field at each pixel centre and turning
 * the distance into alpha over one fixed colour. PendingImage starts this drawing on another
 * thread when it is constructed and hands the result over in take, or draws on the caller's thread
 * when no thread could be started.
 */
#include "tray/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

namespace tray::icon {
namespace {

// Every pixel gets the same colour, so the shape is carried by the alpha channel alone.
constexpr std::uint8_t RED = 47;
constexpr std::uint8_t GREEN = 134;
constexpr std::uint8_t BLUE = 189;

struct Point {
  double x;
  double y;
};

// Signed distance to a rounded rectangle (negative inside).
double rounded_box(Point p, Point min, Point max, double radius) {
  // The box is shrunk by the radius, and the radius is subtracted from the distance at the end,
  // which rounds the corners. For (43,50)–(465,380) with radius 84, the centre is (254,215) and
  // the inner half-extents are 127 and 81.
  const double cx = (min.x + max.x) / 2;
  const double cy = (min.y + max.y) / 2;
  const double hx = (max.x - min.x) / 2 - radius;
  const double hy = (max.y - min.y) / 2 - radius;
  const double qx = std::abs(p.x - cx) - hx;
  const double qy = std::abs(p.y - cy) - hy;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Signed distance to a triangle (negative inside), for either winding.
double triangle(Point p, Point a, Point b, Point c) {
  const std::array<Point, 3> v{a, b, c};
  double distance = 1e9;
  double sign = 1.0;
  // Visits the edges (2,0), (0,1) and (1,2), keeping the smallest squared distance to a segment.
  // The three conditions flip the sign for each edge that crosses the point's row on the matching
  // side, so an odd count makes the result negative inside for either winding.
  for (std::size_t i = 0, j = 2; i < 3; j = i++) {
    const Point e{v[j].x - v[i].x, v[j].y - v[i].y};
    const Point w{p.x - v[i].x, p.y - v[i].y};
    const double t = std::clamp((w.x * e.x + w.y * e.y) / (e.x * e.x + e.y * e.y), 0.0, 1.0);
    const Point b2{w.x - e.x * t, w.y - e.y * t};
    distance = std::min(distance, b2.x * b2.x + b2.y * b2.y);
    const bool c1 = p.y >= v[i].y;
    const bool c2 = p.y < v[j].y;
    const bool c3 = e.x * w.y > e.y * w.x;
    if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) {
      sign = -sign;
    }
  }
  return sign * std::sqrt(distance);
}

double circle(Point p, Point centre, double radius) {
  return std::hypot(p.x - centre.x, p.y - centre.y) - radius;
}

// The figure: a bubble from (43, 50) to (465, 380) with a tail down to (120, 448), minus three dots.
double figure(Point p) {
  const double bubble = std::min(rounded_box(p, {43, 50}, {465, 380}, 84),
                                 triangle(p, {118, 330}, {246, 352}, {120, 448}));
  double dots = 1e9;
  for (const double x : {154.0, 254.0, 354.0}) {
    dots = std::min(dots, circle(p, {x, 215}, 34));
  }
  // Taking the maximum with the negated dot distance subtracts the dots: points inside a dot get a
  // positive distance, leaving holes along the bubble's centre row y = 215.
  return std::max(bubble, -dots);
}

}  // namespace

framework::Icon tray_icon_image() {
  framework::Icon image;
  image.width = TRAY_ICON_SIZE;
  image.height = TRAY_ICON_SIZE;
  image.rgba.resize(static_cast<std::size_t>(TRAY_ICON_SIZE) * TRAY_ICON_SIZE * 4);
  for (std::uint32_t y = 0; y < TRAY_ICON_SIZE; ++y) {
    for (std::uint32_t x = 0; x < TRAY_ICON_SIZE; ++x) {
      // Coverage of the pixel from the distance at its centre: a one-pixel soft edge.
      const double distance = figure({x + 0.5, y + 0.5});
      // A distance of -0.5 or less is fully opaque, and 0.5 or more is transparent. A distance of
      // 0 gives coverage 0.5, and lround(127.5) makes the alpha 128.
      const double coverage = std::clamp(0.5 - distance, 0.0, 1.0);
      auto* pixel = &image.rgba[(static_cast<std::size_t>(y) * TRAY_ICON_SIZE + x) * 4];
      pixel[0] = RED;
      pixel[1] = GREEN;
      pixel[2] = BLUE;
      pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return image;
}

PendingImage::PendingImage() {
  try {
    // std::async with launch::async throws system_error when no thread can be started, which
    // leaves m_image invalid.
    m_image = std::async(std::launch::async, tray_icon_image);
  } catch (const std::system_error&) {
    // No thread to be had: take() draws the picture itself.
  }
}

framework::Icon PendingImage::take() {
  // The future is invalid when construction failed or after an earlier get(), which is why a
  // second take draws again.
  if (!m_image.valid()) {
    return tray_icon_image();
  }
  return m_image.get();
}

}  // namespace tray::icon
