/*
 * Keeps an eight-line text record beside an installation that describes an update in progress, and
 * uses it at the next start to finish or undo an interrupted install. The record is written to a
 * ".tmp" file, synced and renamed over the old one, so a reader finds either the old record or the
 * complete new one. Recovery first takes an flock on the parent folder, then reads the record and
 * builds a plan by checking names, kinds, owners and device/inode identities before it changes
 * anything. It then carries the plan out, removes the staging and spare folders and other
 * leftovers, and removes the record last. unfinished_install_blocker runs the same read and plan
 * without the lock and without changing anything.
 */
#include "framework/updater_journal.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

// The record format's version, after the application's name for its records on the first line.
constexpr std::string_view JOURNAL_FORMAT = "2";
// Upper bound on the record's size, checked both when it is written and when it is read.
constexpr std::size_t MAX_JOURNAL_BYTES = 64 * 1024;

// For installation "/opt/app" and kind "update" this gives ".app.update-". The record's own name
// ".app.update-journal" also starts with it, so callers that match this prefix exclude the record
// by name.
std::string prefix(const fs::path& installation, std::string_view kind) {
    return fmt::format(".{}.{}-", installation.filename().string(), kind);
}

// Twelve hex digits: eight from one draw and four from the low 16 bits of a second, so each
// attempt gets a fresh staging or spare name.
std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}{:04x}", device(), device() & 0xffffU);
}

// A name the record may give: one entry of the parent folder, of the install's own kind.
bool own_name(const fs::path& installation, std::string_view name, std::string_view kind) {
    // The "/" and NUL checks keep a name from the record from leading out of the parent folder.
    // The record's own name passes the prefix test, so it is excluded explicitly.
    return name.starts_with(prefix(installation, kind)) && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != journal_path(installation).filename().string();
}

// Removes every staging and spare folder of the installation (and a temporary record) that lies
// in the parent folder; the names of what was removed.
std::vector<std::string> remove_leftovers(const fs::path& installation) {
    // Both prefixes are fixed before the scan. Every entry of the parent folder that starts with
    // either one is a leftover of some attempt.
    const std::string staging = prefix(installation, "update");
    const std::string spare = prefix(installation, "swap");
    const std::string journal = journal_path(installation).filename().string();
    std::vector<std::string> removed;
    std::error_code error;
    // A listing error ends the scan quietly, and whatever was removed before it still counts.
    for (auto it = fs::directory_iterator(installation.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The ".tmp" record matches the staging prefix and is removed here. The set-aside record
        // begins ".<name>.unreadable" and matches neither prefix, so it is never touched.
        if (name != journal && (name.starts_with(staging) || name.starts_with(spare))) {
            // remove_tree reports no failure, so the name is recorded whether or not everything
            // under it went away.
            remove_tree(it->path());
            removed.push_back(name);
        }
    }
    return removed;
}

// Moves the folder at `from` to the installation's path, replacing what is there: in one step
// where the file system can, else by removing the other folder first.
std::expected<void, std::string> put_in_place(const fs::path& from, const fs::path& installation) {
    // lstat does not follow a link, so a link at the installation path also counts as present.
    struct stat status {};
    if (::lstat(installation.c_str(), &status) == 0) {
        // RENAME_EXCHANGE swaps both paths in one step. Afterwards `from` holds what was in place,
        // and that is discarded.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, installation.c_str(), RENAME_EXCHANGE) == 0) {
            remove_tree(from);
            return {};
        }
        // When the exchange fails for any reason, what is in place is removed before the plain
        // rename. Between these two steps nothing lies at the installation path.
        remove_tree(installation);
    }
    // This plain rename also covers the case where nothing lay at the installation path to begin
    // with.
    if (std::rename(from.c_str(), installation.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot move {} back to {}: {}", from.string(), installation.string(),
                                           support::text::os_error_text(errno)));
    }
    return {};
}

}  // namespace

// --- the record -------------------------------------------------------------------------------

