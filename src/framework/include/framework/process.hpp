// Facts about the running process that the framework needs: its executable, its arguments, and
// the installation's resource directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace framework {

// The running executable (/proc/self/exe resolved).
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable();
// The process's command-line arguments, without the program name.
[[nodiscard]] std::vector<std::string> current_arguments();
// "resources" beside the folder that holds `executable`: "<prefix>/bin/app" gives
// "<prefix>/resources", so that an installed tree can be moved as a whole.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir_for(
    const std::filesystem::path& executable);

}  // namespace framework
