#pragma once
// Where WebKit's web processes load the page channel's module from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace framework::gtk {

// A program's own module folder: "web-extensions" beside `executable` (installed, and for the
// program in the build tree). A program inside `build_tree` (a test of the build) that has no such
// folder uses `build_dir`; no other program looks there.
//
// WebKit loads every module it finds in the folder, and code in the web process can stamp page
// calls with any address. So a folder counts only if it is a real folder that holds the module
// and nothing else, the module a regular file, both owned by this user or root and writable by
// nobody else (neither by their group nor by others).
//
// A refusal says why, naming the folder or the module: "the page channel module <module> was not
// found in <folder>", "... is a symbolic link", "... is not a folder", "... is not a regular
// file", "... belongs to another user (uid <n>)", "... is writable by its group or by others (mode
// <mode>)", "the page channel module folder <folder> holds <name> beside the module (WebKit would
// load every module there)", "... cannot be read: <reason>".
[[nodiscard]] std::expected<std::filesystem::path, std::string>
find_web_extension_dir(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
                       const std::optional<std::filesystem::path>& build_dir);

} // namespace framework::gtk
