#pragma once
// The replies of the two update commands, sent as compact JSON objects with their keys in
// declared order (an absent text is null).

#include <optional>
#include <string>
#include <string_view>

namespace bridge::updater_types {

// The reply of "desktop_bridge_check_app_update".
struct DesktopAppUpdateCheckResult {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  bool has_update = false;
  bool manual_download_required = false;

  // {"ok","reason","currentVersion","latestVersion","hasUpdate","manualDownloadRequired"}
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const DesktopAppUpdateCheckResult&, const DesktopAppUpdateCheckResult&) = default;
};

// The reply of "desktop_bridge_install_app_update".
struct DesktopAppUpdateResult {
  bool ok = false;
  std::optional<std::string> reason;

  [[nodiscard]] static DesktopAppUpdateResult success() { return {true, std::nullopt}; }
  [[nodiscard]] static DesktopAppUpdateResult failure(std::string reason) { return {false, std::move(reason)}; }
  // {"ok","reason"}
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const DesktopAppUpdateResult&, const DesktopAppUpdateResult&) = default;
};

// A check that ran: ok true with the given values.
[[nodiscard]] DesktopAppUpdateCheckResult map_update_result(std::string_view current_version,
                                                            std::string_view latest_version,
                                                            std::optional<std::string> reason, bool has_update,
                                                            bool manual_download_required);

}  // namespace bridge::updater_types
