#pragma once
// The embedded startup page ("/index.html", "/startup-copy.js", "/velmora-logo.png") and the
// logo's pixels, which are also the default window icon.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "framework/assets.hpp"
#include "framework/config.hpp"

namespace startup_page {

inline constexpr std::string_view INDEX_KEY = "/index.html";
inline constexpr std::string_view COPY_SCRIPT_KEY = "/startup-copy.js";
inline constexpr std::string_view LOGO_KEY = "/velmora-logo.png";

// The page's files compiled into the program, Brotli-compressed.
[[nodiscard]] std::shared_ptr<const framework::AssetProvider> embedded_assets();

// Decodes a non-interlaced 8-bit RGBA PNG (the form of the logo) into raw pixels.
[[nodiscard]] std::expected<framework::Icon, std::string> decode_png_rgba(
    std::span<const std::uint8_t> png);

// The logo from `assets` as raw pixels; the failure when it is missing or cannot be decoded (the
// compiled-in picture always decodes).
[[nodiscard]] std::expected<framework::Icon, std::string> logo_icon(
    const framework::AssetProvider& assets);

}  // namespace startup_page
