// Installing an update package: a .tar.gz of the application folder (entries such as
// "bin/<program>" and "resources/..."; a leading "./" is allowed) is extracted
// into a staging folder beside the installation, checked there, and swapped with it by a rename
// (entry by entry where the file system cannot exchange two folders).
// The previous installation stays beside it until the update is committed, so a rollback can put
// it back; a record beside the installation lets the next launch finish or undo an install that a
// crash interrupted (see updater_journal.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <optional>

#include "framework/updater_download.hpp"
#include "framework/updater_journal.hpp"

namespace framework::updater {

// Limits of what one package may unpack to.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 8ULL * 1024 * 1024 * 1024;
inline constexpr std::size_t MAX_ENTRIES = 200'000;
inline constexpr std::size_t MAX_ENTRY_PATH_BYTES = 1024;

// An archive member's name made into a relative path inside the package: no absolute path, no
// ".." part, no empty name, no NUL byte, not longer than MAX_ENTRY_PATH_BYTES; "." parts and
// repeated slashes are dropped. The result uses "/" separators and has no trailing slash; "" is
// the package folder itself.
[[nodiscard]] std::expected<std::string, std::string> normalize_entry_path(std::string_view name);
// A symbolic link at `link_path` (a normalised entry path) pointing to `target` must stay inside
// the package: relative, and never climbing above the package folder.
[[nodiscard]] std::expected<void, std::string> check_link_target(std::string_view link_path, std::string_view target);

// Unpacks the open package file `fd`, read from its start, into `folder` (which must exist and be
// empty): regular files, folders and symbolic links only, every path and link checked, nothing
// written through a link. Afterwards every link in the tree is resolved and must stay inside
// `folder`.
[[nodiscard]] std::expected<void, std::string> extract_package_file(int fd, const std::filesystem::path& folder);

// Seams and checks of one install.
struct InstallOptions {
    // Checks the unpacked package (the folder about to become the installation) before the swap.
    std::function<std::expected<void, std::string>(const std::filesystem::path& staged)> check_staged;
    // false swaps entry by entry, as where the file system refuses an atomic exchange.
    bool atomic_exchange = true;
    // Called with the name of each step boundary as the install reaches it: "staging" (the record
    // written, the staging folder made), "staged" (unpacked and checked), then for a swap entry by
    // entry "swap: recorded" (the previous entries listed in the record), "swap: preserved bin"
    // (its files kept in the spare folder), "swap: moved out <name>" and "swap: moved in <name>"
    // for each other entry in name order, "swap: placed bin/<name>" for each staged file of bin,
    // the program last, and "swap: removed bin/<name>" for each previous one the package does not
    // hold; then "swapped" (before the verdict), then on a commit "committing", "committed",
    // "cleaned", on a rollback (entry by entry) "rollback: restored <name>" and "rollback: removed
    // <name>" as undo_entry_swap reports them, then "rolled back".
    std::function<void(std::string_view step)> at_step;
};

// A swapped installation, waiting for the caller's verdict. Dropping it without commit() rolls
// back. It holds the install lock and the record of the install until then; a process that dies
// before the verdict leaves both to the recovery of the next launch or install.
class InstalledUpdate {
public:
    InstalledUpdate(std::filesystem::path installation, std::filesystem::path previous, InstallJournal journal,
                    std::string journal_name, InstallLock lock, std::function<void(bool committed)> on_end,
                    InstallOptions options);
    InstalledUpdate(InstalledUpdate&& other) noexcept;
    InstalledUpdate& operator=(InstalledUpdate&&) = delete;
    InstalledUpdate(const InstalledUpdate&) = delete;
    ~InstalledUpdate();

    // Records the commit, then removes the previous installation and the record.
    void commit();
    // Puts the previous installation back and removes the new one and the record.
    [[nodiscard]] std::expected<void, std::string> rollback();

    // Where the previous installation waits (for tests and messages): a folder holding it whole.
    [[nodiscard]] const std::filesystem::path& previous() const { return m_previous; }

private:
    void step(std::string_view name) const;
    void finish(bool committed);

    std::filesystem::path m_installation;
    std::filesystem::path m_previous;
    InstallJournal m_journal;
    std::string m_journal_name;
    std::optional<InstallLock> m_lock;
    std::function<void(bool)> m_on_end;
    InstallOptions m_options;
    bool m_done = false;
};

// The package replaces the whole installation folder, so that folder must hold nothing but what
// an application folder holds, "bin", "resources" and "share" (what `cmake --install` lays out): a
// program run from a build tree or from a shared prefix such as /usr would otherwise have the
// update move away, and then delete, everything around it. The error names the first other entry.
[[nodiscard]] std::expected<void, std::string> check_application_folder(const std::filesystem::path& installation);

// Unpacks `package` beside `installation`, checks it there and swaps it in. The installation
// folder must pass check_application_folder. The package must hold `executable_relative` (for
// example "bin/<program>") as an executable regular file, so that a restart finds the program. An
// install that an earlier one left unfinished is recovered first. `on_end` runs once when the
// result is committed or rolled back (or when nothing was installed). `journal_name` opens the
// install's record (UpdaterNames::journal_name).
[[nodiscard]] std::expected<InstalledUpdate, std::string> install_package(
    const PackageFile& package, const std::filesystem::path& installation,
    const std::filesystem::path& executable_relative, std::string_view journal_name,
    std::function<void(bool committed)> on_end, const InstallOptions& options = {});

}  // namespace framework::updater
