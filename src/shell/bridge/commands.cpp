/*
 * Routes page calls to native commands and answers them. invoke_handler looks up the call's name
 * in a fixed table, refuses pages the origin policy rejects, and hands the call to that row's
 * runner. The runner decodes the arguments with with_argument and answers through the call's
 * responder, mostly through answer's JSON round-trip. Synchronous commands answer before the
 * handler returns. The login, restart and folder-picker commands move the responder into a shared
 * pointer and answer when their blocking-pool job completes, and the update commands run whole on
 * the run time through on_runtime.
 */
#include "bridge/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "backend/restart_backend_flow.hpp"
#include "bridge/origin_policy.hpp"
#include "bridge/system_browser.hpp"
#include "bridge/updater_commands.hpp"
#include "bridge/updater_messages.hpp"
#include "log/app_helpers.hpp"
#include "state/shell_locale.hpp"
#include "support/text.hpp"
#include "tray/labels.hpp"
#include "window/main_window.hpp"

namespace bridge::commands {
namespace {

using framework::AppHandle;
using framework::Invoke;
using framework::Json;
using framework::Responder;

// The reply type must supply to_json returning JSON text; the text is parsed back into a Json
// value because the responder resolves with Json.
template <class Reply>
void answer(Responder& responder, const Reply& reply) {
  responder.resolve(Json::parse(reply.to_json()));
}

BackendBridgeResult main_window_missing() {
  return BackendBridgeResult::failure(std::string(MAIN_WINDOW_NOT_FOUND));
}

// An empty expected means success; its error text becomes the failure reason unchanged.
BackendBridgeResult from_outcome(const std::expected<void, std::string>& outcome) {
  return outcome ? BackendBridgeResult::success() : BackendBridgeResult::failure(outcome.error());
}

// True when either flag is set; the two flags are loaded one after the other, not as one snapshot.
bool backend_busy(const BackendState& backend) {
  return backend.spawning.load() || backend.restarting.load();
}

// Runs `run` with the decoded argument, or rejects the call with the framework's decoding error
// (the command then does not run).
template <class Value, class Run>
void with_argument(Invoke& call, std::expected<Value, std::string> argument, Run run) {
  // A decoding failure rejects the call instead of answering it, so `run` never sees a missing
  // required argument.
  if (!argument) {
    call.responder.reject(std::move(argument.error()));
    return;
  }
  run(std::move(*argument));
}

// --- runners: decode the arguments of one call, run its command and answer --------------------

using Runner = void (*)(const AppHandle&, Invoke&);

// Answers a bare true rather than a result object, which lets the page tell that it runs inside
// the shell.
void run_is_desktop_runtime(const AppHandle&, Invoke& call) { call.responder.resolve(true); }

void run_get_backend_state(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_get_backend_state(app));
}

// The responder moves into the command, which answers later from the blocking pool.
void run_get_auth_token(const AppHandle& app, Invoke& call) {
  desktop_bridge_get_auth_token(app, std::move(call.responder));
}

void run_set_auth_token(const AppHandle& app, Invoke& call) {
  // An absent authToken decodes to nullopt and is still passed on, so the stored token can be
  // cleared.
  with_argument(call, framework::optional_string(call, "authToken"), [&](std::optional<std::string> token) {
    answer(call.responder, desktop_bridge_set_auth_token(app, std::move(token)));
  });
}

void run_set_shell_locale(const AppHandle& app, Invoke& call) {
  with_argument(call, framework::optional_string(call, "locale"), [&](std::optional<std::string> locale) {
    answer(call.responder, desktop_bridge_set_shell_locale(app, std::move(locale)));
  });
}

void run_get_app_update_channel(const AppHandle& app, Invoke& call) {
  // The stored channel cannot fail to resolve here, so the reply always has ok true and no reason.
  answer(call.responder, DesktopAppUpdateChannelResult{true, std::nullopt, resolve_update_channel(app)});
}

void run_set_app_update_channel(const AppHandle& app, Invoke& call) {
  // A required string: a missing or non-string channel rejects the call before anything is stored.
  with_argument(call, framework::required_string(call, "channel"), [&](const std::string& channel) {
    answer(call.responder, desktop_bridge_set_app_update_channel(app, channel));
  });
}

void run_restart_backend(const AppHandle& app, Invoke& call) {
  with_argument(call, framework::optional_string(call, "authToken"), [&](std::optional<std::string> token) {
    desktop_bridge_restart_backend(app, std::move(token), std::move(call.responder));
  });
}

void run_stop_backend(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_stop_backend(app));
}

