#pragma once
// The category-tagged text logs: line form, the placement of "desktop.log" and "backend.log",
// and the size-based rotation both logs share.
//
// Logging never fails towards its caller: a line that cannot be written is lost silently, and
// rotation problems are reported on standard error only, in lines that begin with "[log rotation:".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

enum class LogCategory : std::uint8_t { Startup, Runtime, Restart, Shutdown };

// The word a line carries for its category: "startup", "runtime", "restart", "shutdown".
[[nodiscard]] std::string_view category_word(LogCategory category) noexcept;

// How a due rotation moves the live file to backup 1.
enum class RotationMode : std::uint8_t {
  // Rename the live file; the next writer creates a new one.
  Rename,
  // Copy the live file, then truncate it in place, so a process that holds it open for appending
  // keeps writing into the same file.
  CopyAndTruncate,
};

// The message as one line: a line feed becomes "\n", a carriage return "\r", any other control
// character but the tab (and DEL) "\xNN", and the Unicode line breaks U+0085, U+2028 and U+2029
// "\u0085", "\u2028" and "\u2029". Messages carry text from pages and files (a locale, an
// address): escaped, such text can neither end its line nor start one that looks like another
// category's. Everything else is kept as it is.
[[nodiscard]] std::string escape_line_breaks(std::string_view message);

// "[<timestamp>] [<category>] <message>\n", the timestamp in the local time zone with the pattern
// "%Y-%m-%d %H:%M:%S%.3f %z". The message is written with escape_line_breaks (not cut).
[[nodiscard]] std::string format_log_line(std::chrono::system_clock::time_point when,
                                          LogCategory category, std::string_view message);

// The whole path of backup `index` of `path`: the path followed by ".<index>".
[[nodiscard]] std::filesystem::path rotated_log_path(const std::filesystem::path& path,
                                                     unsigned index);

// The desktop log's place, the first rule that applies: VELMORA_DESKTOP_LOG_PATH (trimmed, the
// whole path); VELMORA_ROOT (trimmed) / "logs" / file_name; root / "logs" / file_name; the
// temporary directory / "velmora" / "logs" / file_name. Blank or non-UTF-8 variables are ignored.
// The environment is read on every call.
[[nodiscard]] std::filesystem::path resolve_desktop_log_path(
    const std::optional<std::filesystem::path>& root, std::string_view file_name);

// The size at which "backend.log" is rotated, and how many rotated copies are kept: by the start
// of a backend (rename mode) and by the rotator while it runs (copy-and-truncate mode).
inline constexpr std::uint64_t BACKEND_LOG_MAX_BYTES = 20'971'520;
inline constexpr unsigned BACKEND_LOG_BACKUPS = 5;

// The backend log's place: root / "logs" / "backend.log" when a root is given; else VELMORA_ROOT
// (trimmed) / "logs" / "backend.log"; else fallback_root / "logs" / "backend.log"; else the
// temporary directory / "velmora" / "logs" / "backend.log".
[[nodiscard]] std::filesystem::path resolve_backend_log_path(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root);

// Rotates `path` when its size has reached `max_bytes`, keeping `backups` numbered backups
// (".1" newest). Does nothing when `max_bytes` or `backups` is 0 or the file does not exist.
// Takes no lock of its own; `label` names the log in the standard-error lines.
void rotate_log_if_needed(const std::filesystem::path& path, std::uint64_t max_bytes,
                          unsigned backups, std::string_view label, RotationMode mode);

// Appends one line to the desktop log: resolves the path from `root` and `file_name`, creates the
// folder, then under `lock` rotates the file if due (label "desktop", rename mode), reads the
// clock and appends the line. Every failure is silent.
void append_desktop_log(LogCategory category, std::string_view message,
                        const std::optional<std::filesystem::path>& root,
                        std::string_view file_name, std::uint64_t max_bytes, unsigned backups,
                        std::mutex& lock);

}  // namespace logging
