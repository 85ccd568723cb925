#pragma once
// The WebUI folder of a selected packaged bundle, with the "data/dist" fallback reported.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/launch_plan.hpp"

namespace packaged_webui {

// The bundle's WebUI folder when its "index.html" is a regular file; else the "data/dist"
// fallback when there is one; else the localised "Packaged WebUI is unavailable" message.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_packaged_webui_dir(
    const std::filesystem::path& bundle_webui_dir, const std::optional<std::filesystem::path>& root,
    std::string_view default_locale, const launch_plan::Logger& log);

}  // namespace packaged_webui