void run_pick_directory(const AppHandle& app, Invoke& call) {
  with_argument(call, framework::optional_string(call, "defaultPath"), [&](std::optional<std::string> path) {
    desktop_bridge_pick_directory(app, std::move(path), std::move(call.responder));
  });
}

void run_open_external_url(const AppHandle&, Invoke& call) {
  with_argument(call, framework::required_string(call, "url"), [&](const std::string& url) {
    answer(call.responder, desktop_bridge_open_external_url(url));
  });
}

void run_open_repair_install(const AppHandle&, Invoke& call) {
  answer(call.responder, desktop_bridge_open_repair_install());
}

void run_check_app_update(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_check_app_update(app));
}

// The callback may answer the call itself; answered() then keeps the returned result from
// answering a second time.
void run_install_app_update(const AppHandle& app, Invoke& call) {
  // A successful install answers before it restarts the application.
  const auto result = desktop_bridge_install_app_update(
      app, [&call](const updater_types::DesktopAppUpdateResult& reply) { answer(call.responder, reply); });
  if (!call.responder.answered()) {
    answer(call.responder, result);
  }
}

void run_set_window_theme(const AppHandle& app, Invoke& call) {
  with_argument(call, framework::optional_string(call, "theme"), [&](std::optional<std::string> theme) {
    answer(call.responder, desktop_bridge_set_window_theme(app, std::move(theme)));
  });
}

void run_minimize_window(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_minimize_window(app));
}

void run_toggle_maximize_window(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_toggle_maximize_window(app));
}

void run_close_window(const AppHandle& app, Invoke& call) {
  answer(call.responder, desktop_bridge_close_window(app));
}

// The update check and install wait for the network and the disk for as long as they take: they
// run as tasks of the run time, which answer the call when they end. They use only what the
// application itself keeps (its configuration, package information, events and updater), never
// its managed state, so a task that ends after the application has gone meets nothing missing.
// When the run time refuses the task, the call is dropped with it, and a dropped responder
// rejects the call.
template <Runner Run>
void on_runtime(const AppHandle& app, Invoke& call) {
  // The Invoke is moved into a shared pointer so that the copied task owns the call after the
  // handler returns; the result of spawn is ignored, and a refused task drops the call.
  auto owned = std::make_shared<Invoke>(std::move(call));
  (void)app.runtime().spawn([app, owned] { Run(app, *owned); });
}

// One table row pairing a page command name with the function that runs it.
struct Command {
  std::string_view name;
  Runner run;
};

// In the order the page script lists them.
//
// The asynchronous commands (login token, restart, folder picker) take what they need from the
// application on the main thread, inside the handler, and hand their blocking work to the run
// time's blocking pool; their answer follows when it ends. Taking the managed state there, rather
// than in a task that may run after the application has gone, keeps a late task from meeting an
// application without its state.
constexpr std::array COMMANDS{
    Command{"desktop_bridge_is_desktop_runtime", run_is_desktop_runtime},
    Command{"desktop_bridge_get_backend_state", run_get_backend_state},
    Command{"desktop_bridge_get_auth_token", run_get_auth_token},
    Command{"desktop_bridge_set_auth_token", run_set_auth_token},
    Command{"desktop_bridge_set_shell_locale", run_set_shell_locale},
    Command{"desktop_bridge_get_app_update_channel", run_get_app_update_channel},
    Command{"desktop_bridge_set_app_update_channel", run_set_app_update_channel},
    Command{"desktop_bridge_restart_backend", run_restart_backend},
    Command{"desktop_bridge_stop_backend", run_stop_backend},
    Command{"desktop_bridge_pick_directory", run_pick_directory},
    Command{"desktop_bridge_open_external_url", run_open_external_url},
    Command{"desktop_bridge_open_repair_install", run_open_repair_install},
    Command{"desktop_bridge_check_app_update", on_runtime<run_check_app_update>},
    Command{"desktop_bridge_install_app_update", on_runtime<run_install_app_update>},
    Command{"desktop_bridge_set_window_theme", run_set_window_theme},
    Command{"desktop_bridge_minimize_window", run_minimize_window},
    Command{"desktop_bridge_toggle_maximize_window", run_toggle_maximize_window},
    Command{"desktop_bridge_close_window", run_close_window},
};

