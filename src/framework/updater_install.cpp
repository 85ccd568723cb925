/*
 * Installs an update package from a tar.gz file that has already been downloaded.
 * extract_package_file unpacks it into a staging folder beside the installation. Each entry name,
 * link target, entry count and total size is checked first, and check_tree then re-checks the
 * unpacked tree. install_package takes the install lock and recovers any earlier interrupted
 * install. It then writes a journal record, stages and checks the package, and swaps it in with
 * swap_in. swap_in uses an atomic folder exchange or, where that is not available, swap_entries'
 * entry-by-entry swap. The result is an InstalledUpdate that holds the lock until commit or
 * rollback, and it rolls back on destruction if neither was called.
 */
#include "framework/updater_install.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/archive_library.hpp"

#include "support/fd.hpp"
#include "support/text.hpp"

namespace framework::updater {
namespace fs = std::filesystem;
namespace {

using archive_library::Functions;

// The deleters carry the free functions from the loaded archive_library table, because the library
// is reached only through that table.
struct ReadDeleter {
    decltype(&::archive_read_free) free;
    void operator()(archive* a) const { free(a); }
};
struct WriteDeleter {
    decltype(&::archive_write_free) free;
    void operator()(archive* a) const { free(a); }
};

// Falls back to "unknown error" when libarchive keeps no message for the handle.
std::string archive_text(const Functions& lib, archive* a) {
    const char* text = lib.archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// Why the unpacked files could not be written. libarchive says "Write failed" for every failed
// write; a full disk is named as such, so that the user knows what to free.
std::string write_failure(const Functions& lib, archive* a) {
    // ENOSPC and EDQUOT get their own wording. Every other errno falls back to libarchive's
    // message.
    switch (lib.archive_errno(a)) {
        case ENOSPC:
            return "the disk is full";
        case EDQUOT:
            return "the disk quota is used up";
        default:
            return archive_text(lib, a);
    }
}

// Splits on '/' and drops empty and "." parts but keeps "..". For example, "a//./b/" gives {"a",
// "b"}. The parts are views into `path`, so the caller's string must outlive them.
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

// Follows `target` from the folder `dir` the way the kernel would, one component at a time and
// through every link met on the way, and fails as soon as the walk would leave `root`. A link that
// leaves and comes back (through the installation's own name, say) would change its meaning when
// the folder is renamed, so it is refused as well.
std::expected<fs::path, std::string> resolve_inside(const fs::path& root, fs::path dir, std::string_view target,
                                                    int depth) {
    // The depth cap stops link cycles, such as a link pointing at itself, from recursing without
    // end.
    if (depth > 40) {
        return std::unexpected("too many levels of links");
    }
    if (target.starts_with('/')) {
        return std::unexpected("an absolute link");
    }
    for (std::string_view part : components(target)) {
        // `dir` is only ever built from `root` by appending parts and taking parents, so a plain
        // path comparison finds the package root.
        if (part == "..") {
            if (dir == root) {
                return std::unexpected("it leads out of the package");
            }
            dir = dir.parent_path();
            continue;
        }
        fs::path next = dir / part;
        struct stat status {};
        // A part that does not exist, or is not a link, is simply appended. A dangling link
        // therefore passes as long as its text stays inside.
        if (::lstat(next.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            std::error_code error;
            fs::path link = fs::read_symlink(next, error);
            if (error) {
                return std::unexpected(error.message());
            }
            // A link's target is resolved relative to the folder that holds the link, which is
            // `dir` at this point, not the folder where the walk began.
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

// `root` is canonical so that the comparisons in resolve_inside match the paths the iterator
// yields. The iterator does not follow links, and each link is checked by resolving its own name
// from its parent folder.
std::expected<void, std::string> check_tree(const fs::path& folder) {
    std::error_code error;
    fs::path root = fs::canonical(folder, error);
    if (error) {
        return std::unexpected(fmt::format("cannot resolve {}: {}", folder.string(), error.message()));
    }
    // A failed increment stops the loop. The error is then reported after the loop rather than
    // ending the walk silently.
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

// Passes only if every entry is named bin, resources or share, so an empty folder passes too. The
// iterator may list entries in any order, hence the sort-free minimum below.
std::expected<void, std::string> check_application_folder(const fs::path& installation) {
    constexpr std::array<std::string_view, 3> APPLICATION_ENTRIES = {"bin", "resources", "share"};
    std::vector<std::string> others;
    std::error_code error;
    for (auto it = fs::directory_iterator(installation, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (std::find(APPLICATION_ENTRIES.begin(), APPLICATION_ENTRIES.end(), name) == APPLICATION_ENTRIES.end()) {
            others.push_back(name);
        }
    }
    if (error) {
        return std::unexpected(fmt::format("cannot list the installation folder {}: {}", installation.string(),
                                           error.message()));
    }
    if (!others.empty()) {
        // The first in name order, so that the check and the install name the same one.
        return std::unexpected(
            fmt::format("the installation folder {} holds {}, which is not part of an application folder",
                        installation.string(), *std::min_element(others.begin(), others.end())));
    }
    return {};
}

namespace {

// Flushes the unpacked files to the disk before they go live, so that a power loss after the
// commit cannot leave a new installation with empty files.
void sync_tree(const fs::path& folder) {
    // syncfs flushes the whole file system that holds `folder`, not only that tree. A failure to
    // open or sync is ignored.
    support::fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)::syncfs(fd.get());
    }
}

bool is_folder(const fs::path& path) { return folder_id(path).has_value(); }

// Keeps a file (or link) of the program folder in the spare folder: a hard link, or a copy where
// the file system has none.
std::expected<void, std::string> preserve(const fs::path& from, const fs::path& to) {
    // A hard link keeps the file without copying its data. Only the listed errors, where linking
    // is not possible, fall back to a copy. Any other error, such as an existing target, is
    // returned.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        return {};
    }
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) {
        return std::unexpected(support::text::os_error_text(errno));
    }
    std::error_code error;
    // copy_symlinks copies a link as a link rather than copying the file it points to.
    fs::copy(from, to, fs::copy_options::copy_symlinks, error);
    if (error) {
        return std::unexpected(error.message());
    }
    return {};
}

// The swap where the file system cannot exchange two folders: the installation folder stays in
// place and its entries are swapped one by one, so that the program is at its path at every
// instant and any launch runs the recovery. The record first lists the previous entries. The files
// of the program folder are kept in the spare folder as hard links; then every other previous
// entry is moved to the spare folder and the staged one moved in; then each staged file of the
// program folder is renamed over the previous one (a single step each), the program last, and the
// previous files the new version does not hold are removed. A failed step is left to the caller,
// who undoes it all from the record.
std::expected<void, std::string> swap_entries(const fs::path& staging, const fs::path& installation,
                                              const fs::path& executable_relative, InstallJournal& journal,
                                              std::string_view journal_name, const InstallOptions& options) {
    auto step = [&](std::string_view name) {
        if (options.at_step) {
            options.at_step(fmt::format("swap: {}", name));
        }
    };
    auto failed = [&](const std::string& reason) {
        return std::unexpected(fmt::format("cannot swap {} and {}: {}", staging.string(), installation.string(), reason));
    };
    const std::string folder(PROGRAM_FOLDER);
    const fs::path program_folder = installation / folder;
    const fs::path spare = installation.parent_path() / journal.spare;
    // The executable must sit directly in the program folder, for example "<folder>/name". A path
    // nested one level deeper fails here before anything changes.
    if (executable_relative.parent_path() != folder || !is_folder(program_folder)) {
        return failed(fmt::format("the program is not in the folder {}", program_folder.string()));
    }
    auto entries = entry_names(installation);
    auto program_files = entry_names(program_folder);
    auto staged_entries = entry_names(staging);
    auto staged_program_files = entry_names(staging / folder);
    // All four listings must succeed before the record is written, so a listing error leaves
    // nothing to undo.
    for (const auto* listing : {&entries, &program_files, &staged_entries, &staged_program_files}) {
        if (!*listing) {
            return failed(listing->error());
        }
    }
    // The record is written before any entry moves, so a recovery knows which entries and program
    // files belonged to the previous version.
    journal.swap = InstallJournal::Swap::Entries;
    journal.previous_entries = *entries;
    journal.previous_program_folder = *program_files;
    if (auto written = write_journal(installation, journal, journal_name); !written) {
        return std::unexpected(written.error());
    }
    step("recorded");

    // mkdir fails if the spare folder already exists, so a leftover from another run is never
    // mixed in.
    if (::mkdir(spare.c_str(), 0700) != 0 || ::mkdir((spare / folder).c_str(), 0700) != 0) {
        return failed(support::text::os_error_text(errno));
    }
    // Only non-folders are kept here. Folders in the program folder are moved to the spare folder
    // later by `clear`.
    for (const std::string& name : *program_files) {
        if (!is_folder(program_folder / name)) {
            if (auto kept = preserve(program_folder / name, spare / folder / name); !kept) {
                return failed(kept.error());
            }
        }
    }
    sync_tree(spare);
    step(fmt::format("preserved {}", folder));

    auto move = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            return failed(support::text::os_error_text(errno));
        }
        return {};
    };
    // The union of both listings, sorted and without duplicates, so each name is handled once.
    // With entries {bin, share} and staged {bin, resources}, bin is skipped here, resources is
    // only moved in and share is only moved out.
    std::vector<std::string> names = *entries;
    names.insert(names.end(), staged_entries->begin(), staged_entries->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        if (name == folder) {
            continue;
        }
        // The previous entry leaves before the staged one arrives, so the rename never lands on an
        // existing entry.
        if (std::ranges::find(*entries, name) != entries->end()) {
            if (auto moved = move(installation / name, spare / name); !moved) {
                return moved;
            }
            step("moved out " + name);
        }
        if (std::ranges::find(*staged_entries, name) != staged_entries->end()) {
            if (auto moved = move(staging / name, installation / name); !moved) {
                return moved;
            }
            step("moved in " + name);
        }
    }

    // A folder on either side cannot be renamed over: the previous entry leaves first (a folder to
    // the spare folder; a file is kept there already).
    auto clear = [&](const std::string& name) -> std::expected<void, std::string> {
        const fs::path place = program_folder / name;
        if (is_folder(place)) {
            return move(place, spare / folder / name);
        }
        // ENOENT is tolerated, so clearing a name that is already gone succeeds.
        if (::unlink(place.c_str()) != 0 && errno != ENOENT) {
            return failed(support::text::os_error_text(errno));
        }
        return {};
    };
    // stable_partition moves the executable's name to the end and keeps the other names in order,
    // so the program is replaced last.
    std::vector<std::string> placing = *staged_program_files;
    std::stable_partition(placing.begin(), placing.end(),
                          [&](const std::string& name) { return name != executable_relative.filename(); });
    for (const std::string& name : placing) {
        const fs::path place = program_folder / name;
        struct stat status {};
        // A rename can replace a file with a file in one step, but not a folder, so a folder on
        // either side is cleared first. The previous file is already kept in the spare folder.
        if (::lstat(place.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || is_folder(staging / folder / name))) {
            if (auto cleared = clear(name); !cleared) {
                return cleared;
            }
        }
        if (auto moved = move(staging / folder / name, place); !moved) {
            return moved;
        }
        step(fmt::format("placed {}/{}", folder, name));
    }
    // Previous program files that the new version lacks are removed. Files were hard-linked or
    // copied to the spare folder, and folders are moved there, so a rollback can still restore
    // them.
    for (const std::string& name : *program_files) {
        if (std::ranges::find(*staged_program_files, name) == staged_program_files->end()) {
            if (auto cleared = clear(name); !cleared) {
                return cleared;
            }
            step(fmt::format("removed {}/{}", folder, name));
        }
    }
    return {};
}

// Swaps the staging folder with the installation in one step; where the file system cannot (or
// the options say so), entry by entry.
std::expected<void, std::string> swap_in(const fs::path& staging, const fs::path& installation,
                                         const fs::path& executable_relative, InstallJournal& journal,
                                         std::string_view journal_name, const InstallOptions& options) {
    // RENAME_EXCHANGE swaps both folders in one step. This path leaves journal.swap untouched, and
    // install_package relies on that to find the previous installation in the staging folder.
    if (options.atomic_exchange) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installation.c_str(), RENAME_EXCHANGE) == 0) {
            return {};
        }
        // Only the error codes that mean the exchange is unsupported fall back to the entry swap.
        // Any other failure is returned as it is.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            return std::unexpected(
                fmt::format("cannot swap {} and {}: {}", staging.string(), installation.string(), support::text::os_error_text(errno)));
        }
    }
    return swap_entries(staging, installation, executable_relative, journal, journal_name, options);
}

}  // namespace

