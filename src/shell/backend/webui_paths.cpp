/*
 * Derives the WebUI fallback folder from a data root, preferring the first root, and either checks
 * it for an index or renders the index path for display.
 */
#include "backend/webui_paths.hpp"

#include <system_error>

#include "support/text.hpp"

namespace webui_paths {

namespace fs = std::filesystem;

std::optional<fs::path> packaged_fallback_webui_probe_dir(const std::optional<fs::path>& root,
                                                          const std::optional<fs::path>& fallback_root) {
  // A given root is used even when its folder has no index; fallback_root is then never tried.
  if (root) {
    return *root / "data" / "dist";
  }
  if (fallback_root) {
    return *fallback_root / "data" / "dist";
  }
  return std::nullopt;
}

std::optional<fs::path> packaged_fallback_webui_dir(const std::optional<fs::path>& root,
                                                    const std::optional<fs::path>& fallback_root) {
  auto probe = packaged_fallback_webui_probe_dir(root, fallback_root);
  std::error_code ec;
  // A check that reports an error counts as no index.
  if (probe && fs::is_regular_file(*probe / "index.html", ec)) {
    return probe;
  }
  return std::nullopt;
}

std::string packaged_fallback_webui_index_display(const std::optional<fs::path>& root,
                                                  const std::optional<fs::path>& fallback_root) {
  auto probe = packaged_fallback_webui_probe_dir(root, fallback_root);
  if (!probe) {
    return "<unresolved>";
  }
  // The lossy conversion keeps a path that is not valid UTF-8 displayable.
  return support::text::from_utf8_lossy((*probe / "index.html").native());
}

}  // namespace webui_paths
