/*
 * Builds the application context from compiled-in constants: the framework configuration with its
 * one main window and updater settings, the package description, and the permission set.
 * permission_set walks the command table and gives each command three grants, all limited to
 * windows matching "main": one for the application's own pages and one for each loopback origin
 * pattern. The first pattern that fails to parse ends the build with a message naming that
 * pattern, so the caller receives either the whole set or only the error. granted_commands exposes
 * the same table without copying it.
 */
#include "startup/app_context.hpp"

#include <array>
#include <fmt/format.h>


namespace app_context {
namespace {

// Names the same window as the label set in main_window_config.
constexpr std::string_view MAIN_WINDOW_PATTERN = "main";

constexpr std::array<std::string_view, 99> GRANTED_COMMANDS{
    // app (7)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|version",
    "plugin:app|app_framework_version",
    // dialog (3)
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (11)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window (30)
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|minimize", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
    "plugin:window|toggle_maximize",
};

// Granted by two of the capability's permissions (the window group's default set and the explicit
// is-maximized permission), so its three entries stand twice.
constexpr std::string_view TWICE_GRANTED_COMMAND = "plugin:window|is_maximized";

// Wraps the parser's error in a message that quotes the rejected text.
std::expected<framework::UrlPattern, std::string> parse_pattern(std::string_view text) {
  auto pattern = framework::UrlPattern::parse(text);
  if (!pattern) {
    return std::unexpected(fmt::format("invalid remote URL pattern `{}` in the permission set: {}",
                                       text, pattern.error()));
  }
  return std::move(*pattern);
}

// The three entries of one command; each remote pattern is parsed as its grant is added.
std::expected<void, std::string> add_grants(framework::PermissionSet& set,
                                            std::string_view command) {
  const std::vector<std::string> windows{std::string(MAIN_WINDOW_PATTERN)};
  // The local grant is added first, then the IP pattern and then the name pattern, in the order of
  // the list below.
  set.allow(std::string(command), framework::GrantEntry{framework::LocalContext{}, windows, {}, {}});
  // A parse failure returns at once, leaving the grants already added for this command in the set;
  // permission_set then drops the whole set.
  for (const std::string_view text : {LOOPBACK_IP_PATTERN, LOOPBACK_NAME_PATTERN}) {
    auto pattern = parse_pattern(text);
    if (!pattern) {
      return std::unexpected(std::move(pattern.error()));
    }
    set.allow(std::string(command),
              framework::GrantEntry{framework::RemoteContext{std::move(*pattern)}, windows, {}, {}});
  }
  return {};
}

// The window is created hidden and not centred, 1280 by 800, and can be shrunk no smaller than 400
// by 680.
framework::WindowConfig main_window_config() {
  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Velmora";
  window.width = 1280;
  window.height = 800;
  window.min_width = 400;
  window.min_height = 680;
  window.center = false;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.fullscreen = false;
  window.maximized = false;
  window.visible = false;
  window.focus = true;
  window.decorations = true;
  window.always_on_top = false;
  window.skip_taskbar = false;
  window.theme = std::nullopt;
  return window;
}

}  // namespace

// The span views the namespace-scope array, so it stays valid for the whole run.
std::span<const std::string_view> granted_commands() noexcept { return GRANTED_COMMANDS; }

framework::AppConfig application_config() {
  framework::AppConfig config;
  config.product_name = std::string(PRODUCT_NAME);
  config.identifier = std::string(BUNDLE_IDENTIFIER);
  config.version = std::string(APP_VERSION);
  config.windows.push_back(main_window_config());
  config.content_security_policy = std::nullopt;
  // The list of endpoints holds only the stable channel.
  config.updater.endpoints = {std::string(STABLE_UPDATE_ENDPOINT)};
  config.updater.pubkey = std::string(UPDATER_PUBKEY);
  config.updater.names = {std::string(PACKAGE_MANAGED_MARKER), std::string(UPDATE_JOURNAL_NAME),
                          std::string(UPDATER_USER_AGENT)};
  // The JSON section repeats the stable endpoint and the public key, and adds a map from channel
  // to endpoint; the nightly endpoint appears only in that map.
  framework::Json section = framework::Json::object();
  section["channelEndpoints"] = {{"stable", STABLE_UPDATE_ENDPOINT},
                                 {"nightly", NIGHTLY_UPDATE_ENDPOINT}};
  section["endpoints"] = framework::Json::array({STABLE_UPDATE_ENDPOINT});
  section["pubkey"] = UPDATER_PUBKEY;
  section["windows"] = {{"installMode", "passive"}};
  config.updater.section = std::move(section);
  return config;
}

framework::PackageInfo package_info() {
  // Designated initialisers must follow the order in which PackageInfo declares its members.
  return framework::PackageInfo{
      .name = std::string(PRODUCT_NAME),
      .version = std::string(APP_VERSION),
      .authors = "Velmora",
      .description = "The Velmora desktop shell: runs the local Velmora chatbot service and shows its dashboard.",
  };
}

std::expected<framework::PermissionSet, std::string> permission_set() {
  framework::PermissionSet set;
  for (const std::string_view command : GRANTED_COMMANDS) {
    if (auto added = add_grants(set, command); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Runs after the table loop, so the twice-granted command gets three more entries. For example,
  // "plugin:window|is_maximized" is already in the table and gets 3 entries there, so it ends with
  // 6.
  if (auto added = add_grants(set, TWICE_GRANTED_COMMAND); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return set;
}

}  // namespace app_context
