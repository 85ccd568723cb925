#pragma once
// The backend child's PATH: tool directories that a desktop session's PATH often lacks (user
// binaries, Node version managers, Homebrew, /usr/local) put in front of the shell's own PATH;
// and the launch command as log lines and error texts show it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/launch_plan.hpp"
#include "log/app_helpers.hpp"

namespace backend::path {

// The comparison key of a PATH entry: the path rebuilt from its components, so that repeated
// separators, "." components and a trailing separator make no difference.
[[nodiscard]] std::string path_key(std::string_view path);

// Appends `candidate` (spelled as given) to `accepted` when it is a non-empty existing directory
// whose key is not yet in `seen`; otherwise drops it silently.
void add_path_candidate(const std::string& candidate, std::set<std::string>& seen,
                        std::vector<std::string>& accepted);

// Writes "backend PATH augmented with {} prepended directories: {}".
void log_backend_path_augmentation(const std::vector<std::string>& accepted,
                                   const app_helpers::Logger& log);

// The shell's PATH with the accepted candidates put first, or nullopt when no candidate was
// accepted (the child then inherits PATH) or the result cannot be joined (logged).
[[nodiscard]] std::optional<std::string> build_backend_path_override(
    const app_helpers::Logger& log);

}  // namespace backend::path

namespace app_helpers {

// The backend child's PATH override, computed once per process on the first call (with the
// desktop logger); later calls return the same value without reading the environment.
[[nodiscard]] const std::optional<std::string>& backend_path_override();

// The program followed by every argument, for log and error texts.
[[nodiscard]] std::vector<std::string> build_debug_command(const launch_plan::LaunchPlan& plan);

// The debug form of such a list: ["a", "b"].
[[nodiscard]] std::string format_debug_command(const std::vector<std::string>& command);

}  // namespace app_helpers
