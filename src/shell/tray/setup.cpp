/*
 * Builds the status-bar icon with its menu at start-up, and reacts to clicks on the icon.
 * setup_tray resolves the shell locale and reads the settings cache and autostart state. It then
 * creates the seven items and two separators in order, stopping at the first failure with a
 * labelled message. Next it assembles the menu, stores the item handles in TrayMenuState for later
 * text and mark updates, and builds the icon, with menu events going to menu_handler and icon
 * events to handle_tray_icon_event. A final text refresh runs through the stored handles.
 */
#include "tray/setup.hpp"

#include <fmt/format.h>

#include "log/app_helpers.hpp"
#include "state/desktop_settings.hpp"
#include "state/shell_locale.hpp"
#include "tray/icon.hpp"
#include "tray/labels.hpp"
#include "tray/menu_handler.hpp"
#include "tray/menu_state.hpp"
#include "window/actions.hpp"

namespace tray::setup {
namespace {

// Adds the label's message to a creation failure.
template <class T>
std::expected<T, std::string> labelled(std::expected<T, std::string> created,
                                       std::string_view what) {
  // A success passes through unchanged. A failure for "reload", for example, becomes "Failed to
  // create tray reload menu item: " followed by the error.
  if (!created) {
    return std::unexpected(fmt::format("Failed to create tray {} menu item: {}", what,
                                       created.error()));
  }
  return created;
}

}  // namespace

std::expected<void, std::string> setup_tray(const framework::AppHandle& app) {
  const auto& texts = labels::tray_menu_texts(shell_locale::resolve_shell_locale(
      shell_locale::DEFAULT_SHELL_LOCALE, app_helpers::default_root_dir()));
  const auto settings = app.state<desktop_settings::DesktopSettingsCache>().get();
  // The live autostart state sets the first check mark; the cached setting is used only when the
  // query fails.
  const bool launch_at_login = app.autostart().is_enabled().value_or(settings.launch_at_login);
  // A missing window or failed query counts as visible, so the toggle item starts as "hide".
  const bool visible = labels::main_window_visible_or_assumed(app);

  auto toggle = labelled(framework::MenuItem::with_id(app, std::string(labels::TOGGLE_WINDOW_ID),
                                                      std::string(labels::toggle_text(texts, visible))),
                         "toggle");
  // Each creation returns at its first failure, and the items made before it are dropped with the
  // locals.
  if (!toggle) return std::unexpected(toggle.error());
  auto reload = labelled(framework::MenuItem::with_id(app, std::string(labels::RELOAD_WINDOW_ID),
                                                      std::string(texts.reload_window)),
                         "reload");
  if (!reload) return std::unexpected(reload.error());
  auto restart = labelled(framework::MenuItem::with_id(app, std::string(labels::RESTART_BACKEND_ID),
                                                       std::string(texts.restart_backend)),
                          "restart");
  if (!restart) return std::unexpected(restart.error());
  auto launch = labelled(
      framework::CheckMenuItem::with_id(app, std::string(labels::LAUNCH_AT_LOGIN_ID),
                                        std::string(texts.launch_at_login), launch_at_login),
      "launch at login");
  if (!launch) return std::unexpected(launch.error());
  auto silent = labelled(
      framework::CheckMenuItem::with_id(app, std::string(labels::SILENT_LAUNCH_ID),
                                        std::string(texts.silent_launch), settings.silent_launch),
      "silent launch");
  if (!silent) return std::unexpected(silent.error());
  auto close = labelled(
      framework::CheckMenuItem::with_id(app, std::string(labels::CLOSE_TO_TRAY_ID),
                                        std::string(texts.close_to_tray), settings.close_to_tray),
      "close to tray");
  if (!close) return std::unexpected(close.error());
  auto quit = labelled(
      framework::MenuItem::with_id(app, std::string(labels::QUIT_ID), std::string(texts.quit)),
      "quit");
  if (!quit) return std::unexpected(quit.error());
  auto quit_separator = labelled(framework::PredefinedMenuItem::separator(app), "separator");
  if (!quit_separator) return std::unexpected(quit_separator.error());
  auto settings_separator =
      labelled(framework::PredefinedMenuItem::separator(app), "settings separator");
  if (!settings_separator) return std::unexpected(settings_separator.error());

  // Menu order: the three window items, a separator, the three check items, a separator, then
  // quit.
  auto menu = framework::Menu::with_items(
      app, {*toggle, *reload, *restart, *settings_separator, *launch, *silent, *close,
            *quit_separator, *quit});
  if (!menu) {
    return std::unexpected(fmt::format("Failed to build tray menu: {}", menu.error()));
  }

  // When a TrayMenuState is already managed, it is kept and this build's handles are not stored;
  // setup goes on after the log line.
  if (!app.manage(TrayMenuState{*toggle, *reload, *restart, *launch, *silent, *close, *quit})) {
    app_helpers::append_desktop_log("tray menu state already exists, skipping manage");
  }

  // Drawn on a thread of its own since start-up began, when the application keeps one.
  auto* pending = app.try_state<icon::PendingImage>();
  // The left click does not open the menu, because handle_tray_icon_event uses it to toggle the
  // window. A pending image drawn on its own thread is taken when present; otherwise the image is
  // drawn here.
  auto icon = framework::TrayIconBuilder(std::string(TRAY_ICON_ID))
                  .menu(*menu)
                  .tooltip(std::string(TRAY_TOOLTIP))
                  .icon(pending != nullptr ? pending->take() : icon::tray_icon_image())
                  .show_menu_on_left_click(false)
                  .on_menu_event(menu_handler::handle_tray_menu_event)
                  .on_tray_icon_event(handle_tray_icon_event)
                  .icon_as_template(true)
                  .build(app);
  if (!icon) {
    return std::unexpected(fmt::format("Failed to create tray icon: {}", icon.error()));
  }

  // The texts are set once more through the managed handles, with the window asked for its
  // visibility afresh.
  labels::update_tray_menu_labels_with_visibility(app, shell_locale::DEFAULT_SHELL_LOCALE,
                                                  std::nullopt);
  return {};
}

void handle_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  if (event.kind != framework::TrayIconEvent::Kind::Click ||
      event.button_state != framework::MouseButtonState::Up) {
    return;
  }
  // The texts are refreshed for a release of any button, before the toggle. A left click then
  // refreshes them again with the new visibility.
  labels::update_tray_menu_labels_with_visibility(app, shell_locale::DEFAULT_SHELL_LOCALE,
                                                  std::nullopt);
  if (event.button == framework::MouseButton::Left) {
    window::actions::toggle_main_window(app, shell_locale::DEFAULT_SHELL_LOCALE,
                                        app_helpers::append_desktop_log);
  }
}

}  // namespace tray::setup
