#pragma once
// Where the shell finds the packaged bundle in the installation's resources, and the backend's
// source tree when a custom command runs it from a checkout.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/launch_plan.hpp"

namespace runtime_paths {

// The resource named `name` at a bundle location, through the application's resource resolver.
// Failure: "failed to resolve {} resource {}: {}" (label, name, the resolver's text).
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_packaged_resource_path(
    const launch_plan::AppResources& app, launch_plan::PackagedResourceLocation location,
    std::string_view name);

// Two levels above the folder that held the shell's sources when it was built; canonical when
// that folder exists on this machine.
[[nodiscard]] std::filesystem::path workspace_root_dir();

// True when the folder holds a regular file "main.py" and a directory "velmora".
[[nodiscard]] bool is_velmora_source_dir(const std::filesystem::path& folder);

// VELMORA_SOURCE_DIR when it names a source folder, else the first source folder among the
// workspace root's "vendor/Velmora", "Velmora" and the workspace root itself.
[[nodiscard]] std::optional<std::filesystem::path> detect_velmora_source_root();

}  // namespace runtime_paths
