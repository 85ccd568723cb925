#include "framework/gtk/web_extension_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "framework/gtk/page_channel_names.hpp"
#include "support/fd.hpp"
#include "support/file_trust.hpp"
#include "support/text.hpp"

namespace framework::gtk {

namespace {

struct ClosesDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// Why a folder was not taken; `missing` when there is nothing at its place at all.
struct Refusal {
    bool missing = false;
    std::string text;
};

// Takes the folder only if it holds the module alone and nobody else can change either. The
// folder is opened once and everything is judged through that descriptor, so a link put in its
// place meanwhile is not followed.
std::expected<void, Refusal> judge(const std::filesystem::path& dir) {
    const std::string folder_text = fmt::format("the page channel module folder {}", dir.string());
    const std::string module_text = fmt::format("the page channel module {}", (dir / WEB_EXTENSION_MODULE).string());
    const std::string not_found =
        fmt::format("the page channel module {} was not found in {}", WEB_EXTENSION_MODULE, dir.string());
    const auto refuse = [](std::string text) { return std::unexpected(Refusal{false, std::move(text)}); };

    support::fd::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!folder) {
        const int error = errno;
        struct stat entry {};
        if (error == ENOENT) {
            return std::unexpected(Refusal{true, not_found});
        }
        if (::lstat(dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            return refuse(folder_text + " is a symbolic link");
        }
        if (error == ENOTDIR) {
            return refuse(folder_text + " is not a folder");
        }
        return refuse(fmt::format("{} cannot be read: {}", folder_text, support::text::os_error_text(error)));
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        return refuse(fmt::format("{} cannot be read: {}", folder_text, support::text::os_error_text(errno)));
    }
    if (auto problem = support::file_trust::foreign_hands(status)) {
        return refuse(folder_text + " " + *problem);
    }

    // The listing reads its own descriptor of the same folder (fdopendir takes it over).
    const int listing_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, ClosesDir> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        const int error = errno;
        if (listing_fd >= 0) {
            ::close(listing_fd);
        }
        return refuse(fmt::format("{} cannot be read: {}", folder_text, support::text::os_error_text(error)));
    }
    bool module_seen = false;
    for (errno = 0; const dirent* entry = ::readdir(listing.get()); errno = 0) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (name != WEB_EXTENSION_MODULE) {
            // The first stranger is enough: a folder of a million files is not listed to its end.
            return refuse(fmt::format("{} holds {} beside the module (WebKit would load every module there)",
                                      folder_text, support::text::debug_quoted(name)));
        }
        module_seen = true;
    }
    if (errno != 0) {
        return refuse(fmt::format("{} cannot be read: {}", folder_text, support::text::os_error_text(errno)));
    }
    if (!module_seen) {
        return refuse(not_found);
    }

    struct stat module {};
    if (::fstatat(folder.get(), WEB_EXTENSION_MODULE.data(), &module, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(errno == ENOENT ? not_found : fmt::format("{} cannot be read: {}", module_text, support::text::os_error_text(errno)));
    }
    if (S_ISLNK(module.st_mode)) {
        return refuse(module_text + " is a symbolic link");
    }
    if (!S_ISREG(module.st_mode)) {
        return refuse(module_text + " is not a regular file");
    }
    if (auto problem = support::file_trust::foreign_hands(module)) {
        return refuse(module_text + " " + *problem);
    }
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string>
find_web_extension_dir(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
                       const std::optional<std::filesystem::path>& build_dir) {
    const auto beside = executable.parent_path() / WEB_EXTENSION_DIR;
    auto judged = judge(beside);
    if (judged) {
        return beside;
    }
    // Only a program of the build with nothing at all beside it looks in the build's folder: a
    // folder beside it that was refused stays refused.
    if (judged.error().missing && build_tree && build_dir && support::file_trust::inside(executable, *build_tree)) {
        auto built = judge(*build_dir);
        if (built) {
            return *build_dir;
        }
        return std::unexpected(std::move(built.error().text));
    }
    return std::unexpected(std::move(judged.error().text));
}

} // namespace framework::gtk
