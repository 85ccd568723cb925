// Installing an update package: a .tar.gz of the application folder (entries such as
// "bin/velmora-desktop" and "resources/backend/..."; a leading "./" is allowed) is extracted
// into a staging folder beside the installation and swapped with it by a rename. The previous
// installation stays beside it until the update is committed, so a rollback can put it back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Unpacks `package` into `folder` (which must exist and be empty): regular files, folders and
// symbolic links only, every path and link checked, nothing written through a link. Afterwards
// every link in the tree is resolved and must stay inside `folder`.
[[nodiscard]] std::expected<void, std::string> extract_package(std::span<const std::uint8_t> package,
                                                               const std::filesystem::path& folder);

// Swaps the folders `a` and `b` by three renames through a spare name made in `spare_parent`, for
// file systems without an atomic exchange. When a step fails the earlier ones are undone, so both
// paths hold what they held before.
[[nodiscard]] std::expected<void, std::string> exchange_by_renames(const std::filesystem::path& a,
                                                                   const std::filesystem::path& b,
                                                                   const std::filesystem::path& spare_parent);

// A swapped installation, waiting for the caller's verdict. Dropping it without commit() rolls
// back.
class InstalledUpdate {
public:
    InstalledUpdate(std::filesystem::path installation, std::filesystem::path previous,
                    std::function<void(bool committed)> on_end);
    InstalledUpdate(InstalledUpdate&& other) noexcept;
    InstalledUpdate& operator=(InstalledUpdate&&) = delete;
    InstalledUpdate(const InstalledUpdate&) = delete;
    ~InstalledUpdate();

    // Keeps the new installation and removes the previous one.
    void commit();
    // Puts the previous installation back and removes the new one.
    [[nodiscard]] std::expected<void, std::string> rollback();

    // Where the previous installation waits (for tests and messages).
    [[nodiscard]] const std::filesystem::path& previous() const { return m_previous; }

private:
    void finish(bool committed);

    std::filesystem::path m_installation;
    std::filesystem::path m_previous;
    std::function<void(bool)> m_on_end;
    bool m_done = false;
};

// Unpacks `package` beside `installation` and swaps it in. The installation folder may hold only
// "bin", "resources" and "share" (what `cmake --install` lays out), since all of it is replaced.
// The package must hold
// `executable_relative` (for example "bin/velmora-desktop") as an executable regular file, so
// that a restart finds the program. `on_end` runs once when the result is committed or rolled
// back (or when nothing was installed).
[[nodiscard]] std::expected<InstalledUpdate, std::string> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& installation,
    const std::filesystem::path& executable_relative, std::function<void(bool committed)> on_end);

}  // namespace framework::updater