namespace {

// Names of entries are written in hex: a name may hold any byte but "/" and NUL.
std::string names_text(std::string_view key, const std::vector<std::string>& names) {
    // Example: key "bin" with names {"a", "ab"} gives "bin 61 6162". An empty list leaves just the
    // key. The hex digits are lowercase, which is what parse_names accepts.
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
    // This keeps a name from the record to exactly one level when it is joined below a folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Parses the text after a key. For example " 61 6162" gives {"a", "ab"}, and "" gives an empty
// list. Every name must be preceded by one space, so two spaces in a row (an empty hex run), an
// odd digit count, an uppercase digit or a decoded name that fails single_name rejects the whole
// line.
std::optional<std::vector<std::string>> parse_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        if (text.front() != ' ') {
            return std::nullopt;
        }
        text.remove_prefix(1);
        // Without a further space the rest of the line is the last name.
        const std::string_view hex = text.substr(0, text.find(' '));
        text.remove_prefix(hex.size());
        if (hex.empty() || hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string name;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned value = 0;
            for (const char c : hex.substr(i, 2)) {
                // The digit's position in the string is its value: for "6" and "1" the value is 6
                // * 16 + 1.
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

// Writes eight lines in a fixed order, each ending in "\n", which parse needs: name and format,
// state, previous device and inode, staging, spare, swap kind, previous entries, previous
// program-folder entries.
std::string InstallJournal::to_text(std::string_view name) const {
    return fmt::format("{} {}\nstate {}\nprevious {} {}\nstaging {}\nspare {}\nswap {}\n{}\n{}\n", name, JOURNAL_FORMAT,
                       state == State::Committed ? "committed" : "pending", previous.device, previous.inode, staging,
                       spare, swap == Swap::Entries ? "entries" : "folder", names_text("entries", previous_entries),
                       names_text("bin", previous_program_folder));
}

// Accepts only text shaped exactly like to_text's output. Any deviation is reported as foreign,
// except a missing final newline, which is reported as incomplete (for example a record cut
// short).
std::expected<InstallJournal, std::string> InstallJournal::parse(std::string_view text, std::string_view name) {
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
    // A different name or format version on the first line is rejected even if the rest would
    // parse.
    if (lines.size() != 8 || lines[0] != fmt::format("{} {}", name, JOURNAL_FORMAT)) {
        return foreign;
    }
    // The key must be followed by a space, so "stateX pending" is rejected. "staging " yields an
    // empty value, which own_name later refuses.
    auto value = [&](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
        std::string_view line = lines[index];
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') {
            return std::nullopt;
        }
        return line.substr(key.size() + 1);
    };
    // Only a prefix test is needed here: parse_names rejects text such as "binx" because each name
    // must begin with a space, and a bare "bin" yields an empty list.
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
    // The trailing %c makes sscanf return 3 when anything follows the second number. For example
    // "2049 131077" gives device 2049 and inode 131077, while "2049 131077 x" is refused.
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

// For "/opt/app" this is "/opt/.app.update-journal", in the same folder as the staging and spare
// folders, so the rename that replaces it stays within one folder.
fs::path journal_path(const fs::path& installation) {
    return installation.parent_path() / fmt::format(".{}.update-journal", installation.filename().string());
}

// Returns a bare entry name, not a path: the prefix followed by the twelve random hex digits.
std::string staging_name(const fs::path& installation) { return prefix(installation, "update") + random_suffix(); }

std::string spare_name(const fs::path& installation) { return prefix(installation, "swap") + random_suffix(); }

// Writes the ".tmp" file, syncs it, renames it over the record and syncs the folder. A crash at
// any point leaves either the old record or the new one, never a partial one under the record's
// name.
std::expected<void, std::string> write_journal(const fs::path& installation, const InstallJournal& journal,
                                               std::string_view name) {
    const fs::path path = journal_path(installation);
    const fs::path temporary = path.string() + ".tmp";
    auto failed = [&](int error) {
        return std::unexpected(fmt::format("cannot write the update record {}: {}", path.string(), support::text::os_error_text(error)));
    };
    const std::string text = journal.to_text(name);
    if (text.size() > MAX_JOURNAL_BYTES) {
        return std::unexpected(fmt::format("cannot write the update record {}: it would be longer than {} bytes",
                                           path.string(), MAX_JOURNAL_BYTES));
    }
    // A stale ".tmp" from an earlier attempt is removed first, since O_EXCL would refuse to open
    // it.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return failed(errno);
    }
    // O_EXCL together with O_NOFOLLOW means the data always goes into a freshly created file of
    // mode 0600, never through a link placed at that name.
    support::fd::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return failed(errno);
    }
    if (auto written = support::fd::write_all(fd.get(), text); !written) {
        ::unlink(temporary.c_str());
        return failed(written.error());
    }
    // The contents must reach the disk before the rename makes the name point at them.
    if (::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    fd.reset();
    // On failure the old record, if any, stays as it was.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(error);
    }
    // The folder sync makes the rename itself durable. Its failure is ignored.
    sync_folder(installation.parent_path());
    return {};
}

// Three outcomes: no record gives an empty optional, an unreadable or foreign record gives an
// error, and otherwise the parsed record is returned.
std::expected<std::optional<InstallJournal>, std::string> read_journal(const fs::path& installation, std::string_view name) {
    const fs::path path = journal_path(installation);
    // O_NOFOLLOW refuses a link. O_NONBLOCK keeps the open from waiting when a FIFO lies at the
    // path, and the fstat check below then rejects it.
    support::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<InstallJournal>();
        }
        return std::unexpected(fmt::format("cannot read the update record {}: {}", path.string(), support::text::os_error_text(errno)));
    }
    struct stat status {};
    // The checks run on the opened descriptor, so they apply to the very file that is read.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > MAX_JOURNAL_BYTES) {
        return std::unexpected(fmt::format("cannot read the update record {}: not a small regular file", path.string()));
    }
    // At most MAX_JOURNAL_BYTES + 1 bytes are read, which bounds memory even if the file grows
    // after the fstat.
    std::string text(MAX_JOURNAL_BYTES + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + size, text.size() - size);
        // A read interrupted by a signal is retried. End of file, a read of 0, ends the loop.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(fmt::format("cannot read the update record {}: {}", path.string(), support::text::os_error_text(errno)));
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    text.resize(size);
    auto journal = InstallJournal::parse(text, name);
    if (!journal) {
        return std::unexpected(fmt::format("{} ({})", journal.error(), path.string()));
    }
    return std::optional<InstallJournal>(std::move(*journal));
}

