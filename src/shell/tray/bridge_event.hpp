#pragma once
// The event that tells the dashboard page a restart from the status-bar menu has begun; its
// payload is a strictly increasing token, a bare JSON number.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "framework/app.hpp"

namespace tray::bridge_event {

inline constexpr std::string_view TRAY_RESTART_BACKEND_EVENT = "velmora://tray-restart-backend";

// 0 when the process starts; changed only by its atomic increment, so the first event of a process
// carries 1, the next 2, and no two senders ever get the same token.
inline std::atomic<std::uint64_t> TRAY_RESTART_SIGNAL_TOKEN{0};

// Sends `event_name` with the next token to every listener of every page. Without a main window
// it logs (restart) "tray restart event skipped: main window not found" and the counter does not
// move; a refused name or failed emit is logged (restart). Main thread.
void emit_tray_restart_backend_event(const framework::AppHandle& app, std::string_view event_name);

}  // namespace tray::bridge_event
