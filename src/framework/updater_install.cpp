#include "framework/updater_install.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace framework::updater {
namespace fs = std::filesystem;
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t end = path.find('/');
        std::string_view part = path.substr(0, end);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    return parts;
}

// Removes a tree even when the package made some of its folders read-only.
void remove_tree(const fs::path& root) {
    std::error_code error;
    if (fs::remove_all(root, error) != static_cast<std::uintmax_t>(-1) && !error) {
        return;
    }
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root, error);
}

// Follows `target` from the folder `dir` the way the kernel would, one component at a time and
// through every link met on the way, and fails as soon as the walk would leave `root`. A link that
// leaves and comes back (through the installation's own name, say) would change its meaning when
// the folder is renamed, so it is refused as well.
std::expected<fs::path, std::string> resolve_inside(const fs::path& root, fs::path dir, std::string_view target,
                                                    int depth) {
    if (depth > 40) {
        return std::unexpected("too many levels of links");
    }
    if (target.starts_with('/')) {
        return std::unexpected("an absolute link");
    }
    for (std::string_view part : components(target)) {
        if (part == "..") {
            if (dir == root) {
                return std::unexpected("it leads out of the package");
            }
            dir = dir.parent_path();
            continue;
        }
        fs::path next = dir / part;
        struct stat status {};
        if (::lstat(next.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            std::error_code error;
            fs::path link = fs::read_symlink(next, error);
            if (error) {
                return std::unexpected(error.message());
            }
            auto resolved = resolve_inside(root, dir, link.native(), depth + 1);
            if (!resolved) {
                return resolved;
            }
            dir = std::move(*resolved);
        } else {
            dir = std::move(next);
        }
    }
    return dir;
}

std::expected<void, std::string> check_tree(const fs::path& folder) {
    std::error_code error;
    fs::path root = fs::canonical(folder, error);
    if (error) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", folder.string(), error.message()));
    }
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        fs::file_status status = it->symlink_status(error);
        if (error) {
            break;
        }
        std::string relative = it->path().lexically_relative(root).generic_string();
        if (fs::is_symlink(status)) {
            if (auto resolved = resolve_inside(root, it->path().parent_path(), it->path().filename().native(), 0);
                !resolved) {
                return std::unexpected(fmt::format("the link {} leads out of the package ({})", relative,
                                                   resolved.error()));
            }
        } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            return std::unexpected(fmt::format("the entry {} is not a file, a folder or a link", relative));
        }
    }
    if (error) {
        return std::unexpected(fmt::format("cannot walk the unpacked package: {}", error.message()));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> exchange_by_renames(const fs::path& a, const fs::path& b, const fs::path& spare_parent) {
    std::string spare_template = (spare_parent / ".swap-XXXXXX").string();
    if (::mkdtemp(spare_template.data()) == nullptr) {
        return std::unexpected(fmt::format("cannot create a folder in {}: {}", spare_parent.string(), std::strerror(errno)));
    }
    const fs::path spare = spare_template;
    auto failed = [&](int error) {
        return std::unexpected(fmt::format("cannot swap {} and {}: {}", a.string(), b.string(), std::strerror(error)));
    };
    if (std::rename(b.c_str(), spare.c_str()) != 0) {
        const int error = errno;
        ::rmdir(spare.c_str());
        return failed(error);
    }
    // From here on a failed step puts back what the earlier ones moved, so that both paths keep
    // what they held.
    if (std::rename(a.c_str(), b.c_str()) != 0) {
        const int error = errno;
        (void)std::rename(spare.c_str(), b.c_str());
        return failed(error);
    }
    if (std::rename(spare.c_str(), a.c_str()) != 0) {
        const int error = errno;
        if (std::rename(b.c_str(), a.c_str()) == 0) {
            (void)std::rename(spare.c_str(), b.c_str());
        }
        return failed(error);
    }
    return {};
}

namespace {

// The package replaces the whole installation folder, so that folder must hold nothing but what
// an application folder holds: a program run from a build tree or from a shared prefix such as
// /usr would otherwise have the update move away, and then delete, everything around it.
std::expected<void, std::string> foreign_entry(const fs::path& installation) {
    constexpr std::array<std::string_view, 3> APPLICATION_ENTRIES = {"bin", "resources", "share"};
    std::error_code error;
    for (auto it = fs::directory_iterator(installation, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (std::find(APPLICATION_ENTRIES.begin(), APPLICATION_ENTRIES.end(), name) == APPLICATION_ENTRIES.end()) {
            return std::unexpected(fmt::format(
                "the installation folder {} holds {}, which is not part of an application folder",
                installation.string(), name));
        }
    }
    if (error) {
        return std::unexpected(fmt::format("cannot list the installation folder {}: {}", installation.string(),
                                           error.message()));
    }
    return {};
}

// Swaps two paths in one step; where the file system cannot, by three renames through a spare
// name (a moment without `a` that only a crash would make visible).
std::expected<void, std::string> exchange(const fs::path& a, const fs::path& b, const fs::path& spare_parent) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return std::unexpected(fmt::format("cannot swap {} and {}: {}", a.string(), b.string(), std::strerror(errno)));
    }
    return exchange_by_renames(a, b, spare_parent);
}

}  // namespace