// Built at compile time from COMMANDS by projecting each row's name, so both arrays keep the same
// order and length.
constexpr auto COMMAND_NAMES = [] {
  std::array<std::string_view, COMMANDS.size()> names{};
  std::ranges::transform(COMMANDS, names.begin(), &Command::name);
  return names;
}();

}  // namespace

// Only an exact match with the run time's cancelled or shut-down texts counts as not completed;
// any other text, for example an exception's message, is reported as "panicked".
std::string desktop_auth_task_failure_line(const std::string& error) {
  const bool cancelled = error == support::async_runtime::CANCELLED_MESSAGE ||
                         error == support::async_runtime::SHUT_DOWN_MESSAGE;
  return fmt::format("desktop authentication task {}: {}", cancelled ? "failed to complete" : "panicked",
                     error);
}

// The order matters: the name lookup comes first, so an unknown name returns false and the
// framework rejects it, and only a known name reaches the origin check.
bool invoke_handler(const AppHandle& app, Invoke& invoke) {
  // A plain search: comparing a name first compares its length, so a name of no command is
  // passed over at the cost of a few integer comparisons.
  const auto command = std::ranges::find(COMMANDS, std::string_view(invoke.command), &Command::name);
  if (command == COMMANDS.end()) {
    return false;
  }
  // The page's URL is checked against the backend URL kept in BackendState; a refused page is
  // answered here and the command never runs.
  if (!origin_policy::page_may_run_commands(app.state<BackendState>().backend_url, invoke.page_url)) {
    invoke.responder.reject(fmt::format("command {} not allowed for the page {}", command->name,
                                        support::text::quote_limited(invoke.page_url)));
    // True because the call has been answered, though only with a rejection.
    return true;
  }
  command->run(app, invoke);
  return true;
}

// The span views a namespace-scope constant array, so it stays valid for the whole program.
std::span<const std::string_view> command_names() noexcept { return COMMAND_NAMES; }

BackendBridgeState desktop_bridge_get_backend_state(const AppHandle& app) {
  return app.state<BackendState>().bridge_state(app);
}

// The string_view points into `token`, which outlives the call that stores it.
BackendBridgeResult desktop_bridge_set_auth_token(const AppHandle& app, std::optional<std::string> token) {
  app.state<BackendState>().set_restart_auth_token(
      token ? std::optional<std::string_view>(*token) : std::nullopt);
  return BackendBridgeResult::success();
}

// The locale is written under the default root folder; an absent locale is passed on as nullopt.
BackendBridgeResult desktop_bridge_set_shell_locale(const AppHandle& app,
                                                    std::optional<std::string> locale) {
  const auto root = app_helpers::default_root_dir();
  auto written = shell_locale::write_cached_shell_locale(
      locale ? std::optional<std::string_view>(*locale) : std::nullopt, root);
  // A write failure is logged and returned, and the tray labels are left unchanged.
  if (!written) {
    app_helpers::append_desktop_log(fmt::format("failed to persist shell locale: {}", written.error()));
    return BackendBridgeResult::failure(std::move(written.error()));
  }
  // The tray labels are refreshed only after the locale has been written.
  tray::labels::update_tray_menu_labels_with_visibility(app, shell_locale::DEFAULT_SHELL_LOCALE,
                                                        std::nullopt);
  return BackendBridgeResult::success();
}

