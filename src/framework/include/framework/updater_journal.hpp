// The record of an install in progress, kept beside the installation, and the recovery that
// finishes or undoes an install a crash (or power loss) interrupted.
//
// Beside the installation "<parent>/<name>" an install uses, all in the parent folder:
//   ".<name>.update-journal"   the record (written through a temporary file, flushed, renamed)
//   ".<name>.update-<suffix>"  the staging folder; after the swap it holds the previous version
//   ".<name>.swap-<suffix>"    the spare folder of the swap entry by entry
// The record names the staging folder, the spare folder and the identity (device, inode) of the
// previous installation's folder, which every rename keeps. An install swaps the two folders in
// one step where the file system can exchange them; so wherever a crash left the folders, the
// previous version can be found. Where it cannot, the installation folder stays in place and its
// entries are swapped one by one (see swap_entries in updater_install.cpp), so that the program
// is at its path at every instant and any launch runs the recovery: the record then also lists
// the names the previous installation held at its top and in its program folder "bin", and the
// spare folder keeps every previous entry (the program folder's files as hard links, so that each
// is put back over the new one by one rename). Until the record says "committed" the previous
// version is the one that counts: recovery puts it back. Once committed, recovery keeps the new
// one. Either way it removes every other folder of the install, then the record.
//
// An install and a recovery hold an exclusive lock on the parent folder, so that a launch never
// recovers an install that another process is still running.
//
// The parent folder and the record may have been changed by someone else since the install wrote
// them, so the recovery trusts the record no further than it can check it: it moves and removes
// only the staging and spare folders the record names and what lies in them, each a real folder
// (or file) of this user, never a link; it puts back only a previous version that holds the
// program; and when nothing can be put back it removes nothing of the installation. A record it
// cannot trust that way is refused, and everything is left as it is for the user to look at. A
// record that cannot be read at all is set aside when no staging or spare folder lies beside it
// (it then describes nothing that could still be finished or undone).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.hpp"

namespace framework::updater {

struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The folder whose files a swap entry by entry replaces one by one, the program's.
inline constexpr std::string_view PROGRAM_FOLDER = "bin";
// The program's resources beside its folder. A version holds the program when it holds the
// program's file (in PROGRAM_FOLDER) and this folder: only such a version is ever put back.
inline constexpr std::string_view RESOURCE_FOLDER = "resources";

struct InstallJournal {
    enum class State { Pending, Committed };
    enum class Swap { Folder, Entries };
    State state = State::Pending;
    // The previous installation's folder.
    FolderId previous;
    // Names in the installation's parent folder.
    std::string staging;
    std::string spare;
    Swap swap = Swap::Folder;
    // Swap entry by entry: the names the previous installation held at its top and in PROGRAM_FOLDER.
    std::vector<std::string> previous_entries;
    std::vector<std::string> previous_program_folder;

    // The record's text opens with "<name> <format version>": `name` is the application's (see
    // UpdaterNames::journal_name), the version the record format's own.
    [[nodiscard]] std::string to_text(std::string_view name) const;
    [[nodiscard]] static std::expected<InstallJournal, std::string> parse(std::string_view text, std::string_view name);
};

[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& installation);
// Where a record that cannot be read is set aside (".<name>.unreadable-update-journal").
[[nodiscard]] std::filesystem::path set_aside_journal_path(const std::filesystem::path& installation);
// A fresh name for a staging folder (".<name>.update-<suffix>") or a spare (".<name>.swap-<suffix>").
[[nodiscard]] std::string staging_name(const std::filesystem::path& installation);
[[nodiscard]] std::string spare_name(const std::filesystem::path& installation);

// Replaces the record (at most a few KiB; a longer one is refused) through a temporary file that is flushed to the disk before the rename; the
// folder is flushed after it. Never writes through a link.
[[nodiscard]] std::expected<void, std::string> write_journal(const std::filesystem::path& installation,
                                                             const InstallJournal& journal, std::string_view name);
// The record, or none. A record that is a link, not a regular file, larger than its limit or
// unreadable is an error.
[[nodiscard]] std::expected<std::optional<InstallJournal>, std::string> read_journal(
    const std::filesystem::path& installation, std::string_view name);
[[nodiscard]] std::expected<void, std::string> remove_journal(const std::filesystem::path& installation);

// The folder's identity, without following a link; none when it is not a folder.
[[nodiscard]] std::optional<FolderId> folder_id(const std::filesystem::path& path);
// The names in a folder, sorted.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> entry_names(const std::filesystem::path& folder);
// Flushes a folder's entries (after a rename or a removal in it).
void sync_folder(const std::filesystem::path& folder);
// Removes a tree even when some of its folders are read-only; links are removed, never followed.
void remove_tree(const std::filesystem::path& root);

// The exclusive lock of installs on the installation's parent folder; released when dropped (and
// by the kernel when the process dies).
class InstallLock {
public:
    // None when another process holds it.
    [[nodiscard]] static std::expected<std::optional<InstallLock>, std::string> try_acquire(
        const std::filesystem::path& installation);

private:
    explicit InstallLock(support::fd::UniqueFd fd) : m_fd(std::move(fd)) {}
    support::fd::UniqueFd m_fd;
};

// Undoes a swap entry by entry, complete or cut off at any point: puts back every previous entry
// that the spare folder keeps and removes what the previous installation did not hold. Each
// action is reported to `at_step` (may be empty) as "<prefix>restored <name>" or
// "<prefix>removed <name>" (names in the program folder as "bin/<name>"). Running it again after
// an interruption goes on where it stopped.
[[nodiscard]] std::expected<void, std::string> undo_entry_swap(
    const std::filesystem::path& installation, const InstallJournal& journal,
    const std::function<void(std::string_view step)>& at_step = {}, std::string_view step_prefix = {});

// With the lock held: finishes or undoes the install that the record describes and removes its
// folders and the record; without a record, removes staging and spare folders that a crash left
// before one was written. `program` is the program's path inside the installation (for example
// "bin/<program>"). The result says what was done ("" when there was nothing to do); a
// record the recovery cannot trust (see above) is an error, and then nothing is touched.
[[nodiscard]] std::expected<std::string, std::string> recover_locked(const std::filesystem::path& installation,
                                                                     const std::filesystem::path& program,
                                                                     std::string_view journal_name);

// Takes the lock and recovers; nothing is done (and "" answered) while another process installs.
[[nodiscard]] std::expected<std::string, std::string> recover_unfinished_install(
    const std::filesystem::path& installation, const std::filesystem::path& program, std::string_view journal_name);

// Why the recovery would refuse the record beside the installation (the error recover_locked
// would give), or none when there is no record or the recovery can act on it. Only reads.
[[nodiscard]] std::optional<std::string> unfinished_install_blocker(const std::filesystem::path& installation,
                                                                    const std::filesystem::path& program,
                                                                    std::string_view journal_name);

}  // namespace framework::updater
