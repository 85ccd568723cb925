/*
 * Sends the tray's restart-backend event to the pages, but only while the main window exists,
 * tagging each send with a fresh token from the shared counter.
 */
#include "tray/bridge_event.hpp"

#include <fmt/format.h>

#include "framework/json.hpp"
#include "log/app_helpers.hpp"
#include "window/main_window.hpp"

namespace tray::bridge_event {

void emit_tray_restart_backend_event(const framework::AppHandle& app, std::string_view event_name) {
  if (!app.get_window(window::main_window::MAIN_WINDOW_LABEL)) {
    app_helpers::append_restart_log("tray restart event skipped: main window not found");
    return;
  }
  // fetch_add returns the old value, so adding one gives the value now stored. The first call
  // yields 1.
  const std::uint64_t token = TRAY_RESTART_SIGNAL_TOKEN.fetch_add(1) + 1;
  if (auto sent = app.emit(event_name, framework::Json(token)); !sent) {
    app_helpers::append_restart_log(
        fmt::format("failed to emit tray restart backend event: {}", sent.error()));
  }
}

}  // namespace tray::bridge_event
