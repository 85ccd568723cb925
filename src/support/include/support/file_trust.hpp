// Whether a program may trust a file or folder it is about to run or load from: one rule for the
// backend guard's program and the page channel's module folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace support::file_trust {

// What makes a file or folder one that someone else could change, as the end of a sentence about
// it ("belongs to another user (uid 1001)", "is writable by its group or by others (mode 0775)"),
// or nothing when only this user (or root) can: another owner than this user or root, or a write
// permission for its group or for others (an access list that grants writing to anyone else shows
// in the group bits too).
std::optional<std::string> foreign_hands(const struct stat& entry);

// Whether `path` lies inside `folder`, both as the file system resolves them (links followed);
// false when either cannot be resolved.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace support::file_trust