// Rejects empty names, names with NUL bytes, overlong names, absolute paths and any ".." part,
// even one like "a/../b" that stays inside. The rest is rejoined from its components, so
// "./bin//app" becomes "bin/app" and "./" becomes the empty string for the package folder.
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

// A purely lexical check. `depth` starts at the number of folders above the link, and each ".."
// must find one. For the link "bin/x" (depth 1), "../y" passes but "../../y" fails at its second
// "..". Links met inside the target are checked later by check_tree.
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

std::expected<void, std::string> extract_package_file(int fd, const fs::path& folder) {
    // The package file was filled by appending, so its offset is at the end. Reading must start
    // again from byte 0.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(fmt::format("the package cannot be read: {}", support::text::os_error_text(errno)));
    }
    // BLOCK is the read size libarchive uses on the descriptor.
    constexpr std::size_t BLOCK = 256 * 1024;
    const auto loaded = archive_library::library();
    if (!loaded) {
        return std::unexpected("the package reader cannot start: " + loaded.error());
    }
    const Functions& lib = *loaded;
    std::unique_ptr<archive, ReadDeleter> reader(lib.archive_read_new(), ReadDeleter{lib.archive_read_free});
    std::unique_ptr<archive, WriteDeleter> writer(lib.archive_write_disk_new(), WriteDeleter{lib.archive_write_free});
    if (!reader || !writer) {
        return std::unexpected("the package reader cannot start");
    }
    // Only the gzip filter and the tar format are enabled for reading.
    lib.archive_read_support_filter_gzip(reader.get());
    lib.archive_read_support_format_tar(reader.get());
    // Modification times are restored, and libarchive refuses to write through links or along ".."
    // paths. Permissions are handled separately below.
    lib.archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (lib.archive_read_open_fd(reader.get(), fd, BLOCK) != ARCHIVE_OK) {
        return std::unexpected("the package cannot be read: " + archive_text(lib, reader.get()));
    }

    std::size_t entries = 0;
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int status = lib.archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // ARCHIVE_WARN is accepted, and any other status except EOF ends the extraction.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return std::unexpected("the package cannot be read: " + archive_text(lib, reader.get()));
        }
        // The count is checked before the entry is processed, so entry MAX_ENTRIES + 1 fails
        // without being written.
        if (++entries > MAX_ENTRIES) {
            return std::unexpected(fmt::format("the package has more than {} entries", MAX_ENTRIES));
        }
        const char* raw_name = lib.archive_entry_pathname(entry);
        auto path = normalize_entry_path(raw_name != nullptr ? raw_name : "");
        if (!path) {
            return std::unexpected(path.error());
        }
        const char* hardlink = lib.archive_entry_hardlink(entry);
        mode_t type = lib.archive_entry_filetype(entry);
        if (hardlink != nullptr) {
            auto target = normalize_entry_path(hardlink);
            if (!target) {
                return std::unexpected(fmt::format("the package hard link {}: {}", *path, target.error()));
            }
            // Hard link targets are normalized like names and then made absolute inside the
            // staging folder, so the link is created inside it.
            lib.archive_entry_set_hardlink(entry, (folder / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = lib.archive_entry_symlink(entry);
            if (auto checked = check_link_target(*path, target != nullptr ? target : ""); !checked) {
                return std::unexpected(checked.error());
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("the package entry {} is a device, FIFO or socket", *path));
        }
        // An empty normalized path means the package folder itself, such as "./". Only a plain
        // folder entry may have it, and that entry is skipped so the staging folder keeps its own
        // attributes.
        if (path->empty()) {
            if (type != AE_IFDIR || hardlink != nullptr) {
                return std::unexpected("the package has an entry that replaces the package folder");
            }
            continue;
        }
        // Only declared, positive sizes count toward the total, and the limit is checked after
        // each one.
        if (lib.archive_entry_size_is_set(entry) != 0 && lib.archive_entry_size(entry) > 0) {
            unpacked += static_cast<std::uint64_t>(lib.archive_entry_size(entry));
            if (unpacked > MAX_UNPACKED_BYTES) {
                return std::unexpected(fmt::format("the package unpacks to more than {} bytes", MAX_UNPACKED_BYTES));
            }
        }
        lib.archive_entry_set_pathname(entry, (folder / *path).c_str());
        // The mask drops setuid, setgid and sticky bits and keeps the read, write and execute
        // bits.
        lib.archive_entry_set_perm(entry, lib.archive_entry_perm(entry) & 0777);
        if (lib.archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                               write_failure(lib, writer.get())));
        }
        // Only regular files with a positive size have data blocks to copy.
        if (type == AE_IFREG && lib.archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                int read = lib.archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
                    return std::unexpected("the package cannot be read: " + archive_text(lib, reader.get()));
                }
                if (lib.archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                                       write_failure(lib, writer.get())));
                }
            }
        }
        if (lib.archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return std::unexpected(fmt::format("the package entry {} cannot be written: {}", *path,
                                               write_failure(lib, writer.get())));
        }
    }
    // Closing the writer can fail on metadata that libarchive writes only at close, so its status
    // is checked like any other write.
    if (lib.archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected("the package cannot be written: " + write_failure(lib, writer.get()));
    }
    // The count includes the package-folder entry, so an archive holding only "./" passes this
    // test.
    if (entries == 0) {
        return std::unexpected("the package is empty");
    }
    // The tree is checked again on disk, because links combined across entries can leave the
    // package in ways the per-entry checks do not see.
    return check_tree(folder);
}

