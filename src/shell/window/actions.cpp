/*
 * Flips the main window between hidden and shown, then hands the negation of the visibility it
 * read to the menu text refresh, so no second query is needed.
 */
#include "window/actions.hpp"

#include <fmt/format.h>

#include "tray/labels.hpp"
#include "window/main_window.hpp"

namespace window::actions {

void toggle_main_window(const framework::AppHandle& app, std::string_view default_locale,
                        const app_helpers::Logger& log) {
  const auto window = app.get_window(main_window::MAIN_WINDOW_LABEL);
  if (!window) {
    log("toggle_main_window skipped: main window not found");
    return;
  }
  const auto visible = window->is_visible();
  // A failed query returns before any change, so the window and the texts stay as they were.
  if (!visible) {
    log(fmt::format("failed to read main window visibility in toggle_main_window: {}",
                    visible.error()));
    return;
  }
  if (*visible) {
    main_window::hide_main_window(app, log);
  } else {
    main_window::show_main_window(app, log);
  }
  tray::labels::update_tray_menu_labels_with_visibility(app, default_locale, !*visible);
}

}  // namespace window::actions