// A record that is already gone counts as removed, so repeating the call is harmless.
std::expected<void, std::string> remove_journal(const fs::path& installation) {
    const fs::path path = journal_path(installation);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("cannot remove the update record {}: {}", path.string(), support::text::os_error_text(errno)));
    }
    sync_folder(installation.parent_path());
    return {};
}

// --- folders ----------------------------------------------------------------------------------

std::optional<FolderId> folder_id(const fs::path& path) {
    // lstat makes a link to a folder yield no identity. A rename keeps device and inode, so
    // recovery can recognise the previous installation wherever it was moved.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The sorted result gives a fixed order for restoring and removing. An error in the middle of
// listing fails the whole call rather than returning a partial list.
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

// Best effort: a folder that cannot be opened or synced is skipped without an error.
void sync_folder(const fs::path& folder) {
    support::fd::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)::fsync(fd.get());
    }
}

// Tries a plain removal first. remove_all returns uintmax_t(-1) on failure, and then every folder
// gets owner rwx added before a second attempt, whose result is ignored. This lets a tree that
// holds read-only folders still go away.
void remove_tree(const fs::path& root) {
    std::error_code error;
    if (fs::remove_all(root, error) != static_cast<std::uintmax_t>(-1) && !error) {
        return;
    }
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // is_directory follows links, so the is_symlink test keeps permission changes from
        // reaching folders outside the tree through a link.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    // A root that is itself a link keeps its target's permissions unchanged.
    if (!fs::is_symlink(fs::symlink_status(root, error))) {
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(root, error);
}

// --- the lock ---------------------------------------------------------------------------------

std::expected<std::optional<InstallLock>, std::string> InstallLock::try_acquire(const fs::path& installation) {
    // The lock is an flock on the parent folder. LOCK_NB makes a lock held by someone else return
    // an empty optional, not an error. The descriptor moves into the InstallLock, and the lock
    // lasts while that descriptor stays open.
    const fs::path parent = installation.parent_path();
    support::fd::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(fmt::format("cannot open the folder {}: {}", parent.string(), support::text::os_error_text(errno)));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return std::optional<InstallLock>();
        }
        if (errno != EINTR) {
            return std::unexpected(fmt::format("cannot lock the folder {}: {}", parent.string(), support::text::os_error_text(errno)));
        }
    }
    return std::optional<InstallLock>(InstallLock(std::move(fd)));
}

// --- undoing a swap entry by entry ----------------------------------------------------------

