/*
 * Serializes the replies of the two update commands to compact JSON, writing each absent optional
 * text as null, and builds the reply of a check that ran.
 */
#include "bridge/updater_types.hpp"

#include "backend/app_types.hpp"
#include "support/json.hpp"

namespace bridge::updater_types {
namespace {

// A present text becomes a JSON string and an absent one becomes JSON null, so the key is written
// either way.
support::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? support::json::Value(*text) : support::json::Value(nullptr);
}

}  // namespace

// The six keys are set in the order the header documents for the JSON object, with each boolean
// written as it stands.
std::string DesktopAppUpdateCheckResult::to_json() const {
  support::json::Value value = support::json::Value::object();
  value["ok"] = ok;
  value["reason"] = optional_text(reason);
  value["currentVersion"] = optional_text(current_version);
  value["latestVersion"] = optional_text(latest_version);
  value["hasUpdate"] = has_update;
  value["manualDownloadRequired"] = manual_download_required;
  return support::json::write_compact(value);
}

std::string DesktopAppUpdateResult::to_json() const {
  // The backend commands' reply of the same two keys.
  return BackendBridgeResult{ok, reason}.to_json();
}

// ok is fixed to true here. The version views are copied into owned strings, and the reason is
// moved in, which leaves the caller's optional moved-from.
DesktopAppUpdateCheckResult map_update_result(std::string_view current_version, std::string_view latest_version,
                                              std::optional<std::string> reason, bool has_update,
                                              bool manual_download_required) {
  return DesktopAppUpdateCheckResult{
      .ok = true,
      .reason = std::move(reason),
      .current_version = std::string(current_version),
      .latest_version = std::string(latest_version),
      .has_update = has_update,
      .manual_download_required = manual_download_required,
  };
}

}  // namespace bridge::updater_types