std::expected<std::string, std::string> normalize_entry_path(std::string_view name) {
    if (name.empty()) {
        return std::unexpected("the package has an entry without a name");
    }
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected("the package has an entry whose name holds a NUL byte");
    }
    if (name.size() > MAX_ENTRY_PATH_BYTES) {
        return std::unexpected(fmt::format("the package has an entry whose name is longer than {} bytes",
                                           MAX_ENTRY_PATH_BYTES));
    }
    if (name.front() == '/') {
        return std::unexpected(fmt::format("the package entry {} has an absolute path", name));
    }
    std::string path;
    for (std::string_view part : components(name)) {
        if (part == "..") {
            return std::unexpected(fmt::format("the package entry {} climbs out of the package", name));
        }
        if (!path.empty()) {
            path += '/';
        }
        path += part;
    }
    return path;
}

std::expected<void, std::string> check_link_target(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("the package link {} has no usable target", link_path));
    }
    if (target.front() == '/') {
        return std::unexpected(fmt::format("the package link {} points to the absolute path {}", link_path, target));
    }
    auto link_parts = components(link_path);
    std::size_t depth = link_parts.empty() ? 0 : link_parts.size() - 1;
    for (std::string_view part : components(target)) {
        if (part == "..") {
            if (depth == 0) {
                return std::unexpected(fmt::format("the package link {} points out of the package", link_path));
            }
            --depth;
        } else {
            ++depth;
        }
    }
    return {};
}

std::expected<void, std::string> extract_package(std::span<const std::uint8_t> package, const fs::path& folder) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return std::unexpected("the package reader cannot start");
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return std::unexpected("the package cannot be read: " + archive_text(reader.get()));
    }

    std::size_t entries = 0;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return std::unexpected("the package cannot be read: " + archive_text(reader.get()));
        }
        if (++entries > MAX_ENTRIES) {
            return std::unexpected(fmt::format("the package has more than {} entries", MAX_ENTRIES));
        }
        const char* raw_name = archive_entry_pathname(entry);
        auto path = normalize_entry_path(raw_name != nullptr ? raw_name : "");
        if (!path) {
            return std::unexpected(path.error());
        }
        const char* hardlink = archive_entry_hardlink(entry);
        mode_t type = archive_entry_filetype(entry);
        if (hardlink != nullptr) {
            auto target = normalize_entry_path(hardlink);
            if (!target) {
                return std::unexpected(fmt::format("the package hard link {}: {}", *path, target.error()));
            }
            archive_entry_set_hardlink(entry, (folder / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (auto checked = check_link_target(*path, target != nullptr ? target : ""); !checked) {
                return std::unexpected(checked.error());
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("the package entry {} is a device, FIFO or socket", *path));
        }
        if (path->empty()) {
            if (type != AE_IFDIR || hardlink != nullptr) {
                return std::unexpected("the package has an entry that replaces the package folder");
            }
            continue;
        }
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            unpacked += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (unpacked > MAX_UNPACKED_BYTES) {
                return std::unexpected(fmt::format("the package unpacks to more than {} bytes", MAX_UNPACKED_BYTES));
            }
        }
        archive_entry_set_pathname(entry, (folder / *path).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                               archive_text(writer.get())));
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
                    return std::unexpected("the package cannot be read: " + archive_text(reader.get()));
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                                       archive_text(writer.get())));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                               archive_text(writer.get())));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected("the package cannot be written: " + archive_text(writer.get()));
    }
    if (entries == 0) {
        return std::unexpected("the package is empty");
    }
    return check_tree(folder);
}

