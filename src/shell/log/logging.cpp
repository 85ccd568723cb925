#include "log/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>

#include <fmt/format.h>
#include <set>
#include <system_error>

#include "support/fd.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace logging {
namespace {

// A variable that is set, valid UTF-8 and not blank, trimmed; nullopt otherwise.
std::optional<std::string> non_blank_env(const char* name) {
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

std::filesystem::path temp_logs_dir() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    temp = "/tmp";
  }
  return temp / "velmora" / "logs";
}

// The standard-error lines of one rotation, printed together when it ends.
class RotationReport {
 public:
  explicit RotationReport(std::string_view label) : m_label(label) {}

  void add(const std::string& text) {
    m_lines += fmt::format("[log rotation:{}] {}\n", m_label, text);
  }
  [[nodiscard]] bool failed() const { return !m_lines.empty(); }
  [[nodiscard]] const std::string& lines() const { return m_lines; }

 private:
  std::string_view m_label;
  std::string m_lines;
};

// Paths about which something was said on standard error, so that a problem that every line
// meets again is reported once: the logs whose last rotation failed (a rotation that cannot
// proceed, with backups that are folders, say, is tried again before every line of a full log,
// and reported again only after a rotation of that log has succeeded), and the desktop log paths
// that were found not to be regular files. A few dozen entries at most are kept.
class ReportedPaths {
 public:
  // True when `path` was not reported yet: the caller reports it now.
  bool first_report(const std::filesystem::path& path) {
    const std::lock_guard guard(m_lock);
    if (m_paths.size() >= MAX_REMEMBERED && !m_paths.contains(path.native())) {
      m_paths.clear();
    }
    return m_paths.insert(path.native()).second;
  }
  void forget(const std::filesystem::path& path) {
    const std::lock_guard guard(m_lock);
    m_paths.erase(path.native());
  }

 private:
  static constexpr std::size_t MAX_REMEMBERED = 64;
  std::mutex m_lock;
  std::set<std::string> m_paths;
};

ReportedPaths& failing_rotations() {
  static ReportedPaths paths;
  return paths;
}

ReportedPaths& refused_logs() {
  static ReportedPaths paths;
  return paths;
}

void print(const std::string& lines) {
  // One write so that concurrent reports do not interleave inside a line.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

void finish(const std::filesystem::path& path, const RotationReport& report) {
  if (!report.failed()) {
    failing_rotations().forget(path);
    return;
  }
  if (failing_rotations().first_report(path)) {
    print(report.lines());
  }
}

bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

// A path below something that is not a folder cannot name an existing file either (the log
// folder could not be created); the rotation treats it like a missing file.
bool cannot_exist(const std::error_code& error) {
  return is_not_found(error) || error == std::errc::not_a_directory;
}

// Removes `path` (a link itself, not what it points to); failures other than "not found" are
// reported with `what`.
void remove_backup(const std::filesystem::path& path, RotationReport& report,
                   std::string_view what) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && !is_not_found(error)) {
    report.add(fmt::format("failed to remove {} {}: {}", what, path.string(), error.message()));
  }
}

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 RotationReport& report, std::string_view verb) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) {
    report.add(fmt::format("failed to {} {} to {}: {}", verb, from.string(), to.string(),
                           error.message()));
  }
}

