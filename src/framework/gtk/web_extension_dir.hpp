#pragma once
// Where WebKit's web processes load the page channel's module from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace framework::gtk {

// A program's own module folder: "web-extensions" beside `executable` (installed, and for the
// program in the build tree). A program inside `build_tree` (a test of the build) that has none
// uses `build_dir`; no other program looks there. WebKit loads every module of the folder, so a
// folder counts only if it is a real folder holding the module as a regular file, each owned by
// this user or root and writable by nobody else.
// Failure: "the page channel module <module> was not found in <folder beside the executable>".
[[nodiscard]] std::expected<std::filesystem::path, std::string>
find_web_extension_dir(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& build_tree,
                       const std::optional<std::filesystem::path>& build_dir);

} // namespace framework::gtk
