#pragma once
// Posting work to the main thread, and the startup error shown in the startup page.
//
// Code on the async run time never touches a window itself: it posts a job through
// run_on_main_thread_dispatch, which names the job so that a failed post says what was lost.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "backend/launch_plan.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace ui_dispatch {

// The title the main window takes while it shows a startup error.
inline constexpr std::string_view STARTUP_ERROR_WINDOW_TITLE = "Velmora - 启动失败 / Startup failed";

// A startup error whose message begins with one of these offers the repair button. Both texts are
// the beginnings of messages built elsewhere: the launch plan's when no packaged bundle is usable,
// and the identity check's when the WebUI answering on the port is not the bundled one.
inline constexpr std::string_view PACKAGED_RESOURCES_REPAIR_PREFIX =
    launch_plan::PACKAGED_RESOURCES_UNAVAILABLE_PREFIX;
inline constexpr std::string_view STALE_WEBUI_REPAIR_PREFIX =
    "A different or stale Velmora WebUI is already serving";

inline constexpr std::string_view SHOW_STARTUP_ERROR_TASK = "show startup error";

// Posts `job` to the event loop, together with a copy of the application handle, to run once on
// the main thread. Fails with "Failed to dispatch '{task_name}' on main thread: {error}" when the
// loop is gone; the job is then dropped without running. Any thread.
[[nodiscard]] std::expected<void, std::string> run_on_main_thread_dispatch(
    const framework::AppHandle& app, std::string_view task_name, std::function<void()> job);

// Posts show_startup_error; a failed post is logged and nothing is shown. Any thread.
void show_startup_error_on_main_thread(const framework::AppHandle& app, std::string message);

// Logs the error, writes it to standard error, and shows it in the main window's startup page
// with the repair flag, bringing the window up with the startup error title. Without a main
// window the application is asked to exit with code 1. Main thread only.
void show_startup_error(const framework::AppHandle& app, std::string_view message);

// Called when the startup page has finished loading in `webview`: shows there a startup error
// that was displayed before the startup page had ever finished loading. Such an error went into
// a document that the startup page then replaced (a bundle refused within milliseconds of the
// start), and the page would otherwise show "loading" for good. Each such error is shown once;
// later loads (reloads) get nothing. Main thread only.
void replay_startup_error(const framework::AppHandle& app, const framework::Window& webview);

// Whether the message begins with one of the repair prefixes, byte for byte.
[[nodiscard]] bool startup_error_offers_repair(std::string_view message);

// The script that leaves the error in the page's globals and renders it when the page can.
[[nodiscard]] std::string startup_error_script(std::string_view message, bool repair_available);

// A text as a JSON string literal, safe to splice into a script. Ill-formed UTF-8 is replaced
// by U+FFFD first, so every text encodes.
[[nodiscard]] std::string json_string_literal(std::string_view text);

}  // namespace ui_dispatch
