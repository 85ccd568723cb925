/*
 * Linux process helpers built on /proc. They give the running program's path and its arguments,
 * locate the resources folder beside the executable's folder, and replace this process with a new
 * run of an executable. relaunch_executable passes on the arguments this process was started with,
 * except the program name.
 */
#include "framework/process.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <fmt/format.h>

#include "framework/platform.hpp"
#include "support/text.hpp"

namespace framework {

std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(fmt::format("cannot resolve the executable path: {}", error.message()));
    }
    return path;
}

// cmdline ends each argument with a NUL. Splitting on NULs keeps empty arguments and then drops
// the first entry, the program name. Example: "app\0-v\0\0" gives {"-v", ""}. A file that cannot
// be read gives no arguments.
std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) {
        args.erase(args.begin());
    }
    return args;
}

// Example: "/opt/app/bin/app" gives "/opt/app/resources". A relative name with no folder, or an
// executable directly under the root, is refused.
std::expected<std::filesystem::path, std::string> resource_dir_for(const std::filesystem::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) {
        return std::unexpected(
            fmt::format("cannot resolve the resource directory of executable `{}`", executable.string()));
    }
    std::filesystem::path folder = executable.parent_path();
    if (!folder.has_parent_path() || folder == folder.root_path()) {
        return std::unexpected(
            fmt::format("cannot resolve the resource directory of executable `{}`", executable.string()));
    }
    return folder.parent_path() / "resources";
}

// execv returns only on failure, so the last line runs only when the start failed, and errno tells
// why. argv points into program and args, which stay alive until then.
std::expected<void, std::string> relaunch_executable(const std::filesystem::path& executable) {
    std::vector<std::string> args = current_arguments();
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(fmt::format("cannot start {}: {}", program, support::text::os_error_text(errno)));
}

}  // namespace framework