// --- InstalledUpdate --------------------------------------------------------------------------

InstalledUpdate::InstalledUpdate(fs::path installation, fs::path previous, InstallJournal journal,
                                 std::string journal_name, InstallLock lock, std::function<void(bool)> on_end,
                                 InstallOptions options)
    : m_installation(std::move(installation)),
      m_previous(std::move(previous)),
      m_journal(std::move(journal)),
      m_journal_name(std::move(journal_name)),
      m_lock(std::move(lock)),
      m_on_end(std::move(on_end)),
      m_options(std::move(options)) {}

// The moved-from object is marked done, so its destructor does not roll back an update it no
// longer owns.
InstalledUpdate::InstalledUpdate(InstalledUpdate&& other) noexcept
    : m_installation(std::move(other.m_installation)),
      m_previous(std::move(other.m_previous)),
      m_journal(std::move(other.m_journal)),
      m_journal_name(std::move(other.m_journal_name)),
      m_lock(std::move(other.m_lock)),
      m_on_end(std::move(other.m_on_end)),
      m_options(std::move(other.m_options)),
      m_done(other.m_done) {
    other.m_done = true;
}

// An update that is neither committed nor rolled back is rolled back here, and any error is
// discarded.
InstalledUpdate::~InstalledUpdate() {
    if (!m_done) {
        (void)rollback();
    }
}

