/*
 * Maps the three boolean settings between the JSON state file and DesktopSettings, keeping every
 * other key in extra so that a rewrite leaves those keys in place. load_state reads through
 * desktop_state and parses; on a parse failure it saves and returns the defaults.
 * write_desktop_setting reloads the file, changes one field and saves through
 * desktop_state::write_state_file. DesktopSettingsCache holds the current value in memory, for
 * other code to read and replace.
 */
#include "state/desktop_settings.hpp"

#include <fmt/format.h>

#include "log/app_helpers.hpp"
#include "state/desktop_state.hpp"

namespace desktop_settings {
namespace {

constexpr std::string_view LAUNCH_AT_LOGIN_KEY = "launchAtLogin";
constexpr std::string_view SILENT_LAUNCH_KEY = "silentLaunch";
constexpr std::string_view CLOSE_TO_TRAY_KEY = "closeToTray";

}  // namespace

std::expected<DesktopSettings, std::string> parse_settings(std::string_view text) {
  // Only the three settings may not repeat; any other key may, the last one counting.
  const auto repeats = support::json::RepeatedKeys::last_wins(
      {{{}, {std::string(LAUNCH_AT_LOGIN_KEY), std::string(SILENT_LAUNCH_KEY),
             std::string(CLOSE_TO_TRAY_KEY)}}});
  auto document = support::json::Document::parse(text, repeats);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const support::json::Value& root = document->root();
  // A valid JSON text that is not an object, such as [] or true, is refused with a type error
  // naming DesktopSettings.
  if (!root.is_object()) {
    return std::unexpected(document->invalid_type_at(root, "struct DesktopSettings"));
  }
  DesktopSettings settings;
  // Keys that are absent keep their defaults. For example, {"closeToTray":false,"theme":"dark"}
  // gives launch_at_login false, silent_launch false, close_to_tray false and extra
  // {"theme":"dark"}.
  for (const auto& [key, value] : root.items()) {
    bool* target = nullptr;
    if (key == LAUNCH_AT_LOGIN_KEY) {
      target = &settings.launch_at_login;
    } else if (key == SILENT_LAUNCH_KEY) {
      target = &settings.silent_launch;
    } else if (key == CLOSE_TO_TRAY_KEY) {
      target = &settings.close_to_tray;
    }
    if (target == nullptr) {
      settings.extra.emplace(key, value);
      continue;
    }
    // A non-boolean value for one of the three keys, such as "launchAtLogin": 1, fails the whole
    // parse, and load_state then treats the file as one to reset.
    auto flag = document->as_bool(value);
    if (!flag) {
      return std::unexpected(std::move(flag.error()));
    }
    *target = *flag;
  }
  return settings;
}

std::string serialize_settings(const DesktopSettings& settings) {
  support::json::Value object = support::json::Value::object();
  object[std::string(LAUNCH_AT_LOGIN_KEY)] = settings.launch_at_login;
  object[std::string(SILENT_LAUNCH_KEY)] = settings.silent_launch;
  object[std::string(CLOSE_TO_TRAY_KEY)] = settings.close_to_tray;
  // Appended directly: the extra keys are unique already, and a lookup per key would make a file
  // of many keys slow to write.
  auto& members = object.get_ref<support::json::Value::object_t&>();
  for (const auto& [key, value] : settings.extra) {
    // Parsing never puts the three names in extra, but a caller-built extra could; skipping them
    // keeps duplicate keys out of the written object.
    if (key != LAUNCH_AT_LOGIN_KEY && key != SILENT_LAUNCH_KEY && key != CLOSE_TO_TRAY_KEY) {
      members.Container::emplace_back(key, value);
    }
  }
  return support::json::write_pretty(object);
}

std::expected<DesktopSettings, std::string> load_state(const std::filesystem::path& path) {
  auto text = desktop_state::read_utf8_file(path);
  if (!text) {
    return std::unexpected(fmt::format("Failed to read desktop settings state {}: {}",
                                       path.string(), text.error()));
  }
  // A missing file gives the defaults, and the file is not created.
  if (!text->has_value()) {
    return DesktopSettings{};
  }
  auto parsed = parse_settings(**text);
  if (parsed) {
    return std::move(*parsed);
  }
  app_helpers::append_desktop_log(
      fmt::format("failed to parse desktop settings state {}: {}. resetting state file",
                  path.string(), parsed.error()));
  // A failed save of the reset is only logged: the defaults are still returned, and the unparsable
  // file stays until a later write. A read failure, unlike a parse failure, returns an error above
  // and leaves the file alone.
  const DesktopSettings defaults;
  if (auto saved = save_state(path, defaults); !saved) {
    app_helpers::append_desktop_log(fmt::format(
        "failed to persist reset desktop settings state {}: {}", path.string(), saved.error()));
  }
  return defaults;
}

std::expected<void, std::string> save_state(const std::filesystem::path& path,
                                            const DesktopSettings& settings) {
  return desktop_state::write_state_file(path, "desktop settings",
                                         [&settings] { return serialize_settings(settings); });
}

DesktopSettings read_desktop_settings(const std::optional<std::filesystem::path>& root) {
  const auto path = desktop_state::resolve_desktop_state_path(root);
  // When there is no state path the defaults are returned without a log line.
  if (!path) {
    return DesktopSettings{};
  }
  auto loaded = load_state(*path);
  if (!loaded) {
    app_helpers::append_desktop_log(loaded.error());
    return DesktopSettings{};
  }
  return std::move(*loaded);
}

std::expected<DesktopSettings, std::string> write_desktop_setting(
    const std::optional<std::filesystem::path>& root, DesktopSettingKey key, bool value) {
  const auto path = desktop_state::resolve_desktop_state_path(root);
  if (!path) {
    app_helpers::append_desktop_log(STATE_PATH_UNAVAILABLE_MESSAGE);
    return std::unexpected(std::string(STATE_PATH_UNAVAILABLE_MESSAGE));
  }
  // The file is reloaded rather than taken from the cache, so keys written by the file's other
  // writers survive in extra. If the file did not parse, load_state has already reset it, and only
  // the changed key differs from the defaults.
  auto settings = load_state(*path);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  switch (key) {
    case DesktopSettingKey::LaunchAtLogin:
      settings->launch_at_login = value;
      break;
    case DesktopSettingKey::SilentLaunch:
      settings->silent_launch = value;
      break;
    case DesktopSettingKey::CloseToTray:
      settings->close_to_tray = value;
      break;
  }
  if (auto saved = save_state(*path, *settings); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return std::move(*settings);
}

DesktopSettings DesktopSettingsCache::get() {
  // The copy is made under the lock, so callers never hold the lock while they use the settings.
  auto guard = m_settings.lock();
  if (guard.poisoned()) {
    app_helpers::stop_process("desktop settings cache lock");
  }
  return *guard;
}

void DesktopSettingsCache::set(DesktopSettings settings) {
  auto guard = m_settings.lock();
  if (guard.poisoned()) {
    app_helpers::stop_process("desktop settings cache lock");
  }
  *guard = std::move(settings);
}

}  // namespace desktop_settings
