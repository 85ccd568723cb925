/*
 * Judges whether a file's stat entry leaves it in hands other than this user's or root's, and
 * whether a path resolves to somewhere strictly below a folder.
 */
#include "support/file_trust.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace support::file_trust {

std::optional<std::string> foreign_hands(const struct stat& entry) {
  // A root-owned file counts as acceptable. The returned text names the objection, and nullopt
  // means none.
  if (entry.st_uid != ::geteuid() && entry.st_uid != 0) {
    return fmt::format("belongs to another user (uid {})", entry.st_uid);
  }
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("is writable by its group or by others (mode {:04o})", entry.st_mode & 07777);
  }
  return std::nullopt;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  const auto resolved_folder = std::filesystem::weakly_canonical(folder, error);
  if (error || resolved_folder.empty()) {
    return false;
  }
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  if (error) {
    return false;
  }
  // Compares component by component: for folder /a, path /a/b is inside, /a itself is not since
  // nothing follows, and /ab is not.
  const auto [end, at] = std::ranges::mismatch(resolved_folder, resolved);
  return end == resolved_folder.end() && at != resolved.end();
}

}  // namespace support::file_trust
