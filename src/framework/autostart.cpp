// Launch at login through an XDG autostart entry.
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "framework/plugins.hpp"
#include "support/text.hpp"

namespace framework {

namespace {

// Quotes one argument of an Exec line as the desktop entry format wants: reserved characters
// force double quotes, inside which '"', '`', '$' and '\' are escaped; '%' is doubled anywhere.
std::string exec_argument(std::string_view arg) {
    // Any of these characters, or an empty argument, puts the argument in double quotes; for
    // example my app becomes "my app", and a$b becomes "a\$b".
    constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted so that it stays a separate, empty argument ("") instead of
    // vanishing from the Exec line.
    bool quote = arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos;
    std::string out;
    if (quote) {
        out += '"';
    }
    for (char c : arg) {
        // '%' starts a field code in an Exec line, so it is doubled even outside quotes; 50% is
        // not quoted and becomes 50%%.
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

// Values of other keys are single lines: line breaks become spaces.
std::string one_line(std::string_view text) {
    // Both '\n' and '\r' become spaces, so a stray line break cannot start a new key in the entry.
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

}  // namespace

// m_faults may be empty; when set, at_entry consults it before every file operation.
AutostartManager::AutostartManager(std::string identifier, std::string app_name, std::filesystem::path executable,
                                   std::vector<std::string> args, FaultSource faults)
    : m_identifier(std::move(identifier)),
      m_app_name(std::move(app_name)),
      m_executable(std::move(executable)),
      m_args(std::move(args)),
      m_faults(std::move(faults)) {}

std::expected<std::filesystem::path, std::string> AutostartManager::entry_path() const {
    std::filesystem::path config;
    // XDG_CONFIG_HOME counts only if it is absolute; a relative or empty value falls back to HOME.
    // For example, with it unset, HOME=/home/u and identifier x, the entry is
    // /home/u/.config/autostart/x.desktop.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        config = std::filesystem::path(home) / ".config";
    } else {
        return std::unexpected(std::string(
            "Failed to locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
    }
    return config / "autostart" / (m_identifier + ".desktop");
}

std::string AutostartManager::entry_text() const {
    // The executable and each argument are quoted separately and joined by single spaces, in
    // m_args order.
    std::string exec = exec_argument(m_executable.string());
    for (const std::string& arg : m_args) {
        exec += ' ';
        exec += exec_argument(arg);
    }
    // Name and Comment both take the flattened app name; the Comment reads "<name> launches at
    // login".
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={} launches at login\n"
        "Exec={}\n"
        "StartupNotify=false\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        one_line(m_app_name), one_line(m_app_name), exec);
}

namespace {

std::expected<bool, std::string> entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    // is_regular_file is false for a directory or anything else at that path, so only a plain file
    // counts as enabled.
    bool exists = std::filesystem::is_regular_file(path, error);
    // A missing file or folder is the normal disabled case (false, no error); any other failure,
    // such as a denied permission, is reported.
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("Failed to read the autostart entry {}: {}", path.string(), error.message()));
    }
    return exists;
}

// Through a temporary file beside the entry, renamed over it.
std::expected<void, std::string> write_entry(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    // An existing folder is not an error here, so enabling again goes on to rewrite the entry.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return std::unexpected(fmt::format("Failed to create the autostart folder {}: {}",
                                           path.parent_path().string(), error.message()));
    }
    // The temporary sits beside the entry so that the rename stays on one filesystem and replaces
    // an existing entry in one step.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // On a failed write the partial temporary is removed, and the old entry, if any, is left
        // untouched.
        if (!out) {
            std::filesystem::remove(temporary, error);
            return std::unexpected(fmt::format("Failed to write the autostart entry {}: {}", path.string(),
                                               support::text::os_error_text(errno)));
        }
    }
    // On failure the temporary is removed so that no stray .tmp file is left next to the entry.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(fmt::format("Failed to write the autostart entry {}: {}", path.string(), error.message()));
    }
    return {};
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& path) {
    std::error_code error;
    // Removing a file that does not exist reports no error, so disabling an already disabled entry
    // succeeds.
    std::filesystem::remove(path, error);
    if (error) {
        return std::unexpected(fmt::format("Failed to remove the autostart entry {}: {}", path.string(), error.message()));
    }
    return {};
}

}  // namespace

// The order is fixed: an injected fault for `operation` wins before the environment is read or the
// disk is touched; then a path failure is returned; only then does `action` run. The return type
// is the action's own.
template <class Action>
auto AutostartManager::at_entry(std::string_view operation, Action action) const
    -> decltype(action(std::filesystem::path())) {
    if (auto fault = m_faults ? m_faults(operation) : std::nullopt) {
        return std::unexpected(std::move(*fault));
    }
    auto path = entry_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return action(*path);
}

std::expected<bool, std::string> AutostartManager::is_enabled() const {
    return at_entry("autostart_is_enabled", entry_exists);
}

std::expected<void, std::string> AutostartManager::enable() const {
    // The entry text is built at each enable, so the current name, executable and arguments are
    // written.
    return at_entry("autostart_enable", [this](const std::filesystem::path& path) { return write_entry(path, entry_text()); });
}

std::expected<void, std::string> AutostartManager::disable() const {
    return at_entry("autostart_disable", remove_entry);
}

}  // namespace framework
