#pragma once
// Operations on the main window, found afresh by its label on every call. Hiding, showing and
// reloading never fail towards their caller: a missing window or a failed step is logged through
// the logger passed (every caller passes app_helpers::append_desktop_log) and the operation goes
// on or ends quietly; they run on any thread, the framework carrying each window step to the main
// thread. The move to the dashboard returns its failure, for the startup error that shows it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "log/app_helpers.hpp"

namespace window::main_window {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

void hide_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);
// Unminimize, show, focus; each step runs whether or not the one before it failed.
void show_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);
void reload_main_window(const framework::AppHandle& app, const app_helpers::Logger& log);

// The dashboard query parameter that carries the resource identity of the launched bundle.
inline constexpr std::string_view DASHBOARD_BUNDLE_PARAMETER = "velmora_bundle";

// Sends the main window's page to the backend: the URL as held without an identity, else with
// the identity as its last "velmora_bundle" pair. Main thread only (main_window_dashboard.cpp).
[[nodiscard]] std::expected<void, std::string> navigate_main_window_to_backend(
    const framework::AppHandle& app, std::string_view backend_url,
    const std::optional<std::string>& resource_identity);
// The backend URL with every "velmora_bundle" pair dropped and ("velmora_bundle", identity)
// appended last; "Invalid backend dashboard URL {quoted url}: {reason}" when it does not parse.
[[nodiscard]] std::expected<std::string, std::string> backend_dashboard_url(
    std::string_view backend_url, std::string_view resource_identity);

}  // namespace window::main_window
