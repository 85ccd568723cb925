#pragma once
// The shared state file "desktop_state.json": where it lives, and the small file operations its
// three writers (desktop settings, shell locale, update channel) share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_state {

inline constexpr std::string_view STATE_FILE_NAME = "desktop_state.json";

// VELMORA_ROOT (trimmed, when set, valid UTF-8 and not blank) / "data" / "desktop_state.json";
// else root / "data" / "desktop_state.json"; else nullopt: there is no state file. The
// environment is read on every call.
[[nodiscard]] std::optional<std::filesystem::path> resolve_desktop_state_path(
    const std::optional<std::filesystem::path>& root);

// The temporary file beside `path`: its file name followed by ".tmp".
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Reads the whole file as UTF-8 text. nullopt when the file does not exist; a failure (something
// other than a regular file, a file over support::fd::SMALL_FILE_LIMIT bytes, text that is not
// valid UTF-8) carries the error text. Never blocks on a FIFO or device.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_utf8_file(
    const std::filesystem::path& path);

// Creates `directory` with every missing ancestor; the error text on failure.
[[nodiscard]] std::expected<void, std::string> create_parent_directories(
    const std::filesystem::path& directory);

// Which step of a file replacement failed.
enum class ReplaceStage : std::uint8_t {
  CreateTemporary,  // the temporary file could not be created or truncated
  WriteTemporary,   // writing or flushing it to the disk failed
  Rename,           // it could not be renamed over the target
};

struct ReplaceFailure {
  ReplaceStage stage;
  std::string error;  // the operating system's error text
};

// Replaces `path` with `content` so that readers never see a half-written file: removes whatever
// stands at the temporary name beside it, creates the temporary file afresh (exclusively, never
// through a link), writes and flushes it to the disk, renames it over `path` (a link there is
// replaced, not followed) and flushes the folder. A failure after the temporary file was created
// leaves it where it is.
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path,
                                                               std::string_view content);

// The state file's writer for one kind of state, `what` ("desktop settings", "update channel"):
// creates the file's folder, serialises, and replaces the file with the text (replace_file). The
// failures read "Failed to create {what} directory {folder}: {error}", "Failed to serialize
// {what} state: {error}", "Failed to create temporary {what} state file {temporary}: {error}",
// "Failed to write temporary {what} state file {temporary}: {error}" and "Failed to atomically
// replace {what} state file {path}: {error}".
[[nodiscard]] std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                                std::string_view what,
                                                                const std::function<std::string()>& serialise);

}  // namespace desktop_state
