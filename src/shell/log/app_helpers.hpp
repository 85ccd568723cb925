#pragma once
// The four desktop loggers every part of the shell logs through, the default data root, and the
// deliberate stop for states that cannot occur.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace app_helpers {

inline constexpr std::string_view DESKTOP_LOG_FILE_NAME = "desktop.log";
inline constexpr std::uint64_t DESKTOP_LOG_MAX_BYTES = 5'242'880;
inline constexpr unsigned DESKTOP_LOG_BACKUPS = 5;

// Guards no data, only the right to rotate and append to the desktop log, one line at a time.
// Always the innermost lock. A std::mutex is constant-initialised, so it exists before any code
// can log, even from a static initialiser; it has no poisoned state to report.
inline constinit std::mutex DESKTOP_LOG_WRITE_LOCK;

// A one-argument logger. Routines that log on behalf of several callers take one of the four
// loggers below in this form; the logger passed fixes the category of their lines.
using Logger = std::function<void(std::string_view)>;

// The home directory joined with ".velmora"; nullopt when the home directory is unknown.
// Looked up afresh on every call.
[[nodiscard]] std::optional<std::filesystem::path> default_root_dir();

void append_startup_log(std::string_view message);   // category startup
void append_desktop_log(std::string_view message);   // category runtime
void append_restart_log(std::string_view message);   // category restart
void append_shutdown_log(std::string_view message);  // category shutdown

// The deliberate stop for states that cannot occur in correct use: prints the message to
// standard error and aborts.
[[noreturn]] void stop_process(std::string_view message) noexcept;

}  // namespace app_helpers