namespace {

// Reports links themselves, not their targets.
bool exists_no_follow(const fs::path& path, struct stat& status) { return ::lstat(path.c_str(), &status) == 0; }

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Puts back the entries the install moved into the spare folder. The program folder itself is
// never moved, only its entries. Order: restore each kept program-folder entry, remove new
// program-folder entries, remove new top-level entries, then restore the other top-level entries.
// at_step receives texts such as step_prefix + "restored bin/app" when the program folder is
// "bin".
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
        // An entry missing from the spare folder was never moved or has already been put back, so
        // `place` stays as it is. This lets an interrupted undo be run again.
        struct stat kept_status {};
        if (!exists_no_follow(kept, kept_status)) {
            return {};
        }
        struct stat place_status {};
        // Two non-folders trade places in the single rename below, so `place` is never missing for
        // them.
        if (exists_no_follow(place, place_status) && (S_ISDIR(kept_status.st_mode) || S_ISDIR(place_status.st_mode))) {
            remove_tree(place);
        }
        if (std::rename(kept.c_str(), place.c_str()) != 0) {
            return std::unexpected(fmt::format("cannot move {} back to {}: {}", kept.string(), place.string(),
                                               support::text::os_error_text(errno)));
        }
        step("restored", name);
        return {};
    };
    // Removes from `place` what the previous installation did not hold there.
    auto remove_unlisted = [&](const fs::path& place, const std::vector<std::string>& previous,
                               const std::string& label) -> std::expected<void, std::string> {
        // A listing error stops the undo at this point.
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
    // Only a previous installation that had the program folder gets its entries back one by one.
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
    // Entries the previous installation also held are left here and replaced by restore below.
    if (auto removed = remove_unlisted(installation, journal.previous_entries, ""); !removed) {
        return removed;
    }
    for (const std::string& name : journal.previous_entries) {
        // The program folder's entries were handled above, and the folder itself stays where it
        // is.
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

namespace {

// What lies at a path, without following a link.
struct Found {
    // Nothing also covers any lstat failure, not only a missing path.
    enum class Kind { Nothing, Folder, File, Link, Other };
    Kind kind = Kind::Nothing;
    bool own = false;         // it belongs to this user
    bool executable = false;  // a file with an execute bit for its owner
};

Found look(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return {};
    }
    Found found;
    // Compared with the effective user id, the id under which the recovery's moves and removals
    // run.
    found.own = status.st_uid == ::geteuid();
    // Set from the owner's execute bit for any kind, but only consulted for files.
    found.executable = (status.st_mode & S_IXUSR) != 0;
    if (S_ISDIR(status.st_mode)) {
        found.kind = Found::Kind::Folder;
    } else if (S_ISREG(status.st_mode)) {
        found.kind = Found::Kind::File;
    } else if (S_ISLNK(status.st_mode)) {
        found.kind = Found::Kind::Link;
    } else {
        found.kind = Found::Kind::Other;
    }
    return found;
}

// Why the recovery must not move or remove what lies at `path` (none when it may): it must be
// one of the kinds allowed there and belong to this user. Nothing at all is allowed too.
std::optional<std::string> untrusted(const fs::path& path, std::initializer_list<Found::Kind> allowed) {
    // Example: a link at the spare path gives "<path> is a link", and a file where only folders
    // are allowed gives "<path> is not a folder".
    const Found found = look(path);
    if (found.kind == Found::Kind::Nothing) {
        return std::nullopt;
    }
    if (std::find(allowed.begin(), allowed.end(), found.kind) == allowed.end()) {
        return fmt::format("{} is {}", path.string(),
                           found.kind == Found::Kind::Link   ? "a link"
                           : found.kind == Found::Kind::File ? "not a folder"
                                                             : "not a file or a folder");
    }
    if (!found.own) {
        return fmt::format("{} belongs to another user", path.string());
    }
    return std::nullopt;
}

// Why a version put back from these places would not hold the program (none when it would): its
// file a program file of this user in a folder of this user, its resources a folder of this user.
std::optional<std::string> lacks_program(const fs::path& program_file, const fs::path& resources,
                                         const fs::path& program) {
    // The program's folder is checked first, then the program file, then the resources folder, so
    // the message names the outer problem.
    const Found file = look(program_file);
    const Found file_folder = look(program_file.parent_path());
    const Found folder = look(resources);
    if (file_folder.kind != Found::Kind::Folder || !file_folder.own) {
        return fmt::format("{} is not a folder of this user", program_file.parent_path().string());
    }
    if (file.kind != Found::Kind::File || !file.own || !file.executable) {
        return fmt::format("{} is not the program {} of this user", program_file.string(), program.generic_string());
    }
    if (folder.kind != Found::Kind::Folder || !folder.own) {
        return fmt::format("{} is not a resources folder of this user", resources.string());
    }
    return std::nullopt;
}

// The names of install folders (staging and spare) that lie beside the installation.
std::vector<std::string> install_folders_beside(const fs::path& installation) {
    // Like remove_leftovers, but it only lists names and also skips the ".tmp" record.
    const std::string staging = prefix(installation, "update");
    const std::string spare = prefix(installation, "swap");
    const std::string journal = journal_path(installation).filename().string();
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(installation.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != journal && name != journal + ".tmp" && (name.starts_with(staging) || name.starts_with(spare))) {
            names.push_back(name);
        }
    }
    return names;
}

// What the recovery of a record will do, found before anything is touched.
struct RecoveryPlan {
    // Each case is chosen by plan_recovery from the record and what it finds on disk, and carried
    // out by recover_locked.
    enum class Action {
        // Committed: the new version stays.
        KeepNew,
        // Pending, and the previous installation is in place (nothing was swapped yet).
        PreviousInPlace,
        // Pending, folder swap: the previous installation's folder goes back in place.
        PutBackFolder,
        // Pending, swap entry by entry: the previous entries go back.
        UndoEntries,
        // Pending, swap entry by entry, and the spare folder keeps nothing: nothing can be put
        // back, so nothing is removed either.
        NothingToRestore,
        // Pending, and the previous installation is nowhere: what is in place stays.
        PreviousNotFound,
    };
    // Default for a committed record.
    Action action = Action::KeepNew;
    fs::path previous;  // PutBackFolder
};

// Checks the record against what lies beside and in the installation; the plan, or why the record
// cannot be followed.
std::expected<RecoveryPlan, std::string> plan_recovery(const fs::path& installation, const fs::path& program,
                                                       const InstallJournal& record) {
    const fs::path record_path = journal_path(installation);
    auto refused = [&](const std::string& why) {
        return std::unexpected(fmt::format("the update record {} cannot be followed: {}", record_path.string(), why));
    };
    // Names that are not single entries with the right prefix are refused before anything on disk
    // is examined.
    if (!own_name(installation, record.staging, "update") || !own_name(installation, record.spare, "swap")) {
        return std::unexpected(fmt::format("the update record {} names foreign folders", record_path.string()));
    }
    const fs::path parent = installation.parent_path();
    const fs::path staging = parent / record.staging;
    const fs::path spare = parent / record.spare;
    // Its own folders are removed in every case: each must be a real folder of this user.
    for (const fs::path& folder : {staging, spare}) {
        if (auto why = untrusted(folder, {Found::Kind::Folder})) {
            return refused(*why);
        }
    }
    if (record.state == InstallJournal::State::Committed) {
        return RecoveryPlan{RecoveryPlan::Action::KeepNew, {}};
    }
    const fs::path program_folder(PROGRAM_FOLDER);
    const fs::path resource_folder(RESOURCE_FOLDER);
    if (record.swap == InstallJournal::Swap::Folder) {
        // The installation is tried first, so a previous installation still in place never gets
        // moved. Otherwise it is found in the staging or spare folder by device and inode. A
        // candidate with no folder identity never matches.
        for (const fs::path& candidate : {installation, staging, spare}) {
            if (folder_id(candidate) != record.previous) {
                continue;
            }
            if (candidate == installation) {
                return RecoveryPlan{RecoveryPlan::Action::PreviousInPlace, {}};
            }
            // A folder is moved into place only if it holds the program and its resources.
            if (auto why = lacks_program(candidate / program, candidate / resource_folder, program)) {
                return refused(fmt::format("the previous version it names does not hold the program: {}", *why));
            }
            return RecoveryPlan{RecoveryPlan::Action::PutBackFolder, candidate};
        }
        return RecoveryPlan{RecoveryPlan::Action::PreviousNotFound, {}};
    }

    // A swap entry by entry never moves the installation folder itself.
    if (folder_id(installation) != record.previous) {
        return RecoveryPlan{RecoveryPlan::Action::PreviousNotFound, {}};
    }
    const std::string folder(PROGRAM_FOLDER);
    // Shadows the namespace's listed to compare against a path's string form.
    const auto listed = [](const std::vector<std::string>& names, const fs::path& name) {
        return std::find(names.begin(), names.end(), name.string()) != names.end();
    };
    // The program must lie directly in the program folder, and the record must list that folder,
    // the program file and the resources folder, or the result of undoing could not be checked.
    if (program.parent_path() != program_folder || !listed(record.previous_entries, program_folder) ||
        !listed(record.previous_program_folder, program.filename()) ||
        !listed(record.previous_entries, resource_folder)) {
        return refused(fmt::format("it does not list the program {} and its resources", program.generic_string()));
    }
    // The entries are put back into these folders and removed from them: never through a link.
    if (auto why = untrusted(installation / folder, {Found::Kind::Folder})) {
        return refused(*why);
    }
    // A missing spare folder counts as keeping nothing. A link there was already refused above.
    auto spare_entries = look(spare).kind == Found::Kind::Folder
                             ? entry_names(spare)
                             : std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
    if (!spare_entries) {
        return refused(spare_entries.error());
    }
    if (std::find(spare_entries->begin(), spare_entries->end(), folder) != spare_entries->end()) {
        if (auto why = untrusted(spare / folder, {Found::Kind::Folder})) {
            return refused(*why);
        }
        auto kept_program_files = entry_names(spare / folder);
        if (!kept_program_files) {
            return refused(kept_program_files.error());
        }
        // A program folder in the spare folder that holds nothing does not count as kept. For
        // example, a spare folder holding only an empty program folder leads to NothingToRestore.
        if (kept_program_files->empty()) {
            spare_entries->erase(std::find(spare_entries->begin(), spare_entries->end(), folder));
        }
    }
    // The install keeps the program folder's files in the spare folder before it touches the
    // installation: with nothing kept there, nothing was swapped, or what was is lost.
    if (spare_entries->empty()) {
        return RecoveryPlan{RecoveryPlan::Action::NothingToRestore, {}};
    }
    for (const std::string& name : record.previous_entries) {
        if (name == folder) {
            continue;
        }
        // Top-level entries to restore must be folders or files of this user, never links.
        if (auto why = untrusted(spare / name, {Found::Kind::Folder, Found::Kind::File})) {
            return refused(*why);
        }
    }
    // The program folder's own entries may be links, as the package may hold them: a link is
    // moved as it is and never followed.
    for (const std::string& name : record.previous_program_folder) {
        if (auto why = untrusted(spare / folder / name, {Found::Kind::Folder, Found::Kind::File, Found::Kind::Link})) {
            return refused(*why);
        }
    }
    // What the undo puts in place: the entry kept in the spare folder, or the one not moved yet.
    auto restored = [&](const fs::path& relative) {
        const fs::path kept = spare / relative;
        return look(kept).kind != Found::Kind::Nothing ? kept : installation / relative;
    };
    // This checks the result of the undo before any of it happens.
    if (auto why = lacks_program(restored(program), restored(resource_folder), program)) {
        return refused(fmt::format("the previous version it would put back does not hold the program: {}", *why));
    }
    return RecoveryPlan{RecoveryPlan::Action::UndoEntries, {}};
}

// Sets an unreadable record aside when that loses nothing: no staging or spare folder lies beside
// it, so it describes nothing that could still be finished or undone. Otherwise the error stands.
std::expected<std::string, std::string> set_aside_unreadable(const fs::path& installation, const std::string& error) {
    // Any staging or spare folder may belong to the unreadable record, so the error stands.
    if (!install_folders_beside(installation).empty()) {
        return std::unexpected(error);
    }
    const fs::path aside = set_aside_journal_path(installation);
    // Only one set-aside record is kept: an earlier one is replaced.
    remove_tree(aside);
    if (std::rename(journal_path(installation).c_str(), aside.c_str()) != 0) {
        return std::unexpected(fmt::format("{}; it cannot be set aside: {}", error, support::text::os_error_text(errno)));
    }
    sync_folder(installation.parent_path());
    return fmt::format("set aside an update record that cannot be read, with nothing beside it to finish or undo "
                       "({}): it is now {}",
                       error, aside.string());
}

}  // namespace