void InstalledUpdate::step(std::string_view name) const {
    if (m_options.at_step) {
        m_options.at_step(name);
    }
}

// The lock is released before on_end runs, so the callback can start another install.
void InstalledUpdate::finish(bool committed) {
    m_done = true;
    m_lock.reset();
    if (m_on_end) {
        m_on_end(committed);
    }
}

// Calling commit a second time, or after a rollback, does nothing.
void InstalledUpdate::commit() {
    if (m_done) {
        return;
    }
    step("committing");
    // A copy is marked Committed, so m_journal keeps its state for the cleanup steps below.
    InstallJournal committed = m_journal;
    committed.state = InstallJournal::State::Committed;
    // A record that cannot be rewritten still ends the same way: once the previous installation
    // is gone, a recovery keeps what is in place.
    (void)write_journal(m_installation, committed, m_journal_name);
    step("committed");
    // These folders hold the previous installation: staging after an exchange, spare after an
    // entry swap. Both are removed whichever swap was used.
    remove_tree(m_installation.parent_path() / m_journal.staging);
    remove_tree(m_installation.parent_path() / m_journal.spare);
    sync_folder(m_installation.parent_path());
    step("cleaned");
    (void)remove_journal(m_installation);
    finish(true);
}

std::expected<void, std::string> InstalledUpdate::rollback() {
    if (m_done) {
        return std::unexpected("the update was already committed or rolled back");
    }
    const fs::path parent = m_installation.parent_path();
    std::expected<void, std::string> undone;
    // An entry swap is undone from the record. An exchange is undone by exchanging the two folders
    // again.
    if (m_journal.swap == InstallJournal::Swap::Entries) {
        undone = undo_entry_swap(m_installation, m_journal, m_options.at_step, "rollback: ");
        sync_tree(m_installation);
    } else if (::renameat2(AT_FDCWD, m_previous.c_str(), AT_FDCWD, m_installation.c_str(), RENAME_EXCHANGE) != 0) {
        undone = std::unexpected(fmt::format("cannot swap {} and {}: {}", m_previous.string(), m_installation.string(),
                                             support::text::os_error_text(errno)));
    }
    // The folders and the record are removed only after a successful undo. finish(false) runs
    // either way.
    if (undone) {
        sync_folder(parent);
        step("rolled back");
        remove_tree(parent / m_journal.staging);
        remove_tree(parent / m_journal.spare);
        sync_folder(parent);
        (void)remove_journal(m_installation);
    }
    // A failed swap leaves the record: the next launch puts the previous installation back.
    finish(false);
    return undone;
}

