#include "framework/updater_journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace framework::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view JOURNAL_HEADER = "velmora-update-journal 2";
constexpr std::size_t MAX_JOURNAL_BYTES = 64 * 1024;

std::string prefix(const fs::path& installation, std::string_view kind) {
    return fmt::format(".{}.{}-", installation.filename().string(), kind);
}

std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}{:04x}", device(), device() & 0xffffU);
}

std::string os_error(int error) { return std::strerror(error); }

// A name the record may give: one entry of the parent folder, of the install's own kind.
bool own_name(const fs::path& installation, std::string_view name, std::string_view kind) {
    return name.starts_with(prefix(installation, kind)) && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != journal_path(installation).filename().string();
}

// Removes every staging and spare folder of the installation (and a temporary record) that lies
// in the parent folder; the names of what was removed.
std::vector<std::string> remove_leftovers(const fs::path& installation) {
    const std::string staging = prefix(installation, "update");
    const std::string spare = prefix(installation, "swap");
    const std::string journal = journal_path(installation).filename().string();
    std::vector<std::string> removed;
    std::error_code error;
    for (auto it = fs::directory_iterator(installation.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != journal && (name.starts_with(staging) || name.starts_with(spare))) {
            remove_tree(it->path());
            removed.push_back(name);
        }
    }
    return removed;
}

// Moves the folder at `from` to the installation's path, replacing what is there: in one step
// where the file system can, else by removing the other folder first.
std::expected<void, std::string> put_in_place(const fs::path& from, const fs::path& installation) {
    struct stat status {};
    if (::lstat(installation.c_str(), &status) == 0) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, installation.c_str(), RENAME_EXCHANGE) == 0) {
            remove_tree(from);
            return {};
        }
        remove_tree(installation);
    }
    if (std::rename(from.c_str(), installation.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot move {} back to {}: {}", from.string(), installation.string(),
                                           os_error(errno)));
    }
    return {};
}

}  // namespace

// --- the record -------------------------------------------------------------------------------

namespace {

// Names of entries are written in hex: a name may hold any byte but "/" and NUL.
std::string names_text(std::string_view key, const std::vector<std::string>& names) {
    std::string text(key);
    for (const std::string& name : names) {
        text += ' ';
        for (const unsigned char c : name) {
            text += fmt::format("{:02x}", c);
        }
    }
    return text;
}

// One entry's name: not empty, not "." or "..", no "/" or NUL.
bool single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> parse_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        if (text.front() != ' ') {
            return std::nullopt;
        }
        text.remove_prefix(1);
        const std::string_view hex = text.substr(0, text.find(' '));
        text.remove_prefix(hex.size());
        if (hex.empty() || hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string name;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned value = 0;
            for (const char c : hex.substr(i, 2)) {
                const std::size_t digit = std::string_view("0123456789abcdef").find(c);
                if (digit == std::string_view::npos) {
                    return std::nullopt;
                }
                value = value * 16 + static_cast<unsigned>(digit);
            }
            name += static_cast<char>(value);
        }
        if (!single_name(name)) {
            return std::nullopt;
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::string InstallJournal::to_text() const {
    return fmt::format("{}\nstate {}\nprevious {} {}\nstaging {}\nspare {}\nswap {}\n{}\n{}\n", JOURNAL_HEADER,
                       state == State::Committed ? "committed" : "pending", previous.device, previous.inode, staging,
                       spare, swap == Swap::Entries ? "entries" : "folder", names_text("entries", previous_entries),
                       names_text("bin", previous_program_folder));
}

std::expected<InstallJournal, std::string> InstallJournal::parse(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::unexpected("the update record is incomplete");
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    const auto foreign = std::unexpected("the update record is not one this program writes");
    if (lines.size() != 8 || lines[0] != JOURNAL_HEADER) {
        return foreign;
    }
    auto value = [&](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
        std::string_view line = lines[index];
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
            return std::nullopt;
        }
        return line.substr(key.size() + 1);
    };
    auto names = [&](std::size_t index, std::string_view key) -> std::optional<std::vector<std::string>> {
        if (!lines[index].starts_with(key)) {
            return std::nullopt;
        }
        return parse_names(lines[index].substr(key.size()));
    };
    InstallJournal journal;
    auto state = value(1, "state");
    auto previous = value(2, "previous");
    auto staging = value(3, "staging");
    auto spare = value(4, "spare");
    auto swap = value(5, "swap");
    auto entries = names(6, "entries");
    auto program_folder = names(7, "bin");
    if (!state || (*state != "pending" && *state != "committed") || !previous || !staging || !spare || !swap ||
        (*swap != "folder" && *swap != "entries") || !entries || !program_folder) {
        return foreign;
    }
    journal.state = *state == "committed" ? State::Committed : State::Pending;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char tail = 0;
    if (std::sscanf(std::string(*previous).c_str(), "%llu %llu%c", &device, &inode, &tail) != 2) {
        return foreign;
    }
    journal.previous = FolderId{device, inode};
    journal.staging = std::string(*staging);
    journal.spare = std::string(*spare);
    journal.swap = *swap == "entries" ? Swap::Entries : Swap::Folder;
    journal.previous_entries = std::move(*entries);
    journal.previous_program_folder = std::move(*program_folder);
    return journal;
}

fs::path journal_path(const fs::path& installation) {
    return installation.parent_path() / fmt::format(".{}.update-journal", installation.filename().string());
}

std::string staging_name(const fs::path& installation) { return prefix(installation, "update") + random_suffix(); }

std::string spare_name(const fs::path& installation) { return prefix(installation, "swap") + random_suffix(); }

std::expected<void, std::string> write_journal(const fs::path& installation, const InstallJournal& journal) {
    const fs::path path = journal_path(installation);
    const fs::path temporary = path.string() + ".tmp";
    auto failed = [&](int error) {
        return std::unexpected(fmt::format("cannot write the update record {}: {}", path.string(), os_error(error)));
    };
    const std::string text = journal.to_text();
    if (text.size() > MAX_JOURNAL_BYTES) {
        return std::unexpected(fmt::format("cannot write the update record {}: it would be longer than {} bytes",
                                           path.string(), MAX_JOURNAL_BYTES));
    }
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return failed(errno);
    }
    support::fd::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return failed(errno);
    }
    if (auto written = support::fd::write_all(fd.get(), text); !written) {
        ::unlink(temporary.c_str());
        return failed(written.error());
    }
    if (::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    fd.reset();
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    sync_folder(installation.parent_path());
    return {};
}