// For "/opt/app" this is "/opt/.app.unreadable-update-journal", which matches neither leftover
// prefix, so cleanup leaves it alone.
fs::path set_aside_journal_path(const fs::path& installation) {
    return installation.parent_path() / fmt::format(".{}.unreadable-update-journal", installation.filename().string());
}

// Must run while the InstallLock is held. It returns a message describing what was done, or ""
// when there was nothing to do.
std::expected<std::string, std::string> recover_locked(const fs::path& installation, const fs::path& program,
                                                       std::string_view journal_name) {
    const fs::path parent = installation.parent_path();
    auto journal = read_journal(installation, journal_name);
    if (!journal) {
        return set_aside_unreadable(installation, journal.error());
    }
    // Without a record, only leftover folders remain to clean up, and nothing is reported when
    // there are none.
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
    // The whole plan is checked before any change, so a refused record leaves everything as it
    // was.
    auto plan = plan_recovery(installation, program, record);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    const fs::path staging = parent / record.staging;
    const fs::path spare = parent / record.spare;
    std::string outcome;
    using Action = RecoveryPlan::Action;
    switch (plan->action) {
        case Action::KeepNew:
            outcome =
                fmt::format("finished an interrupted update of {}: the new version is kept", installation.string());
            break;
        case Action::PreviousNotFound:
            outcome = fmt::format("undid an interrupted update of {}: its previous version was not found, the "
                                  "installation is kept as it is",
                                  installation.string());
            break;
        case Action::NothingToRestore:
            outcome = fmt::format("undid an interrupted update of {}: nothing had been swapped, the installation is "
                                  "kept as it is",
                                  installation.string());
            break;
        case Action::UndoEntries:
            if (auto undone = undo_entry_swap(installation, record); !undone) {
                return std::unexpected(undone.error());
            }
            // Both folders got renames during the undo, and their syncs make those renames
            // durable.
            sync_folder(installation);
            sync_folder(installation / PROGRAM_FOLDER);
            // After a successful undo the previous version is in place, as in the case below.
            [[fallthrough]];
        case Action::PreviousInPlace:
            outcome = fmt::format("undid an interrupted update of {}: the previous version is in place",
                                  installation.string());
            break;
        case Action::PutBackFolder:
            if (auto placed = put_in_place(plan->previous, installation); !placed) {
                return std::unexpected(placed.error());
            }
            sync_folder(parent);
            outcome = fmt::format("undid an interrupted update of {}: the previous version is in place",
                                  installation.string());
            break;
    }
    // In every outcome, including KeepNew, whatever the staging and spare folders still hold is
    // discarded.
    remove_tree(staging);
    remove_tree(spare);
    (void)remove_leftovers(installation);
    sync_folder(parent);
    // The record goes last. An interruption before this line leaves it in place for the next
    // recovery to follow again, which then finds, for example, the previous folder already in
    // place.
    if (auto removed = remove_journal(installation); !removed) {
        return std::unexpected(removed.error());
    }
    return outcome;
}

