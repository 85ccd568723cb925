#pragma once
// The startup page's mode: the page in the main window asks the shell whether this is an ordinary
// start ("loading") or a dashboard panel update ("panel-update") through the application scheme,
// so the mode is not pushed into it by a script (that would start a JavaScript engine in this
// process). The mode is decided once per process and kept in BackendState's startup-mode cache:
// the start-up task decides it on the blocking pool beside the backend's start, and the page's
// request, on the main thread, finds it there (or decides it itself when it comes first).

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "startup/startup_mode.hpp"
#include "support/url.hpp"

class BackendState;

namespace window::startup_loading {

// True for the window "main" showing a page that is neither http nor https at "/" or
// "/index.html": the startup page under the application scheme.
[[nodiscard]] bool should_apply_startup_loading_mode(std::string_view window_label,
                                                     const support::url::Url& page_url);

// The page's address of its mode: the page asks for it under the application scheme once its
// script runs, and the shell answers "loading" or "panel-update".
inline constexpr std::string_view STARTUP_MODE_PATH = "/startup-mode";

// The mode, resolved and cached on first use (the resolution's line goes to the startup log).
// `mode_variable` is the environment variable that can force the mode.
[[nodiscard]] startup_mode::StartupMode startup_mode_for_page(const framework::AppHandle& app,
                                                              std::string_view mode_variable);
// The same with the backend state held by the caller: for a job that may outlive the App's
// managed state (a quit during start-up).
[[nodiscard]] startup_mode::StartupMode startup_mode_for_page(const framework::AppHandle& app,
                                                              BackendState& state,
                                                              std::string_view mode_variable);

// The answer to a request of the startup page in `webview` for `path` of the application scheme:
// the mode's text for STARTUP_MODE_PATH asked from the main window, nullopt (not found) for
// anything else.
[[nodiscard]] std::optional<std::string> startup_page_resource(const framework::Window& webview,
                                                               std::string_view path,
                                                               std::string_view mode_variable);

// The startup page finished loading in `webview`: shows a startup error that was displayed
// before the startup page had ever finished loading.
void startup_page_loaded(const framework::AppHandle& app, const framework::Window& webview);

}  // namespace window::startup_loading
