#pragma once
// The native end of the page bridge: the command handler the framework calls with every page
// call, and the commands it runs. Every command that runs answers with a JSON value and carries
// its own failure inside it; only the framework rejects a call (an unknown name, an argument of
// the wrong type).
//
// Adding a command: declare its function below, then in commands.cpp write a runner that decodes
// its arguments and answers the call, add one row (name, runner) to the command table, and add the
// name to the page script's list (desktop_bridge.js); a test checks that the two lists agree.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/app_types.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "state/update_channel.hpp"
#include "support/url.hpp"

namespace bridge::commands {

inline constexpr std::string_view MAIN_WINDOW_NOT_FOUND = "main window not found";
inline constexpr std::string_view DESKTOP_AUTH_UNAVAILABLE =
    "Desktop passwordless authentication is unavailable.";
inline constexpr std::string_view DESKTOP_AUTH_TASK_FAILED = "Desktop authentication task failed.";

// The log line of a login task that did not complete, from the run time's text of its failure:
// "failed to complete" for a job the run time cancelled or refused, "panicked" for one that threw.
[[nodiscard]] std::string desktop_auth_task_failure_line(const std::string& error);

// Called by the framework on the main thread with one page call. False when the name is none of
// the commands (the framework then rejects the call); true when the call was answered or will be.
// A command called from a page that may not run the commands (bridge::origin_policy::
// page_may_run_commands: the dashboard and the application's own pages only) is refused with
// "command <name> not allowed for the page <url>".
bool invoke_handler(const framework::AppHandle& app, framework::Invoke& invoke);

// The names of the commands, in the order the page script lists them.
[[nodiscard]] std::span<const std::string_view> command_names() noexcept;

// --- main-thread commands --------------------------------------------------------------------------
[[nodiscard]] BackendBridgeState desktop_bridge_get_backend_state(const framework::AppHandle& app);
[[nodiscard]] BackendBridgeResult desktop_bridge_set_auth_token(const framework::AppHandle& app,
                                                                std::optional<std::string> token);
[[nodiscard]] BackendBridgeResult desktop_bridge_set_shell_locale(const framework::AppHandle& app,
                                                                  std::optional<std::string> locale);
[[nodiscard]] DesktopAppUpdateChannelResult desktop_bridge_set_app_update_channel(
    const framework::AppHandle& app, const std::string& channel);
[[nodiscard]] BackendBridgeResult desktop_bridge_stop_backend(const framework::AppHandle& app);
[[nodiscard]] BackendBridgeResult desktop_bridge_open_external_url(const std::string& url);
[[nodiscard]] BackendBridgeResult desktop_bridge_open_repair_install();
[[nodiscard]] BackendBridgeResult desktop_bridge_set_window_theme(const framework::AppHandle& app,
                                                                  std::optional<std::string> theme);
[[nodiscard]] BackendBridgeResult desktop_bridge_minimize_window(const framework::AppHandle& app);
[[nodiscard]] BackendBridgeResult desktop_bridge_toggle_maximize_window(const framework::AppHandle& app);
[[nodiscard]] BackendBridgeResult desktop_bridge_close_window(const framework::AppHandle& app);

// --- asynchronous commands: called on the main thread, they return at once and answer through
// `responder` when their work on the blocking pool ends -------------------------------------------
void desktop_bridge_get_auth_token(const framework::AppHandle& app, framework::Responder responder);
void desktop_bridge_restart_backend(const framework::AppHandle& app, std::optional<std::string> token,
                                    framework::Responder responder);
void desktop_bridge_pick_directory(const framework::AppHandle& app,
                                   std::optional<std::string> default_path,
                                   framework::Responder responder);

// --- shared by the URL-opening commands ----------------------------------------------------------------
// Trimmed, parsed as an absolute URL, http or https only; else "Missing external URL.",
// "Invalid URL: {}" or "Unsupported URL scheme '{}', only http/https are allowed.".
[[nodiscard]] std::expected<support::url::Url, std::string> parse_openable_url(std::string_view text);
// Starts the system opener with the URL text; "Failed to run 'open': {}" when it cannot start.
[[nodiscard]] std::expected<void, std::string> open_url_with_system_browser(const std::string& url);

// --- update channel ---------------------------------------------------------------------------------
// The stored channel when the state file holds a recognised one, else the running build's channel.
[[nodiscard]] UpdateChannel resolve_update_channel(const framework::AppHandle& app);

}  // namespace bridge::commands