// --- install ----------------------------------------------------------------------------------

std::expected<InstalledUpdate, std::string> install_package(const PackageFile& package,
                                                            const fs::path& installation,
                                                            const fs::path& executable_relative,
                                                            std::string_view journal_name,
                                                            std::function<void(bool)> on_end,
                                                            const InstallOptions& options) {
    // Every failure path goes through fail, so on_end(false) runs exactly once for each failed
    // install.
    auto fail = [&](std::string message) -> std::expected<InstalledUpdate, std::string> {
        if (on_end) {
            on_end(false);
        }
        return std::unexpected(std::move(message));
    };
    auto step = [&](std::string_view name) {
        if (options.at_step) {
            options.at_step(name);
        }
    };
    struct stat root_status {};
    // The installation must be a real folder that is not the file system root. lstat refuses a
    // link to a folder.
    if (installation.empty() || !installation.has_parent_path() || installation == installation.root_path() ||
        ::lstat(installation.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) {
        return fail(fmt::format("the installation folder {} is not a folder", installation.string()));
    }
    // The outer result reports an error, and an empty inner optional means another process holds
    // the lock.
    auto lock = InstallLock::try_acquire(installation);
    if (!lock) {
        return fail(lock.error());
    }
    if (!lock->has_value()) {
        return fail(fmt::format("another process is installing an update of {}", installation.string()));
    }
    // First the earlier install, whose swap entry by entry may have left the new version's entries
    // in the folder; then what the folder holds.
    if (auto recovered = recover_locked(installation, executable_relative, journal_name); !recovered) {
        return fail(fmt::format("cannot finish an earlier interrupted update: {}", recovered.error()));
    }
    if (auto application = check_application_folder(installation); !application) {
        return fail(application.error());
    }
    // The identity of the previous folder goes into the record.
    auto previous = folder_id(installation);
    if (!previous) {
        return fail(fmt::format("the installation folder {} is not a folder", installation.string()));
    }
    const fs::path parent = installation.parent_path();
    InstallJournal journal;
    journal.previous = *previous;
    journal.staging = staging_name(installation);
    journal.spare = spare_name(installation);
    const fs::path staging = parent / journal.staging;
    // The record names the staging and spare folders before either exists. If the record cannot be
    // written, nothing has been created.
    if (auto written = write_journal(installation, journal, journal_name); !written) {
        return fail(written.error());
    }
    // mkdir fails if a staging folder already exists. The record just written is removed before
    // failing.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        const int error = errno;
        (void)remove_journal(installation);
        return fail(fmt::format("cannot create a staging folder beside {}: {}", installation.string(),
                                support::text::os_error_text(error)));
    }
    step("staging");
    // Staging failures remove the staging folder and the record. The installation has not been
    // touched yet.
    auto discard = [&](std::string message) {
        remove_tree(staging);
        (void)remove_journal(installation);
        return fail(std::move(message));
    };
    if (auto extracted = extract_package_file(package.fd(), staging); !extracted) {
        return discard(extracted.error());
    }
    fs::path executable = staging / executable_relative;
    struct stat exe_status {};
    // The executable must be a regular file, not a link, with the owner's execute bit set.
    if (::lstat(executable.c_str(), &exe_status) != 0 || !S_ISREG(exe_status.st_mode) ||
        (exe_status.st_mode & S_IXUSR) == 0) {
        return discard(fmt::format("the package holds no executable {}", executable_relative.generic_string()));
    }
    if (options.check_staged) {
        if (auto checked = options.check_staged(staging); !checked) {
            return discard(checked.error());
        }
    }
    // The staging folder takes the installation folder's mode, including its special bits, so the
    // folder keeps its permissions after the exchange.
    if (::chmod(staging.c_str(), root_status.st_mode & 07777) != 0) {
        return discard(fmt::format("cannot set the permissions of {}: {}", staging.string(), support::text::os_error_text(errno)));
    }
    // The staged files are flushed to disk before they replace the installation.
    sync_tree(staging);
    step("staged");
    if (auto swapped = swap_in(staging, installation, executable_relative, journal, journal_name, options); !swapped) {
        // The recovery undoes from the record whatever part of the swap was done.
        (void)recover_locked(installation, executable_relative, journal_name);
        return fail(swapped.error());
    }
    // The parent folder is synced so the renames persist. After an entry swap, the installation's
    // contents are synced as well.
    sync_folder(parent);
    if (journal.swap == InstallJournal::Swap::Entries) {
        sync_tree(installation);
    }
    step("swapped");
    // Where the previous installation waits: the staging folder after an exchange, the spare
    // folder after a swap entry by entry.
    fs::path previous_place = journal.swap == InstallJournal::Swap::Entries ? parent / journal.spare : staging;
    // **lock unwraps the expected and then the optional, and the lock moves into the update, which
    // holds it until commit or rollback.
    return InstalledUpdate(installation, std::move(previous_place), std::move(journal), std::string(journal_name),
                           std::move(**lock),
                           std::move(on_end), options);
}

}  // namespace framework::updater
