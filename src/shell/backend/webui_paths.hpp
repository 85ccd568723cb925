#pragma once
// The "data/dist" fallback folder of the WebUI, used when a packaged bundle lost its index.

#include <filesystem>
#include <optional>
#include <string>

namespace webui_paths {

// root / "data" / "dist" when a data root is given, else fallback_root / "data" / "dist".
[[nodiscard]] std::optional<std::filesystem::path> packaged_fallback_webui_probe_dir(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root);

// The probe folder when it holds a regular "index.html".
[[nodiscard]] std::optional<std::filesystem::path> packaged_fallback_webui_dir(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root);

// The probe folder's "index.html" as text, or "<unresolved>".
[[nodiscard]] std::string packaged_fallback_webui_index_display(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root);

}  // namespace webui_paths