DesktopAppUpdateChannelResult desktop_bridge_set_app_update_channel(const AppHandle& app,
                                                                    const std::string& channel) {
  (void)app;
  // The channel text is handed to update_channel::store_channel unchecked, and its result is
  // returned as the reply.
  return update_channel::store_channel(channel, app_helpers::default_root_dir());
}

UpdateChannel resolve_update_channel(const AppHandle& app) {
  // The running package version lets update_channel pick a channel when the state file under the
  // root holds none.
  return update_channel::resolve_channel(app.package_info().version, app_helpers::default_root_dir());
}

BackendBridgeResult desktop_bridge_stop_backend(const AppHandle& app) {
  auto& backend = app.state<BackendState>();
  // A stop is refused while the backend is spawning or restarting.
  if (backend_busy(backend)) {
    return BackendBridgeResult::failure(std::string(BACKEND_ACTION_IN_PROGRESS));
  }
  return from_outcome(backend.stop_backend_for_bridge());
}

std::expected<support::url::Url, std::string> parse_openable_url(std::string_view text) {
  const std::string_view trimmed = support::text::trim(text);
  if (trimmed.empty()) {
    return std::unexpected(std::string("Missing external URL."));
  }
  auto url = support::url::Url::parse(trimmed);
  if (!url) {
    return std::unexpected(fmt::format("Invalid URL: {}", url.error()));
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(fmt::format("Unsupported URL scheme '{}', only http/https are allowed.",
                                       support::text::quote_limited(url->scheme())));
  }
  return std::move(*url);
}

std::expected<void, std::string> open_url_with_system_browser(const std::string& url) {
  // The opener starts detached with the URL as its only argument, so the result tells only whether
  // it could be started.
  auto started = system_browser::start_detached(std::string(system_browser::SYSTEM_OPENER), {url});
  if (!started) {
    return std::unexpected(fmt::format("Failed to run 'open': {}", started.error()));
  }
  return {};
}

namespace {

BackendBridgeResult open_in_system_browser(std::string_view text) {
  auto url = parse_openable_url(text);
  if (!url) {
    return BackendBridgeResult::failure(std::move(url.error()));
  }
  // The parsed URL's href is opened rather than the raw text, so surrounding whitespace never
  // reaches the opener.
  return from_outcome(open_url_with_system_browser(url->href()));
}

// Looks up the main window and runs `operation` on it.
template <class Operation>
BackendBridgeResult with_main_window(const AppHandle& app, Operation operation) {
  // The main window is looked up by its fixed label on each call; if it is gone, the call gets the
  // "main window not found" failure.
  const auto window = app.get_window(window::main_window::MAIN_WINDOW_LABEL);
  if (!window) {
    return main_window_missing();
  }
  return from_outcome(operation(*window));
}

}  // namespace

BackendBridgeResult desktop_bridge_open_external_url(const std::string& url) {
  return open_in_system_browser(url);
}

// The repair link passes through the same http/https check as a page-supplied URL.
BackendBridgeResult desktop_bridge_open_repair_install() {
  return open_in_system_browser(updater_messages::resolve_desktop_manual_download_url());
}

BackendBridgeResult desktop_bridge_set_window_theme(const AppHandle& app, std::optional<std::string> theme) {
  // Any value other than "light" or "dark", including an absent one, selects the system theme.
  framework::Theme chosen = framework::Theme::System;
  if (theme == "light") {
    chosen = framework::Theme::Light;
  } else if (theme == "dark") {
    chosen = framework::Theme::Dark;
  }
  return with_main_window(app, [chosen](const framework::Window& window) {
    return window.set_theme(chosen);
  });
}

BackendBridgeResult desktop_bridge_minimize_window(const AppHandle& app) {
  return with_main_window(app, [](const framework::Window& window) { return window.minimize(); });
}

