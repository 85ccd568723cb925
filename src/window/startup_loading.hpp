#pragma once
// The startup page's mode push: each time the startup page finishes loading in the main window,
// the shell tells it whether this is an ordinary start ("loading") or a dashboard panel update
// ("panel-update"). The mode is decided once per process and kept in BackendState's
// startup-mode cache. Main thread only.

#include <string_view>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "startup_mode.hpp"
#include "support/url.hpp"

namespace window::startup_loading {

// True for the window "main" showing a page that is neither http nor https at "/" or
// "/index.html": the startup page under the application scheme.
[[nodiscard]] bool should_apply_startup_loading_mode(std::string_view window_label,
                                                     const support::url::Url& page_url);

// Pushes the mode into the page held by `webview`, resolving and caching it on first use, then
// shows a startup error that was displayed before the startup page had ever finished loading.
// `mode_variable` is the environment variable that can force the mode. Failures are logged.
void apply_startup_loading_mode(const framework::AppHandle& app, const framework::Window& webview,
                                std::string_view mode_variable);

// The script that hands `mode` to the page's window.__velmoraSetStartupMode when it exists.
[[nodiscard]] std::string startup_mode_script(startup_mode::StartupMode mode);

}  // namespace window::startup_loading
