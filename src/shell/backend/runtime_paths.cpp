/*
 * Finds files on disk for the shell: packaged resources through the application's resolver, and a
 * backend source folder from VELMORA_SOURCE_DIR or from folders near the build-time workspace
 * root. A folder counts as a source folder by is_velmora_source_dir alone. Canonical paths are
 * preferred, and the path as given is kept when canonicalisation fails.
 */
#include "backend/runtime_paths.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "support/text.hpp"

namespace runtime_paths {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_packaged_resource_path(
    const launch_plan::AppResources& app, launch_plan::PackagedResourceLocation location,
    std::string_view name) {
  // For example, name "x" maps to "x" at the Direct location and to "_up_/resources/x" at any
  // other.
  fs::path relative = location == launch_plan::PackagedResourceLocation::Direct
                          ? fs::path(name)
                          : fs::path("_up_") / "resources" / fs::path(name);
  if (!app.resolve_resource) {
    return std::unexpected(fmt::format("failed to resolve {} resource {}: {}",
                                       launch_plan::location_label(location), name,
                                       "no resource resolver"));
  }
  auto resolved = app.resolve_resource(relative);
  if (!resolved) {
    return std::unexpected(fmt::format("failed to resolve {} resource {}: {}",
                                       launch_plan::location_label(location), name,
                                       resolved.error()));
  }
  return std::move(*resolved);
}

fs::path workspace_root_dir() {
  // The workspace is two levels above the shell's source folder.
  const fs::path joined = fs::path(VELMORA_SHELL_SOURCE_DIR) / ".." / "..";
  std::error_code ec;
  // Canonicalisation fails when the folder does not exist on this machine, and the joined path
  // then keeps its ".." parts.
  auto canonical = fs::canonical(joined, ec);
  return ec ? joined : canonical;
}

bool is_velmora_source_dir(const fs::path& folder) {
  std::error_code ec;
  // An error in either check counts as false, and the directory check runs only when main.py is
  // found.
  const bool has_main = fs::is_regular_file(folder / "main.py", ec);
  return has_main && fs::is_directory(folder / "velmora", ec);
}

namespace {

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

std::optional<fs::path> detect_velmora_source_root() {
  // An unset or non-UTF-8 variable, or one naming a folder that is not a source folder, falls
  // through to the workspace candidates.
  if (const char* value = std::getenv("VELMORA_SOURCE_DIR");
      value != nullptr && support::text::is_valid_utf8(value)) {
    const fs::path folder(support::text::trim(value));
    // A blank value is tested against the current directory and yields the empty path.
    if (is_velmora_source_dir(folder.empty() ? fs::path(".") : folder)) {
      return folder.empty() ? folder : canonical_or_same(folder);
    }
  }
  const fs::path workspace = workspace_root_dir();
  // The first match wins, so a vendored copy is preferred over a sibling folder.
  for (const auto& candidate : {workspace / "vendor" / "Velmora", workspace / "Velmora", workspace}) {
    if (is_velmora_source_dir(candidate)) {
      return canonical_or_same(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace runtime_paths