// Copies the live log into a new backup file: the source must still be a regular file, and the
// backup is created afresh, never written through a link or into a FIFO that took its name.
std::expected<void, int> copy_log(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  auto source = support::fd::open_regular_file(from);
  if (!source) {
    return std::unexpected(source.error().error == 0 ? EINVAL : source.error().error);
  }
  const support::fd::UniqueFd target(::open(
      to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!target) {
    return std::unexpected(errno);
  }
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(source->get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (count == 0) {
      return {};
    }
    if (auto written =
            support::fd::write_all(target.get(), std::string_view(buffer, static_cast<std::size_t>(count)));
        !written) {
      return std::unexpected(written.error());
    }
  }
}

void copy_then_truncate(const std::filesystem::path& path, const std::filesystem::path& first,
                        RotationReport& report) {
  if (auto copied = copy_log(path, first); !copied) {
    report.add(fmt::format("failed to copy {} to {}: {}", path.string(), first.string(),
                           support::text::os_error_text(copied.error())));
    return;
  }
  // Truncated through a descriptor that refuses a link or a FIFO put in the file's place.
  const support::fd::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status{};
  int error = 0;
  if (!file) {
    error = errno;
  } else if (::fstat(file.get(), &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (::ftruncate(file.get(), 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    report.add(fmt::format("failed to truncate active log {}: {}", path.string(),
                           support::text::os_error_text(error)));
  }
}

}  // namespace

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

std::string escape_line_breaks(std::string_view message) {
  // Fast path: most messages hold nothing to escape.
  const auto needs_escape = [](std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7f || byte == 0xc2 || byte == 0xe2;
    });
  };
  if (!needs_escape(message)) {
    return std::string(message);
  }
  std::string out;
  out.reserve(message.size() + 16);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    const std::string_view rest = message.substr(i);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (rest.starts_with("\xc2\x85")) {  // U+0085 NEXT LINE
      out += "\\u0085";
      i += 1;
    } else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {  // U+2028, U+2029
      out += rest[2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += message[i];
    }
  }
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point when, LogCategory category,
                            std::string_view message) {
  return fmt::format("[{}] [{}] {}\n",
                     support::time::format_local(when, support::time::LOG_TIMESTAMP_PATTERN),
                     category_word(category), escape_line_breaks(message));
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path, unsigned index) {
  std::filesystem::path rotated = path;
  rotated += fmt::format(".{}", index);
  return rotated;
}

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
  if (max_bytes == 0 || backups == 0) {
    return;
  }
  RotationReport report(label);
  // Only a regular file is rotated. Links are not followed: a log that is a link, a FIFO or a
  // device (/dev/null) is left alone, without a word, as the lines are not written there either.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) {
    if (!cannot_exist(error)) {
      report.add(fmt::format("failed to read metadata for {}: {}", path.string(), error.message()));
    }
    finish(path, report);
    return;
  }
  if (!std::filesystem::is_regular_file(status)) {
    return;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    if (!cannot_exist(error)) {
      report.add(fmt::format("failed to read metadata for {}: {}", path.string(), error.message()));
    }
    finish(path, report);
    return;
  }
  if (size < max_bytes) {
    return;
  }

  remove_backup(rotated_log_path(path, backups), report, "oldest backup");
  for (unsigned index = backups - 1; index >= 1; --index) {
    const auto current = rotated_log_path(path, index);
    std::error_code status_error;
    const auto backup_status = std::filesystem::symlink_status(current, status_error);
    if (status_error || !std::filesystem::exists(backup_status)) {
      continue;
    }
    const auto next = rotated_log_path(path, index + 1);
    remove_backup(next, report, "backup");
    rename_file(current, next, report, "rename");
  }
  const auto first = rotated_log_path(path, 1);
  remove_backup(first, report, "first backup");
  if (mode == RotationMode::Rename) {
    rename_file(path, first, report, "rotate");
  } else {
    copy_then_truncate(path, first, report);
  }
  finish(path, report);
}

void append_desktop_log(LogCategory category, std::string_view message,
                        const std::optional<std::filesystem::path>& root,
                        std::string_view file_name, std::uint64_t max_bytes, unsigned backups,
                        std::mutex& lock) {
  const std::filesystem::path path = resolve_desktop_log_path(root, file_name);
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }

  const std::lock_guard guard(lock);
  rotate_log_if_needed(path, max_bytes, backups, "desktop", RotationMode::Rename);
  const std::string line = format_log_line(std::chrono::system_clock::now(), category, message);
  // Only a regular file receives lines: nothing blocks on a FIFO, and a link is not followed.
  // Such a path is mentioned once on standard error; other open failures lose the line silently.
  const auto file = support::fd::open_regular_file_for_append(path);
  if (!file) {
    if (file.error().text == support::fd::NOT_REGULAR_FILE && refused_logs().first_report(path)) {
      print(fmt::format("[desktop log] {} is not a regular file; its lines are not written\n",
                        path.string()));
    }
    return;
  }
  (void)support::fd::write_all(file->get(), line);
}

}  // namespace logging
