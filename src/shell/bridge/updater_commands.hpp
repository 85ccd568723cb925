#pragma once
// The update commands of the page bridge: the updater built for the channel in force, the check,
// and the install with its progress events and the validation of the installed bundle.

#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/updater_types.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/updater.hpp"
#include "state/update_channel.hpp"

namespace update_channel {

inline constexpr std::string_view STABLE_ENDPOINT_ENV = "VELMORA_DESKTOP_UPDATER_STABLE_ENDPOINT";
inline constexpr std::string_view NIGHTLY_ENDPOINT_ENV = "VELMORA_DESKTOP_UPDATER_NIGHTLY_ENDPOINT";

// The release manifest endpoint of `channel`: the channel's environment variable when it is set,
// valid UTF-8 and not blank (trimmed; the configuration is then not read), else the configured
// "channelEndpoints" entry, else (stable only) the first of "endpoints". `section` is the
// configuration's "updater" plug-in section, nullptr when there is none.
[[nodiscard]] std::expected<std::string, std::string> resolve_manifest_endpoint_with_override(
    UpdateChannel channel, const framework::Json* section);

}  // namespace update_channel

namespace bridge::commands {

// The self-update facility configured for the channel in force, its manifest endpoint and the
// offer rule of that channel. Logs "Using updater manifest for {} channel: {}".
[[nodiscard]] std::expected<framework::updater::Updater, std::string> build_channel_aware_updater(
    const framework::AppHandle& app);

// "desktop_bridge_check_app_update"; blocks its caller (an async run time worker).
[[nodiscard]] updater_types::DesktopAppUpdateCheckResult desktop_bridge_check_app_update(
    const framework::AppHandle& app);

// Hands a reply to the page (the command's responder).
using ReplyDelivery = std::function<void(const updater_types::DesktopAppUpdateResult&)>;

// "desktop_bridge_install_app_update"; blocks its caller, sends "velmora://app-update-progress"
// events, and requests the application restart after a validated install. When the install
// restarts the application, `deliver` (if given) hands the reply to the page before the restart
// request; the reply is also returned.
[[nodiscard]] updater_types::DesktopAppUpdateResult desktop_bridge_install_app_update(
    const framework::AppHandle& app, const ReplyDelivery& deliver = {});

// The reason of a check or install refused because the installation holds the marker of a system
// package (app_context::PACKAGE_MANAGED_MARKER); an installation whose folder or parent
// folder this user cannot write is refused with "Updates cannot be installed here: {} is not
// writable by this user.", one whose folder holds more than an application folder with
// "Updates cannot be installed here: {why}.", and one beside which an interrupted install left a
// record that cannot be followed with "Updates cannot be installed here: an earlier update was
// interrupted and cannot be finished ({why}). Its record is {path}; ...". All are found before any
// network request.
inline constexpr std::string_view UPDATES_FROM_PACKAGE_MANAGER =
    "Updates for this installation come from the system package manager.";

// The reply of an install that a quit overtook before it touched the installation.
inline constexpr std::string_view UPDATE_INSTALL_CANCELLED_BY_QUIT =
    "Update install was cancelled because Velmora Desktop is quitting.";

// Installs the package and validates the installed bundle for `version`; a bundle that fails the
// validation is replaced by the previous installation again (the reply is the validation's).
[[nodiscard]] updater_types::DesktopAppUpdateResult run_native_update_install_with_validation(
    const framework::updater::PackageFile& package, framework::updater::Update& update,
    const framework::AppHandle& app, std::string_view version);

// The package's own recorded version (its bundle's runtime manifest, in the unpacked folder
// `staged`) must be the version the release offers.
[[nodiscard]] std::expected<void, std::string> check_recorded_version(const std::filesystem::path& staged,
                                                                      std::string_view version);

// The checks of one install: of the unpacked package before it goes live (given its folder), and
// of the swapped-in installation, which decides between its commit and its rollback; `options`
// carries the facility's seams (tests).
struct InstallChecks {
  std::function<std::expected<void, std::string>(const std::filesystem::path& staged)> validate_staged;
  std::function<std::expected<void, std::string>()> validate_installed;
  framework::updater::InstallOptions options;
};

// The checks of an install of `version`: the package's recorded version and the bundle validation
// in the staging folder, then the validation of the installed bundle.
[[nodiscard]] InstallChecks native_install_checks(const framework::AppHandle& app, std::string_view version);

// The install with the checks given: refused once a quit has begun; otherwise counted in
// BackendState::update_installs from before the unpack until the verdict, so that the exit
// cleanup waits for the verdict instead of ending the process between the swap and it.
[[nodiscard]] updater_types::DesktopAppUpdateResult run_update_install_with(
    const framework::updater::PackageFile& package, framework::updater::Update& update,
    const framework::AppHandle& app, const InstallChecks& checks);

// run_update_install_with, then, after a successful install, unless a quit began meanwhile (the
// quit wins: the next launch runs the new version), the reply handed to the page and the
// application restart requested.
[[nodiscard]] updater_types::DesktopAppUpdateResult install_then_restart(
    const framework::updater::PackageFile& package, framework::updater::Update& update,
    const framework::AppHandle& app, const InstallChecks& checks, const ReplyDelivery& deliver = {});

}  // namespace bridge::commands
