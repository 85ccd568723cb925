/*
 * Formats log lines, picks log file locations from environment variables, roots and the temp
 * folder, and rotates files by size. append_desktop_log ties these together: it resolves the path,
 * creates the folder, takes the caller's mutex, rotates if needed and appends one line. Rotation
 * shifts the numbered backups up by one, dropping the oldest, then turns the active file into
 * backup 1, either by renaming it or by copying and truncating it. Failures go to stderr through
 * report and are never thrown, so logging cannot stop the caller.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "support/fd.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace logging {
namespace {

// A variable that is set, valid UTF-8 and not blank, trimmed; nullopt otherwise.
std::optional<std::string> non_blank_env(const char* name) {
  // getenv returns null for an unset variable. Invalid UTF-8 and whitespace-only values are also
  // treated as unset.
  const char* raw = std::getenv(name);
  if (raw == nullptr) {
    return std::nullopt;
  }
  const std::string_view value(raw);
  if (!support::text::is_valid_utf8(value)) {
    return std::nullopt;
  }
  const std::string_view trimmed = support::text::trim(value);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// If the temp folder cannot be found, "/tmp" is used instead, giving "/tmp/velmora/logs".
std::filesystem::path temp_logs_dir() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    temp = "/tmp";
  }
  return temp / "velmora" / "logs";
}

void report(std::string_view label, const std::string& text) {
  // One write so that concurrent rotations do not interleave inside a line.
  const std::string line = fmt::format("[log rotation:{}] {}\n", label, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

// A path below something that is not a folder cannot name an existing file either (the log
// folder could not be created); the rotation treats it like a missing file.
bool cannot_exist(const std::error_code& error) {
  return is_not_found(error) || error == std::errc::not_a_directory;
}

// Removes `path`; failures other than "not found" are reported with `what`.
void remove_backup(const std::filesystem::path& path, std::string_view label,
                   std::string_view what) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && !is_not_found(error)) {
    report(label, fmt::format("failed to remove {} {}: {}", what, path.string(), error.message()));
  }
}

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string_view label, std::string_view verb) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) {
    report(label, fmt::format("failed to {} {} to {}: {}", verb, from.string(), to.string(),
                              error.message()));
  }
}

// Copies before truncating, so if the copy fails the active log is left untouched. Truncating in
// place keeps the same file, so descriptors already open on it keep writing to the active log.
void copy_then_truncate(const std::filesystem::path& path, const std::filesystem::path& first,
                        std::string_view label) {
  std::error_code error;
  std::filesystem::copy_file(path, first, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    report(label, fmt::format("failed to copy {} to {}: {}", path.string(), first.string(),
                              error.message()));
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code open_error(errno, std::generic_category());
    report(label,
           fmt::format("failed to truncate active log {}: {}", path.string(), open_error.message()));
    return;
  }
  ::close(fd);
}

}  // namespace

// Values outside the four cases fall back to "runtime".
std::string_view category_word(LogCategory category) noexcept {
  switch (category) {
    case LogCategory::Startup:
      return "startup";
    case LogCategory::Runtime:
      return "runtime";
    case LogCategory::Restart:
      return "restart";
    case LogCategory::Shutdown:
      return "shutdown";
  }
  return "runtime";
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogCategory category,
                            std::string_view message) {
  return fmt::format("[{}] [{}] {}\n",
                     support::time::format_local(when, support::time::LOG_TIMESTAMP_PATTERN),
                     category_word(category), message);
}

// Appends to the whole file name rather than replacing the extension: "desktop.log" with index 2
// gives "desktop.log.2".
std::filesystem::path rotated_log_path(const std::filesystem::path& path, unsigned index) {
  std::filesystem::path rotated = path;
  rotated += fmt::format(".{}", index);
  return rotated;
}

// Order of precedence: VELMORA_DESKTOP_LOG_PATH is used as the full path and file_name is ignored.
// Next comes VELMORA_ROOT/logs/file_name, then root/logs/file_name, then the temp logs folder.
std::filesystem::path resolve_desktop_log_path(const std::optional<std::filesystem::path>& root,
                                               std::string_view file_name) {
  if (auto explicit_path = non_blank_env("VELMORA_DESKTOP_LOG_PATH")) {
    return std::filesystem::path(*explicit_path);
  }
  if (auto env_root = non_blank_env("VELMORA_ROOT")) {
    return std::filesystem::path(*env_root) / "logs" / file_name;
  }
  if (root) {
    return *root / "logs" / file_name;
  }
  return temp_logs_dir() / file_name;
}

// Unlike the desktop log, an explicit root wins over VELMORA_ROOT, and there is no variable that
// names the file directly.
std::filesystem::path resolve_backend_log_path(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root) {
  constexpr std::string_view file_name = "backend.log";
  if (root) {
    return *root / "logs" / file_name;
  }
  if (auto env_root = non_blank_env("VELMORA_ROOT")) {
    return std::filesystem::path(*env_root) / "logs" / file_name;
  }
  if (fallback_root) {
    return *fallback_root / "logs" / file_name;
  }
  return temp_logs_dir() / file_name;
}

void rotate_log_if_needed(const std::filesystem::path& path, std::uint64_t max_bytes,
                          unsigned backups, std::string_view label, RotationMode mode) {
  // A zero limit or zero backups turns rotation off.
  if (max_bytes == 0 || backups == 0) {
    return;
  }
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A missing log file, or one whose folder could not be created, is not an error. There is simply
  // nothing to rotate yet.
  if (error) {
    if (!cannot_exist(error)) {
      report(label, fmt::format("failed to read metadata for {}: {}", path.string(),
                                error.message()));
    }
    return;
  }
  // Rotation starts at the limit itself: with max_bytes 1000, a 999-byte file stays and a
  // 1000-byte file rotates.
  if (size < max_bytes) {
    return;
  }

  // Removes backup number `backups` to make room, because every other backup moves up one place.
  remove_backup(rotated_log_path(path, backups), label, "oldest backup");
  // Walks downward so each rename goes into a slot that was just vacated. With 3 backups: .3 is
  // removed, .2 moves to .3, then .1 moves to .2. With 1 backup the loop does not run, because the
  // index starts at 0.
  for (unsigned index = backups - 1; index >= 1; --index) {
    const auto current = rotated_log_path(path, index);
    std::error_code status_error;
    const auto status = std::filesystem::status(current, status_error);
    // Missing backups are skipped, so gaps in the numbering are allowed.
    if (status_error || !std::filesystem::exists(status)) {
      continue;
    }
    const auto next = rotated_log_path(path, index + 1);
    remove_backup(next, label, "backup");
    rename_file(current, next, label, "rename");
  }
  const auto first = rotated_log_path(path, 1);
  // Clears .1 so the active file can take its place.
  remove_backup(first, label, "first backup");
  // After a rename, the next append creates a fresh file through O_CREAT.
  if (mode == RotationMode::Rename) {
    rename_file(path, first, label, "rotate");
  } else {
    copy_then_truncate(path, first, label);
  }
}

void append_desktop_log(LogCategory category, std::string_view message,
                        const std::optional<std::filesystem::path>& root,
                        std::string_view file_name, std::uint64_t max_bytes, unsigned backups,
                        std::mutex& lock) {
  const std::filesystem::path path = resolve_desktop_log_path(root, file_name);
  // Errors are ignored. If the folder is missing, rotation treats the file as absent and the open
  // below fails, so the line is dropped.
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }

  // Rotation and the append happen under the same lock, so callers sharing this mutex never rotate
  // the file while another is writing to it.
  const std::lock_guard guard(lock);
  rotate_log_if_needed(path, max_bytes, backups, "desktop", RotationMode::Rename);
  const std::string line = format_log_line(std::chrono::system_clock::now(), category, message);
  // O_APPEND puts each line at the end of the file. If the open fails, or write_all reports an
  // error, the line is dropped without a report.
  const support::fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) {
    return;
  }
  (void)support::fd::write_all(file.get(), line);
}

}  // namespace logging
