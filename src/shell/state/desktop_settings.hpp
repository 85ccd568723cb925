#pragma once
// The desktop settings kept in the state file ("launchAtLogin", "silentLaunch", "closeToTray"),
// their loader and saver, the one-key writer used by the status-bar menu, and the in-memory cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/poisonable_mutex.hpp"

namespace desktop_settings {

struct DesktopSettings {
  bool launch_at_login = false;
  bool silent_launch = false;
  bool close_to_tray = true;
  // Every other key of the state file, kept unchanged, in ascending key order.
  std::map<std::string, support::json::Value> extra;

  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

enum class DesktopSettingKey : std::uint8_t { LaunchAtLogin, SilentLaunch, CloseToTray };

inline constexpr std::string_view STATE_PATH_UNAVAILABLE_MESSAGE =
    "Desktop settings state path is unavailable; cannot persist setting.";

// Parses the settings view of a state file's text: an object whose three keys, when present, are
// true or false; every other key goes to `extra`. A refused text gives the parser's message.
[[nodiscard]] std::expected<DesktopSettings, std::string> parse_settings(std::string_view text);

// The written form: the three keys first, then the extra keys in ascending order, two blanks of
// indentation, no line break at the end.
[[nodiscard]] std::string serialize_settings(const DesktopSettings& settings);

// Reads the state file. A missing file gives the defaults; a file that does not parse is logged
// and replaced by the defaults (dropping every other key), and the defaults are the result.
[[nodiscard]] std::expected<DesktopSettings, std::string> load_state(
    const std::filesystem::path& path);

// Writes the settings through the temporary file, a flush to the disk and a rename.
[[nodiscard]] std::expected<void, std::string> save_state(const std::filesystem::path& path,
                                                          const DesktopSettings& settings);

// The settings at start: the defaults when there is no state file path or the file cannot be
// read (the failure is logged). Never fails.
[[nodiscard]] DesktopSettings read_desktop_settings(const std::optional<std::filesystem::path>& root);

// Loads the file afresh, changes one setting and saves; the settings as written.
[[nodiscard]] std::expected<DesktopSettings, std::string> write_desktop_setting(
    const std::optional<std::filesystem::path>& root, DesktopSettingKey key, bool value);

// The current settings behind a mutex, placed in the application's managed state. A poisoned
// mutex stops the process with "desktop settings cache lock".
class DesktopSettingsCache {
 public:
  explicit DesktopSettingsCache(DesktopSettings settings) : m_settings(std::move(settings)) {}

  [[nodiscard]] DesktopSettings get();
  void set(DesktopSettings settings);

 private:
  support::PoisonableMutex<DesktopSettings> m_settings;
};

}  // namespace desktop_settings