std::expected<std::optional<InstallJournal>, std::string> read_journal(const fs::path& installation) {
    const fs::path path = journal_path(installation);
    support::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<InstallJournal>();
        }
        return std::unexpected(fmt::format("cannot read the update record {}: {}", path.string(), os_error(errno)));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > MAX_JOURNAL_BYTES) {
        return std::unexpected(fmt::format("cannot read the update record {}: not a small regular file", path.string()));
    }
    std::string text(MAX_JOURNAL_BYTES + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(fmt::format("cannot read the update record {}: {}", path.string(), os_error(errno)));
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    text.resize(size);
    auto journal = InstallJournal::parse(text);
    if (!journal) {
        return std::unexpected(fmt::format("{} ({})", journal.error(), path.string()));
    }
    return std::optional<InstallJournal>(std::move(*journal));
}

std::expected<void, std::string> remove_journal(const fs::path& installation) {
    const fs::path path = journal_path(installation);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("cannot remove the update record {}: {}", path.string(), os_error(errno)));
    }
    sync_folder(installation.parent_path());
    return {};
}

// --- folders ----------------------------------------------------------------------------------

std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<std::vector<std::string>, std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        return std::unexpected(fmt::format("cannot list {}: {}", folder.string(), error.message()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void sync_folder(const fs::path& folder) {
    support::fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)::fsync(fd.get());
    }
}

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
    if (!fs::is_symlink(fs::symlink_status(root, error))) {
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(root, error);
}

// --- the lock ---------------------------------------------------------------------------------

std::expected<std::optional<InstallLock>, std::string> InstallLock::try_acquire(const fs::path& installation) {
    const fs::path parent = installation.parent_path();
    support::fd::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(fmt::format("cannot open the folder {}: {}", parent.string(), os_error(errno)));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<InstallLock>();
        }
        if (errno != EINTR) {
            return std::unexpected(fmt::format("cannot lock the folder {}: {}", parent.string(), os_error(errno)));
        }
    }
    return std::optional<InstallLock>(InstallLock(std::move(fd)));
}

// --- undoing a swap entry by entry ----------------------------------------------------------

