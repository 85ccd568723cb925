// The record of an install in progress, kept beside the installation, and the recovery that
// finishes or undoes an install a crash (or power loss) interrupted.
//
// Beside the installation "<parent>/<name>" an install uses, all in the parent folder:
//   ".<name>.update-journal"   the record (written through a temporary file, flushed, renamed)
//   ".<name>.update-<suffix>"  the staging folder; after the swap it holds the previous version
//   ".<name>.swap-<suffix>"    the spare name of the swap by three renames
// The record names the staging folder, the spare name and the identity (device, inode) of the
// previous installation's folder, which every rename keeps; so wherever a crash left the folders,
// the previous version can be found. Until the record says "committed" the previous version is
// the one that counts: recovery puts it back at the installation's path. Once committed, recovery
// keeps the new one. Either way it removes every other folder of the install, then the record.
//
// An install and a recovery hold an exclusive lock on the parent folder, so that a launch never
// recovers an install that another process is still running.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace framework::updater {

struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

struct InstallJournal {
    enum class State { Pending, Committed };
    State state = State::Pending;
    // The previous installation's folder.
    FolderId previous;
    // Names in the installation's parent folder.
    std::string staging;
    std::string spare;

    [[nodiscard]] std::string to_text() const;
    [[nodiscard]] static std::expected<InstallJournal, std::string> parse(std::string_view text);
};

[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& installation);
// A fresh name for a staging folder (".<name>.update-<suffix>") or a spare (".<name>.swap-<suffix>").
[[nodiscard]] std::string staging_name(const std::filesystem::path& installation);
[[nodiscard]] std::string spare_name(const std::filesystem::path& installation);

// Replaces the record through a temporary file that is flushed to the disk before the rename; the
// folder is flushed after it. Never writes through a link.
[[nodiscard]] std::expected<void, std::string> write_journal(const std::filesystem::path& installation,
                                                             const InstallJournal& journal);
// The record, or none. A record that is a link, not a regular file, larger than a few KiB or
// unreadable is an error.
[[nodiscard]] std::expected<std::optional<InstallJournal>, std::string> read_journal(
    const std::filesystem::path& installation);
[[nodiscard]] std::expected<void, std::string> remove_journal(const std::filesystem::path& installation);

// The folder's identity, without following a link; none when it is not a folder.
[[nodiscard]] std::optional<FolderId> folder_id(const std::filesystem::path& path);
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

// With the lock held: finishes or undoes the install that the record describes and removes its
// folders and the record; without a record, removes staging and spare folders that a crash left
// before one was written. The result says what was done ("" when there was nothing to do).
[[nodiscard]] std::expected<std::string, std::string> recover_locked(const std::filesystem::path& installation);

// Takes the lock and recovers; nothing is done (and "" answered) while another process installs.
[[nodiscard]] std::expected<std::string, std::string> recover_unfinished_install(
    const std::filesystem::path& installation);

}  // namespace framework::updater
