/*
 * Turns a click on a status-bar menu item into its action. handle_tray_menu_event maps the item's
 * id to an action and dispatches it. A restart claims the backend action, shows the window, emits
 * the bridge event and hands the work to the runtime; its outcome comes back through
 * report_tray_restart_result, which posts a reload to the main thread. The three check items each
 * flip one boolean setting, and persist_bool_setting_and_update_tray writes it, refreshes
 * DesktopSettingsCache and sets the mark from TrayMenuState to the value now in effect.
 */
#include "tray/menu_handler.hpp"

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "backend/restart_backend_flow.hpp"
#include "lifecycle/events.hpp"
#include "log/app_helpers.hpp"
#include "startup/ui_dispatch.hpp"
#include "state/shell_locale.hpp"
#include "tray/actions.hpp"
#include "tray/bridge_event.hpp"
#include "tray/labels.hpp"
#include "tray/menu_state.hpp"
#include "window/actions.hpp"
#include "window/main_window.hpp"

namespace tray::menu_handler {
namespace {

void log_restart(std::string_view message) { app_helpers::append_restart_log(message); }

void restart_backend_from_tray(const framework::AppHandle& app) {
  // The check for a running action and the claim of this one are one step: a second click that
  // comes before the first restart's job has begun finds the claim taken and is ignored.
  auto state = app.shared_state<BackendState>();
  // A backend spawn already under way counts as a taken claim too, so try_claim is only attempted
  // while the spawning flag is false.
  auto claim = state->spawning.load() ? std::nullopt : backend::restart::RestartClaim::try_claim(state);
  if (!claim) {
    log_restart("tray restart ignored: backend action already in progress");
    return;
  }
  log_restart("tray requested backend restart");
  window::main_window::show_main_window(app, app_helpers::append_desktop_log);
  // The window was just shown, so true is passed and the toggle item reads "hide" without asking
  // the window again.
  labels::update_tray_menu_labels_with_visibility(app, shell_locale::DEFAULT_SHELL_LOCALE, true);
  // The bridge event goes out before the restart task is spawned.
  bridge_event::emit_tray_restart_backend_event(app, bridge_event::TRAY_RESTART_BACKEND_EVENT);
  // The menu handler returns at once; the restart runs on the blocking pool and its outcome comes
  // back to a worker.
  auto held = std::make_shared<std::optional<backend::restart::RestartClaim>>(std::move(claim));
  auto spawned = app.runtime().spawn([app, held] {
    // Whatever the flow reports, success or failure, ends in report_tray_restart_result.
    restart_backend_flow::run_claimed_restart_backend_task(
        app, std::move(**held), [app](BackendBridgeResult result) { report_tray_restart_result(app, result); });
  });
  // A task that could not be started (or that the run time drops unrun) releases the claim with
  // the last holder of `held`.
  if (!spawned) {
    // A spawn error becomes a failed result whose reason is RESTART_TASK_FAILED_PREFIX followed by
    // the error, so it is logged like any failed restart.
    report_tray_restart_result(
        app, BackendBridgeResult::failure(fmt::format(
                 "{}{}", restart_backend_flow::RESTART_TASK_FAILED_PREFIX, spawned.error())));
  }
}

using desktop_settings::DesktopSettingKey;
using desktop_settings::DesktopSettingsCache;

// Flips launch at login from the live autostart state. Only when that query fails does the cached
// setting decide the current value.
void toggle_launch_at_login(const framework::AppHandle& app) {
  const TrayMenuState* state = app.try_state<TrayMenuState>();
  if (state == nullptr) {
    return;
  }
  const auto& autostart = app.autostart();
  bool enabled = false;
  if (auto queried = autostart.is_enabled(); queried) {
    enabled = *queried;
  } else {
    app_helpers::append_desktop_log(fmt::format(
        "failed to read launch-at-login state, using cached setting: {}", queried.error()));
    enabled = app.state<DesktopSettingsCache>().get().launch_at_login;
  }
  // For example, enabled true calls disable, and on success false is persisted and marked; on
  // failure the mark is set back to true.
  const auto changed = enabled ? autostart.disable() : autostart.enable();
  if (!changed) {
    app_helpers::append_desktop_log(fmt::format("failed to {} launch at login: {}",
                                                enabled ? "disable" : "enable", changed.error()));
    set_checked_safe(state->launch_at_login, enabled, labels::LAUNCH_AT_LOGIN_ID);
    return;
  }
  persist_bool_setting_and_update_tray(app, DesktopSettingKey::LaunchAtLogin, !enabled, enabled,
                                       state->launch_at_login, labels::LAUNCH_AT_LOGIN_ID);
}

// Any key other than SilentLaunch flips close-to-tray. The current value comes from the cache, not
// from the item's mark.
void toggle_cached_setting(const framework::AppHandle& app, DesktopSettingKey key) {
  const TrayMenuState* state = app.try_state<TrayMenuState>();
  if (state == nullptr) {
    return;
  }
  const auto settings = app.state<DesktopSettingsCache>().get();
  if (key == DesktopSettingKey::SilentLaunch) {
    persist_bool_setting_and_update_tray(app, key, !settings.silent_launch, settings.silent_launch,
                                         state->silent_launch, labels::SILENT_LAUNCH_ID);
  } else {
    persist_bool_setting_and_update_tray(app, key, !settings.close_to_tray, settings.close_to_tray,
                                         state->close_to_tray, labels::CLOSE_TO_TRAY_ID);
  }
}

}  // namespace

void report_tray_restart_result(const framework::AppHandle& app, const BackendBridgeResult& result) {
  if (!result.ok) {
    log_restart(fmt::format("backend restart from tray menu failed: {}",
                            result.reason.value_or("unknown error")));
    return;
  }
  log_restart("backend restarted from tray menu");
  // On success the reload runs on the main thread under RELOAD_AFTER_TRAY_RESTART_TASK. If posting
  // fails, the failure is only logged and the window keeps its current page.
  auto posted = ui_dispatch::run_on_main_thread_dispatch(
      app, RELOAD_AFTER_TRAY_RESTART_TASK,
      [app] { window::main_window::reload_main_window(app, app_helpers::append_desktop_log); });
  if (!posted) {
    log_restart(fmt::format("failed to schedule main window reload after tray restart: {}",
                            posted.error()));
  }
}

// An id that maps to no action is ignored without a log line.
void handle_tray_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event) {
  const auto action = actions::action_from_menu_id(event.id);
  if (!action) {
    return;
  }
  const app_helpers::Logger log = app_helpers::append_desktop_log;
  switch (*action) {
    case actions::TrayMenuAction::ToggleWindow:
      // The toggle refreshes the menu texts itself, with the new visibility.
      window::actions::toggle_main_window(app, shell_locale::DEFAULT_SHELL_LOCALE, log);
      break;
    case actions::TrayMenuAction::ReloadWindow:
      window::main_window::reload_main_window(app, log);
      break;
    case actions::TrayMenuAction::RestartBackend:
      restart_backend_from_tray(app);
      break;
    case actions::TrayMenuAction::ToggleLaunchAtLogin:
      toggle_launch_at_login(app);
      break;
    case actions::TrayMenuAction::ToggleSilentLaunch:
      toggle_cached_setting(app, DesktopSettingKey::SilentLaunch);
      break;
    case actions::TrayMenuAction::ToggleCloseToTray:
      toggle_cached_setting(app, DesktopSettingKey::CloseToTray);
      break;
    case actions::TrayMenuAction::Quit:
      lifecycle::events::handle_tray_quit(app);
      break;
  }
}

void set_checked_safe(const framework::CheckMenuItem& item, bool checked, std::string_view id) {
  if (auto done = item.set_checked(checked); !done) {
    app_helpers::append_desktop_log(
        fmt::format("failed to update tray menu check state for {}: {}", id, done.error()));
  }
}

void persist_bool_setting_and_update_tray(const framework::AppHandle& app,
                                          desktop_settings::DesktopSettingKey key, bool new_value,
                                          bool old_value, const framework::CheckMenuItem& item,
                                          std::string_view id) {
  // The write returns the whole settings as written, and they replace the cache below, so the
  // cache matches the file.
  auto written =
      desktop_settings::write_desktop_setting(app_helpers::default_root_dir(), key, new_value);
  if (!written) {
    app_helpers::append_desktop_log(
        fmt::format("failed to persist {} setting: {}", id, written.error()));
    // The mark is forced back to the old value whatever state the click left it in.
    set_checked_safe(item, old_value, id);
    return;
  }
  app.state<DesktopSettingsCache>().set(std::move(*written));
  set_checked_safe(item, new_value, id);
}

}  // namespace tray::menu_handler
