/*
 * Sends every shell log line to logging::append_desktop_log with the fixed desktop log name, size
 * limit, backup count and shared write lock, so the four public loggers differ only in the
 * category they tag. The data root comes from the home directory, found through HOME first and the
 * password database second, and is worked out again on every call. stop_process writes its message
 * to standard error and aborts.
 */
#include "log/app_helpers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logging.hpp"

namespace app_helpers {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf returns -1 when the system sets no limit; the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with `found` null when the uid has no entry, so both are checked, and
  // an empty home field is refused like a missing one.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

void append(logging::LogCategory category, std::string_view message) {
  logging::append_desktop_log(category, message, default_root_dir(), DESKTOP_LOG_FILE_NAME,
                              DESKTOP_LOG_MAX_BYTES, DESKTOP_LOG_BACKUPS, DESKTOP_LOG_WRITE_LOCK);
}

}  // namespace

std::optional<std::filesystem::path> default_root_dir() {
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".velmora";
}

void append_startup_log(std::string_view message) {
  append(logging::LogCategory::Startup, message);
}
void append_desktop_log(std::string_view message) {
  append(logging::LogCategory::Runtime, message);
}
void append_restart_log(std::string_view message) {
  append(logging::LogCategory::Restart, message);
}
void append_shutdown_log(std::string_view message) {
  append(logging::LogCategory::Shutdown, message);
}

void stop_process(std::string_view message) noexcept {
  // The precision argument bounds the output, because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace app_helpers
