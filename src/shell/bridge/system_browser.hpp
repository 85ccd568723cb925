#pragma once
// Starting a program that must outlive its request without being waited for: the system browser
// opener. The program runs as a grandchild, so no zombie of it is ever left to this process.

#include <expected>
#include <string>
#include <vector>

namespace bridge::system_browser {

// The opener of this platform, looked up through PATH.
inline constexpr std::string_view SYSTEM_OPENER = "xdg-open";

// Starts `program` (looked up through this process's PATH when it holds no "/") with `args`, this
// process's environment and the null device on its standard streams. Returns once the program has
// been executed; a failure to execute it carries the system's error text. The program is never
// waited for: an intermediate child forks it and exits at once, and only that child is reaped.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::string& program,
                                                              const std::vector<std::string>& args);

}  // namespace bridge::system_browser
