#include "framework/gtk/web_extension_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "framework/gtk/page_channel_names.hpp"

namespace framework::gtk {

namespace {

bool trusted_module_dir(const std::filesystem::path& dir) {
    struct stat folder {};
    struct stat module {};
    if (::lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        ::lstat((dir / WEB_EXTENSION_MODULE).c_str(), &module) != 0 || !S_ISREG(module.st_mode)) {
        return false;
    }
    const uid_t me = ::geteuid();
    return std::ranges::all_of(std::array{folder, module}, [me](const struct stat& entry) {
        return (entry.st_uid == me || entry.st_uid == 0) && (entry.st_mode & S_IWOTH) == 0;
    });
}

// Whether `path` lies inside `folder` (both as the file system resolves them).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const auto resolved_folder = std::filesystem::weakly_canonical(folder, error);
    if (error || resolved_folder.empty()) {
        return false;
    }
    const auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) {
        return false;
    }
    const auto [end, at] = std::ranges::mismatch(resolved_folder, resolved);
    return end == resolved_folder.end() && at != resolved.end();
}

} // namespace

std::expected<std::filesystem::path, std::string>
find_web_extension_dir(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
                       const std::optional<std::filesystem::path>& build_dir) {
    const auto beside = executable.parent_path() / WEB_EXTENSION_DIR;
    if (trusted_module_dir(beside)) {
        return beside;
    }
    if (build_tree && build_dir && inside(executable, *build_tree) && trusted_module_dir(*build_dir)) {
        return *build_dir;
    }
    return std::unexpected(
        fmt::format("the page channel module {} was not found in {}", WEB_EXTENSION_MODULE, beside.string()));
}

} // namespace framework::gtk