// --- InstalledUpdate --------------------------------------------------------------------------

InstalledUpdate::InstalledUpdate(fs::path installation, fs::path previous, std::function<void(bool)> on_end)
    : m_installation(std::move(installation)), m_previous(std::move(previous)), m_on_end(std::move(on_end)) {}

InstalledUpdate::InstalledUpdate(InstalledUpdate&& other) noexcept
    : m_installation(std::move(other.m_installation)),
      m_previous(std::move(other.m_previous)),
      m_on_end(std::move(other.m_on_end)),
      m_done(other.m_done) {
    other.m_done = true;
}

InstalledUpdate::~InstalledUpdate() {
    if (!m_done) {
        (void)rollback();
    }
}

void InstalledUpdate::finish(bool committed) {
    m_done = true;
    if (m_on_end) {
        m_on_end(committed);
    }
}

void InstalledUpdate::commit() {
    if (m_done) {
        return;
    }
    remove_tree(m_previous);
    finish(true);
}

std::expected<void, std::string> InstalledUpdate::rollback() {
    if (m_done) {
        return std::unexpected("the update was already committed or rolled back");
    }
    auto swapped = exchange(m_previous, m_installation, m_installation.parent_path());
    if (swapped) {
        // m_previous now holds the new installation.
        remove_tree(m_previous);
    }
    finish(false);
    return swapped;
}

// --- install ----------------------------------------------------------------------------------

std::expected<InstalledUpdate, std::string> install_package(std::span<const std::uint8_t> package,
                                                            const fs::path& installation,
                                                            const fs::path& executable_relative,
                                                            std::function<void(bool)> on_end) {
    auto fail = [&](std::string message) -> std::expected<InstalledUpdate, std::string> {
        if (on_end) {
            on_end(false);
        }
        return std::unexpected(std::move(message));
    };
    struct stat root_status {};
    if (installation.empty() || !installation.has_parent_path() || installation == installation.root_path() ||
        ::lstat(installation.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) {
        return fail(fmt::format("the installation folder {} is not a folder", installation.string()));
    }
    if (auto foreign = foreign_entry(installation); !foreign) {
        return fail(foreign.error());
    }
    fs::path parent = installation.parent_path();
    std::string staging_template = (parent / fmt::format(".{}.update-XXXXXX", installation.filename().string())).string();
    if (::mkdtemp(staging_template.data()) == nullptr) {
        return fail(fmt::format("cannot create a staging folder beside {}: {}", installation.string(),
                                std::strerror(errno)));
    }
    fs::path staging = staging_template;
    auto discard = [&](std::string message) {
        remove_tree(staging);
        return fail(std::move(message));
    };
    if (auto extracted = extract_package(package, staging); !extracted) {
        return discard(extracted.error());
    }
    fs::path executable = staging / executable_relative;
    struct stat exe_status {};
    if (::lstat(executable.c_str(), &exe_status) != 0 || !S_ISREG(exe_status.st_mode) ||
        (exe_status.st_mode & S_IXUSR) == 0) {
        return discard(fmt::format("the package holds no executable {}", executable_relative.generic_string()));
    }
    if (::chmod(staging.c_str(), root_status.st_mode & 07777) != 0) {
        return discard(fmt::format("cannot set the permissions of {}: {}", staging.string(), std::strerror(errno)));
    }
    if (auto swapped = exchange(staging, installation, parent); !swapped) {
        return discard(swapped.error());
    }
    return InstalledUpdate(installation, staging, std::move(on_end));
}

}  // namespace framework::updater
