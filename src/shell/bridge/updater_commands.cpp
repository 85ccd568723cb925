/*
 * Checks for and installs application updates for the bridge commands. The manifest endpoint comes
 * from an environment override, else the channel's configured endpoint, else, for stable only, the
 * first general endpoint; build_channel_aware_updater hands it to the framework updater together
 * with a channel-aware version comparator. Check and install both ask for a self-update refusal
 * first, then build the updater and check; install then downloads with progress events, verifies,
 * and calls run_update_install_with, which validates the package in staging, installs it,
 * validates the live installation, and rolls back or commits. BackendState's update_installs
 * counter and quitting flag coordinate installs with exit cleanup, and a successful install
 * restarts the application unless a quit arrived.
 */
#include "bridge/updater_commands.hpp"

#include <fmt/format.h>

#include <atomic>

#include "backend/app_types.hpp"
#include "backend/launch.hpp"
#include "backend/launch_plan.hpp"
#include "bridge/commands.hpp"
#include "bridge/updater_progress.hpp"
#include "log/app_helpers.hpp"
#include "support/fd.hpp"
#include "support/semver.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace update_channel {
namespace {

std::optional<std::string> usable_text(const framework::Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view trimmed = support::text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::expected<std::string, std::string> resolve_manifest_endpoint_with_override(UpdateChannel channel,
                                                                                const framework::Json* section) {
  const bool nightly = channel == UpdateChannel::Nightly;
  const std::string_view channel_name = channel_text(channel);
  const std::string_view env_name = nightly ? NIGHTLY_ENDPOINT_ENV : STABLE_ENDPOINT_ENV;
  // The environment override is consulted before the section is looked at, so it works with no
  // updater configuration at all.
  if (auto overridden = support::text::non_blank_env(std::string(env_name))) {
    return *overridden;
  }
  if (section == nullptr || !section->is_object()) {
    return std::unexpected(fmt::format("Missing plugins.{} configuration for '{}' channel updater resolution.",
                                       "updater", channel_name));
  }
  // A missing, non-string or blank channel entry falls through rather than failing.
  if (auto endpoints = section->find("channelEndpoints"); endpoints != section->end() && endpoints->is_object()) {
    if (auto entry = endpoints->find(std::string(channel_name)); entry != endpoints->end()) {
      if (auto text = usable_text(*entry)) {
        return *text;
      }
    }
  }
  // Only stable falls back to the general list; nightly never takes endpoints[0], so it cannot
  // quietly follow the stable manifest.
  if (!nightly) {
    // Only the first element is tried; a blank first entry does not move on to the second.
    if (auto list = section->find("endpoints"); list != section->end() && list->is_array() && !list->empty()) {
      if (auto text = usable_text(list->front())) {
        return *text;
      }
    }
    return std::unexpected(fmt::format(
        "Missing updater endpoint for 'stable' channel. Configure plugins.updater.channelEndpoints.stable, "
        "plugins.updater.endpoints[0], or set {}.",
        STABLE_ENDPOINT_ENV));
  }
  return std::unexpected(
      fmt::format("Missing updater endpoint for '{}' channel. Configure plugins.updater.channelEndpoints.{} or set {}.",
                  "nightly", "nightly", NIGHTLY_ENDPOINT_ENV));
}

}  // namespace update_channel

namespace bridge::commands {
namespace {

using framework::AppHandle;
using updater_progress::AppUpdateProgress;
using updater_types::DesktopAppUpdateCheckResult;
using updater_types::DesktopAppUpdateResult;

// The installation's resources as they lie in the staging folder.
launch_plan::AppResources staged_resources(const std::filesystem::path& staged) {
  // Lookup never fails: it joins the relative path under staged/resources, e.g. "backend/x"
  // becomes staged/resources/backend/x; no desktop version is given.
  return launch_plan::AppResources{
      .resolve_resource = [staged](const std::filesystem::path& relative)
          -> std::expected<std::filesystem::path, std::string> { return staged / "resources" / relative; },
      .desktop_version = {},
  };
}

// The running version printed as a semantic version (the package text itself when it is none).
std::string current_version_text(const AppHandle& app) {
  const std::string& text = app.package_info().version;
  auto version = support::semver::Version::parse(support::text::trim(text));
  // A parsable text is reprinted, so " 1.2.3 " becomes "1.2.3"; an unparsable one is returned
  // untrimmed.
  return version ? version->to_string() : text;
}

// A progress event that cannot be sent is ignored.
void send_progress(const AppHandle& app, const AppUpdateProgress& progress) {
  (void)app.emit(updater_progress::APP_UPDATE_PROGRESS_EVENT, framework::Json::parse(progress.to_json()));
}

// Why this installation is not self-updated (asks nothing of the network), if it is not.
std::optional<std::string> self_update_refusal(const AppHandle& app) {
  const auto refusal = app.updater_builder().install_refusal();
  if (!refusal) {
    return std::nullopt;
  }
  using Kind = framework::updater::InstallRefusal::Kind;
  const std::string folder = support::text::from_utf8_lossy(refusal->folder.native());
  const std::string reason = support::text::from_utf8_lossy(refusal->reason);
  // NotWritable breaks to the message after the switch.
  switch (refusal->kind) {
    case Kind::PackageManaged:
      return std::string(UPDATES_FROM_PACKAGE_MANAGER);
    case Kind::NotWritable:
      break;
    case Kind::UnfinishedUpdate:
      return fmt::format(
          "Updates cannot be installed here: an earlier update was interrupted and cannot be finished ({}). "
          "Its record is {}; look at the installation, then remove the record to install updates again.",
          reason, folder);
    case Kind::NotApplicationFolder:
      return fmt::format("Updates cannot be installed here: {}.", reason);
  }
  return fmt::format("Updates cannot be installed here: {} is not writable by this user.", folder);
}

DesktopAppUpdateCheckResult check_failure(const std::string& current, std::string reason) {
  return DesktopAppUpdateCheckResult{false, std::move(reason), current, current, false, false};
}

}  // namespace

std::expected<framework::updater::Updater, std::string> build_channel_aware_updater(const AppHandle& app) {
  const UpdateChannel channel = resolve_update_channel(app);
  const framework::Json& section = app.config().updater.section;
  // The section's address is passed even when it is not an object; resolution reports that case
  // itself.
  auto endpoint = update_channel::resolve_manifest_endpoint_with_override(channel, &section);
  if (!endpoint) {
    return std::unexpected(endpoint.error());
  }
  // Parsed here so a malformed override or configured text fails before the updater is built.
  auto url = support::url::Url::parse(*endpoint);
  if (!url) {
    return std::unexpected(fmt::format("Invalid updater endpoint: {}", url.error()));
  }
  app_helpers::append_desktop_log(
      fmt::format("Using updater manifest for {} channel: {}", update_channel::channel_text(channel), url->href()));

  framework::updater::UpdaterBuilder builder = app.updater_builder();
  // The builder is given exactly one endpoint, the resolved one.
  if (auto configured = builder.endpoints({*url}); !configured) {
    return std::unexpected(fmt::format("Failed to configure updater endpoint: {}", configured.error()));
  }
  // The channel is captured by value because the comparator is stored in the updater and used
  // after this function returns.
  builder.version_comparator(
      [channel](const support::semver::Version& running, const framework::updater::Release& release) {
        return update_channel::should_offer_update(running, channel, release.version);
      });
  auto updater = builder.build();
  if (!updater) {
    return std::unexpected(fmt::format("Failed to initialize updater: {}", updater.error()));
  }
  return std::move(*updater);
}

DesktopAppUpdateCheckResult desktop_bridge_check_app_update(const AppHandle& app) {
  const std::string current = current_version_text(app);
  // The refusal is checked first, so a refused installation reports its reason even when no
  // endpoint is configured.
  if (auto refused = self_update_refusal(app)) {
    return check_failure(current, std::move(*refused));
  }
  auto updater = build_channel_aware_updater(app);
  if (!updater) {
    return check_failure(current, updater.error());
  }
  // Three outcomes: an error, an empty optional meaning up to date, or an update to report.
  auto found = updater->check();
  if (!found) {
    return check_failure(current, fmt::format("Failed to check updates: {}", found.error()));
  }
  if (!found->has_value()) {
    return updater_types::map_update_result(current, current, std::nullopt, false, false);
  }
  return updater_types::map_update_result(current, (*found)->version(), std::nullopt, true, false);
}

DesktopAppUpdateResult desktop_bridge_install_app_update(const AppHandle& app, const ReplyDelivery& deliver) {
  if (auto refused = self_update_refusal(app)) {
    return DesktopAppUpdateResult::failure(std::move(*refused));
  }
  auto updater = build_channel_aware_updater(app);
  if (!updater) {
    return DesktopAppUpdateResult::failure(updater.error());
  }
  // The install checks again rather than relying on an earlier check, so the release installed is
  // the one the manifest offers now.
  auto found = updater->check();
  if (!found) {
    return DesktopAppUpdateResult::failure(fmt::format("Failed to check updates: {}", found.error()));
  }
  if (!found->has_value()) {
    return DesktopAppUpdateResult::failure("No update available.");
  }
  // A reference into found, which stays alive to the end of this function.
  framework::updater::Update& update = **found;

  send_progress(app, updater_progress::phase_event("downloading"));
  updater_progress::DownloadProgress progress;
  // on_chunk returns an event only when one should be sent; the second callback sends the
  // verifying phase when the framework calls it.
  auto package = update.download(
      [&](std::size_t chunk_length, std::optional<std::uint64_t> announced) {
        if (auto event = progress.on_chunk(chunk_length, announced, updater_progress::DownloadProgress::Clock::now())) {
          send_progress(app, *event);
        }
      },
      [&] { send_progress(app, updater_progress::phase_event("verifying")); });
  if (!package) {
    return DesktopAppUpdateResult::failure(fmt::format("Failed to download update: {}", package.error()));
  }
  // A verification failure is reported under the same download prefix.
  if (auto verified = update.verify(*package); !verified) {
    return DesktopAppUpdateResult::failure(fmt::format("Failed to download update: {}", verified.error()));
  }
  send_progress(app, updater_progress::phase_event("installing"));
  // The checks are built for the offered version, so the staged runtime manifest must record that
  // version.
  return install_then_restart(*package, update, app, native_install_checks(app, update.version()), deliver);
}

DesktopAppUpdateResult install_then_restart(const framework::updater::PackageFile& package,
                                            framework::updater::Update& update,
                                            const AppHandle& app, const InstallChecks& checks,
                                            const ReplyDelivery& deliver) {
  DesktopAppUpdateResult result = run_update_install_with(package, update, app, checks);
  // A quit that came while the install ran wins over the restart: the next launch runs the new
  // version.
  if (result.ok && !app.state<BackendState>().is_quitting()) {
    // The page has its answer before the restart ends the process.
    if (deliver) {
      // Delivered before request_restart so the page receives its answer before the process ends.
      deliver(result);
    }
    app.request_restart();
  }
  return result;
}

DesktopAppUpdateResult run_native_update_install_with_validation(const framework::updater::PackageFile& package,
                                                                 framework::updater::Update& update,
                                                                 const AppHandle& app, std::string_view version) {
  // The same install and checks as the install command, but no restart is requested here.
  return run_update_install_with(package, update, app, native_install_checks(app, version));
}

InstallChecks native_install_checks(const AppHandle& app, std::string_view version) {
  InstallChecks checks;
  // The version is copied into each closure as a std::string, since the string_view need not
  // outlive the returned checks.
  checks.options.check_staged = [version = std::string(version)](const std::filesystem::path& staged) {
    return check_recorded_version(staged, version);
  };
  checks.validate_staged = [version = std::string(version)](const std::filesystem::path& staged) {
    return launch_plan::validate_packaged_resources_after_install(staged_resources(staged), version);
  };
  // The handle is captured by value and the check reads the live installation's resources after
  // the swap.
  checks.validate_installed = [app, version = std::string(version)] {
    return launch_plan::validate_packaged_resources_after_install(backend::launch::app_resources(app), version);
  };
  return checks;
}

std::expected<void, std::string> check_recorded_version(const std::filesystem::path& staged,
                                                        std::string_view version) {
  const std::filesystem::path path = staged / "resources" / "backend" / "runtime-manifest.json";
  auto bytes = support::fd::read_regular_file(path);
  if (!bytes) {
    return std::unexpected(fmt::format("the package's runtime manifest cannot be read: {}", bytes.error().text));
  }
  auto manifest = launch_plan::parse_runtime_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(fmt::format("the package's runtime manifest cannot be read: {}", manifest.error()));
  }
  // Either side failing normalisation counts as a mismatch; a missing recorded version is
  // normalised from an empty text and shown as "(none)".
  auto offered = launch_plan::normalize_resource_version(version, "offered version");
  auto recorded = launch_plan::normalize_resource_version(manifest->desktop_version.value_or(""), "package version");
  if (!offered || !recorded || *offered != *recorded) {
    return std::unexpected(fmt::format("the package holds version {}, but the release offers version {}",
                                       manifest->desktop_version.value_or("(none)"), version));
  }
  return {};
}

DesktopAppUpdateResult run_update_install_with(const framework::updater::PackageFile& package,
                                               framework::updater::Update& update, const AppHandle& app,
                                               const InstallChecks& checks) {
  BackendState& state = app.state<BackendState>();
  // Counted before the quit check: an exit cleanup that begins after the check finds the count and
  // waits for the verdict; one that began before it is seen here, and nothing is touched.
  state.update_installs.fetch_add(1);
  // The decrement runs on every return path, including the early return for a quit.
  struct Release {
    std::atomic<unsigned>& count;
    ~Release() { count.fetch_sub(1); }
  } release{state.update_installs};
  // A quit begun before the count above is seen here, and the install stops before touching
  // anything.
  if (state.is_quitting()) {
    return DesktopAppUpdateResult::failure(std::string(UPDATE_INSTALL_CANCELLED_BY_QUIT));
  }
  // The bundle is validated in the staging folder before anything goes live; a package that
  // fails there is refused with the validation's message, as after the swap.
  std::optional<std::string> staged_failure;
  // A copy, so the caller's checks stay unchanged; check_staged is replaced by a wrapper running
  // the caller's check and then validate_staged.
  framework::updater::InstallOptions options = checks.options;
  // Captures locals by reference; options, and with it this lambda, lives only within this call.
  options.check_staged = [&](const std::filesystem::path& staged) -> std::expected<void, std::string> {
    if (checks.options.check_staged) {
      if (auto checked = checks.options.check_staged(staged); !checked) {
        // A recorded-version mismatch is returned without setting staged_failure, so it surfaces
        // under the install-failure prefix.
        return checked;
      }
    }
    if (!checks.validate_staged) {
      return {};
    }
    auto valid = checks.validate_staged(staged);
    if (!valid) {
      // Remembered so the failure below is reported as a validation failure rather than a generic
      // install failure.
      staged_failure = valid.error();
    }
    return valid;
  };
  auto installed = update.install(package, options);
  if (!installed) {
    if (staged_failure) {
      return DesktopAppUpdateResult::failure(fmt::format("Failed to validate installed resources: {}", *staged_failure));
    }
    return DesktopAppUpdateResult::failure(fmt::format("Failed to install update: {}", installed.error()));
  }
  // With no installed-resources check configured, the install counts as validated.
  auto validated = checks.validate_installed ? checks.validate_installed() : std::expected<void, std::string>();
  if (!validated) {
    // A bundle that cannot start its backend must not replace a working installation.
    if (auto restored = installed->rollback(); !restored) {
      app_helpers::append_desktop_log(
          fmt::format("failed to restore the previous installation after a failed update: {}", restored.error()));
    }
    return DesktopAppUpdateResult::failure(fmt::format("Failed to validate installed resources: {}", validated.error()));
  }
  // Committed only after the live installation passed validation.
  installed->commit();
  return DesktopAppUpdateResult::success();
}

}  // namespace bridge::commands