namespace {

bool exists_no_follow(const fs::path& path, struct stat& status) { return ::lstat(path.c_str(), &status) == 0; }

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::expected<void, std::string> undo_entry_swap(const fs::path& installation, const InstallJournal& journal,
                                                 const std::function<void(std::string_view)>& at_step,
                                                 std::string_view step_prefix) {
    const fs::path spare = installation.parent_path() / journal.spare;
    auto step = [&](std::string_view action, std::string_view name) {
        if (at_step) {
            at_step(fmt::format("{}{} {}", step_prefix, action, name));
        }
    };
    // Puts the entry that the spare folder keeps at `kept` back at `place`. Two files (or links)
    // trade places in one rename; a folder on either side must leave `place` first.
    auto restore = [&](const fs::path& kept, const fs::path& place, std::string_view name) -> std::expected<void, std::string> {
        struct stat kept_status {};
        if (!exists_no_follow(kept, kept_status)) {
            return {};
        }
        struct stat place_status {};
        if (exists_no_follow(place, place_status) && (S_ISDIR(kept_status.st_mode) || S_ISDIR(place_status.st_mode))) {
            remove_tree(place);
        }
        if (std::rename(kept.c_str(), place.c_str()) != 0) {
            return std::unexpected(fmt::format("cannot move {} back to {}: {}", kept.string(), place.string(),
                                               os_error(errno)));
        }
        step("restored", name);
        return {};
    };
    // Removes from `place` what the previous installation did not hold there.
    auto remove_unlisted = [&](const fs::path& place, const std::vector<std::string>& previous,
                               const std::string& label) -> std::expected<void, std::string> {
        auto names = entry_names(place);
        if (!names) {
            return std::unexpected(names.error());
        }
        for (const std::string& name : *names) {
            if (!listed(previous, name)) {
                remove_tree(place / name);
                step("removed", label + name);
            }
        }
        return {};
    };
    const std::string folder(PROGRAM_FOLDER);
    if (listed(journal.previous_entries, folder)) {
        const fs::path program_folder = installation / folder;
        for (const std::string& name : journal.previous_program_folder) {
            if (auto restored = restore(spare / folder / name, program_folder / name, folder + "/" + name); !restored) {
                return restored;
            }
        }
        if (auto removed = remove_unlisted(program_folder, journal.previous_program_folder, folder + "/"); !removed) {
            return removed;
        }
    }
    if (auto removed = remove_unlisted(installation, journal.previous_entries, ""); !removed) {
        return removed;
    }
    for (const std::string& name : journal.previous_entries) {
        if (name == folder) {
            continue;
        }
        if (auto restored = restore(spare / name, installation / name, name); !restored) {
            return restored;
        }
    }
    return {};
}

// --- recovery ---------------------------------------------------------------------------------

std::expected<std::string, std::string> recover_locked(const fs::path& installation) {
    const fs::path parent = installation.parent_path();
    auto journal = read_journal(installation);
    if (!journal) {
        return std::unexpected(journal.error());
    }
    if (!journal->has_value()) {
        std::vector<std::string> removed = remove_leftovers(installation);
        if (removed.empty()) {
            return std::string();
        }
        sync_folder(parent);
        return fmt::format("removed what an interrupted update left beside {}: {}", installation.string(),
                           fmt::join(removed, ", "));
    }
    const InstallJournal& record = **journal;
    if (!own_name(installation, record.staging, "update") || !own_name(installation, record.spare, "swap")) {
        return std::unexpected(
            fmt::format("the update record {} names foreign folders", journal_path(installation).string()));
    }
    const fs::path staging = parent / record.staging;
    const fs::path spare = parent / record.spare;
    std::string outcome;
    if (record.state == InstallJournal::State::Committed) {
        outcome = fmt::format("finished an interrupted update of {}: the new version is kept", installation.string());
    } else {
        std::optional<fs::path> previous;
        // A swap entry by entry never moves the installation folder itself.
        const std::vector<fs::path> candidates = record.swap == InstallJournal::Swap::Entries
                                                     ? std::vector<fs::path>{installation}
                                                     : std::vector<fs::path>{installation, staging, spare};
        for (const fs::path& candidate : candidates) {
            if (folder_id(candidate) == record.previous) {
                previous = candidate;
                break;
            }
        }
        if (!previous) {
            outcome = fmt::format("undid an interrupted update of {}: its previous version was not found, the "
                                  "installation is kept as it is",
                                  installation.string());
        } else {
            if (record.swap == InstallJournal::Swap::Entries) {
                if (auto undone = undo_entry_swap(installation, record); !undone) {
                    return std::unexpected(undone.error());
                }
                sync_folder(installation);
                sync_folder(installation / PROGRAM_FOLDER);
            } else if (*previous != installation) {
                if (auto placed = put_in_place(*previous, installation); !placed) {
                    return std::unexpected(placed.error());
                }
                sync_folder(parent);
            }
            outcome = fmt::format("undid an interrupted update of {}: the previous version is in place",
                                  installation.string());
        }
    }
    remove_tree(staging);
    remove_tree(spare);
    (void)remove_leftovers(installation);
    sync_folder(parent);
    if (auto removed = remove_journal(installation); !removed) {
        return std::unexpected(removed.error());
    }
    return outcome;
}

std::expected<std::string, std::string> recover_unfinished_install(const fs::path& installation) {
    if (installation.empty() || !installation.has_parent_path() || installation == installation.root_path()) {
        return std::string();
    }
    auto lock = InstallLock::try_acquire(installation);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!lock->has_value()) {
        return std::string();
    }
    return recover_locked(installation);
}

}  // namespace framework::updater
