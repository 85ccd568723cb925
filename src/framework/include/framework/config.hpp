// What the application hands the framework at build time: its configuration, package information,
// window icon, permission set and embedded assets. All of it is plain data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.hpp"
#include "framework/json.hpp"
#include "framework/permissions.hpp"

namespace framework {

// The application scheme: the application's own pages are served as "app://localhost/<path>".
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// The URL of an application page; "index.html" and "/index.html" both give
// "app://localhost/index.html".
[[nodiscard]] std::string app_url(std::string_view path);

enum class Theme { Light, Dark, System };

struct WindowConfig {
    std::string label = "main";
    // Path of the start page under the application scheme ("index.html"), or a full URL.
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    // nullopt follows the system appearance.
    std::optional<Theme> theme;
    bool devtools = false;
    std::optional<std::string> user_agent;
};

// The names under which the application's updates are known on disk and on the network. The
// application gives each; the updater keeps them byte for byte, since installed packages, records
// left by a crash and servers already know them.
struct UpdaterNames {
    // A path inside the installation that a system package lays there: such an installation is
    // the package manager's and is never self-updated. Empty: no installation is package-managed.
    std::string package_marker;
    // The first word of an install's record (see updater_journal.hpp).
    std::string journal_name;
    // The User-Agent of manifest and package requests; empty sends none.
    std::string user_agent;
};

// The self-update section, kept as data until the update facility reads it.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    UpdaterNames names;
    // The whole plug-in section as configured ("channelEndpoints", "windows", ...).
    Json section = Json::object();
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::vector<WindowConfig> windows;
    std::optional<std::string> content_security_policy;
    UpdaterConfig updater;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

// An 8-bit RGBA image, rows from the top.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Context {
    AppConfig config;
    PackageInfo package;
    std::optional<Icon> window_icon;
    PermissionSet permissions;
    std::shared_ptr<const AssetProvider> assets = std::make_shared<AssetProvider>();
};

}  // namespace framework