std::expected<std::string, std::string> recover_unfinished_install(const fs::path& installation,
                                                                   const fs::path& program,
                                                                   std::string_view journal_name) {
    // An empty path, a path without a parent (such as "app") or the root itself is left alone,
    // with an empty result.
    if (installation.empty() || !installation.has_parent_path() || installation == installation.root_path()) {
        return std::string();
    }
    auto lock = InstallLock::try_acquire(installation);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // Another process holds the lock, so nothing is done here, with an empty result.
    if (!lock->has_value()) {
        return std::string();
    }
    return recover_locked(installation, program, journal_name);
}

// Tells whether an update must not start yet: returns the reason, or nothing. It takes no lock and
// changes nothing on disk, using the same read and plan as recovery.
std::optional<std::string> unfinished_install_blocker(const fs::path& installation, const fs::path& program,
                                                      std::string_view journal_name) {
    auto journal = read_journal(installation, journal_name);
    if (!journal) {
        // An unreadable record with no folders beside it would simply be set aside, so it does not
        // block.
        if (install_folders_beside(installation).empty()) {
            return std::nullopt;  // set aside by the next recovery
        }
        return journal.error();
    }
    if (!journal->has_value()) {
        return std::nullopt;
    }
    // A plan that can be followed does not block; only a refused record does.
    auto plan = plan_recovery(installation, program, **journal);
    if (!plan) {
        return plan.error();
    }
    return std::nullopt;
}

}  // namespace framework::updater