BackendBridgeResult desktop_bridge_toggle_maximize_window(const AppHandle& app) {
  return with_main_window(app, [](const framework::Window& window) -> std::expected<void, std::string> {
    // The toggle depends on the current state: if reading it fails, that error is returned and the
    // window is left as it was.
    const auto maximized = window.is_maximized();
    if (!maximized) {
      return std::unexpected(maximized.error());
    }
    // A maximized window is restored, and any other is maximized.
    return *maximized ? window.unmaximize() : window.maximize();
  });
}

BackendBridgeResult desktop_bridge_close_window(const AppHandle& app) {
  return with_main_window(app, [](const framework::Window& window) { return window.close(); });
}

void desktop_bridge_get_auth_token(const AppHandle& app, Responder responder) {
  // The job holds the backend state itself: it may end after the application has gone.
  // Main thread: the handler's.
  auto backend = app.shared_state<BackendState>();
  // The responder moves into a shared pointer so that the completion callback can be copied while
  // it still owns the responder.
  auto reply = std::make_shared<Responder>(std::move(responder));
  app.runtime().spawn_blocking(
      [backend] { return backend->request_desktop_auth_session(); },
      [reply](support::async_runtime::Outcome<std::optional<desktop_auth::DesktopAuthSession>> outcome) {
        DesktopAuthBridgeResult result;
        // When the job itself failed, the detailed text goes only to the log; the page gets the
        // generic DESKTOP_AUTH_TASK_FAILED reason.
        if (!outcome) {
          app_helpers::append_desktop_log(desktop_auth_task_failure_line(outcome.error()));
          result.reason = std::string(DESKTOP_AUTH_TASK_FAILED);
        } else if (!outcome->has_value()) {
          result.reason = std::string(DESKTOP_AUTH_UNAVAILABLE);
        } else {
          result.ok = true;
          result.token = (*outcome)->token;
          result.username = (*outcome)->username;
        }
        answer(*reply, result);
      });
}

void desktop_bridge_restart_backend(const AppHandle& app, std::optional<std::string> token,
                                    Responder responder) {
  // The busy check runs on the main thread before any job is queued; a busy backend is answered at
  // once with BACKEND_ACTION_IN_PROGRESS.
  if (backend_busy(app.state<BackendState>())) {
    answer(responder, BackendBridgeResult::failure(std::string(BACKEND_ACTION_IN_PROGRESS)));
    return;
  }
  auto reply = std::make_shared<Responder>(std::move(responder));
  // The token is moved into the restart job, and the callback answers the page once with the job's
  // result.
  restart_backend_flow::run_restart_backend_task(
      app, std::move(token), [reply](BackendBridgeResult result) { answer(*reply, result); });
}

void desktop_bridge_pick_directory(const AppHandle& app, std::optional<std::string> default_path,
                                   Responder responder) {
  framework::FolderPickerOptions options;
  // A blank or whitespace-only default path is ignored; any other is used as given, without
  // trimming.
  if (default_path && !support::text::trim(*default_path).empty()) {
    options.start_folder = std::filesystem::path(*default_path);
  }
  auto reply = std::make_shared<Responder>(std::move(responder));
  // The dialog handle is copied into the job, so the job does not need the application handle.
  auto dialog = app.dialog();
  app.runtime().spawn_blocking(
      [dialog, options] { return dialog.blocking_pick_folder(options); },
      [reply](support::async_runtime::Outcome<
              std::expected<std::optional<std::filesystem::path>, std::string>> outcome) {
        // A failed task, a picker error and a cancelled dialog all answer null, so the page cannot
        // tell them apart.
        if (!outcome || !*outcome || !outcome->value().has_value()) {
          reply->resolve(nullptr);
          return;
        }
        // The chosen folder is answered as text, converted lossily so that a path that is not
        // valid UTF-8 still produces a string.
        reply->resolve(support::text::from_utf8_lossy(outcome->value()->native()));
      });
}

}  // namespace bridge::commands
