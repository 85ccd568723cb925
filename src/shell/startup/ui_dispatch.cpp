/*
 * Shows a start-up error in the main window, and posts such work to the main thread.
 * show_startup_error logs the message, records it in a StartupErrorDelivery kept in the
 * application's state, and evaluates startup_error_script in the window. replay_startup_error runs
 * when the startup page finishes loading: it marks the page loaded and evaluates any recorded
 * error once more. Either path creates the shared record on first use. An error is recorded only
 * while no load has finished, so only errors that the page load could have wiped out are replayed.
 */
#include "startup/ui_dispatch.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include "log/app_helpers.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "window/main_window.hpp"

namespace ui_dispatch {
namespace {

// Whether the startup page has finished a load yet, and a startup error shown before it had:
// such an error was evaluated into a document that the startup page then replaced.
struct StartupErrorDelivery {
  std::mutex mutex;
  bool startup_page_loaded = false;
  // Holds only the latest such error: a second error before the first load overwrites the first.
  std::optional<std::string> pending;
};

StartupErrorDelivery& delivery(const framework::AppHandle& app) {
  // Both callers run on the main thread, so the check and the placing cannot interleave.
  if (app.try_state<StartupErrorDelivery>() == nullptr) {
    app.emplace_state<StartupErrorDelivery>();
  }
  return app.state<StartupErrorDelivery>();
}

void note_startup_error(const framework::AppHandle& app, std::string_view message) {
  auto& record = delivery(app);
  std::lock_guard lock(record.mutex);
  if (!record.startup_page_loaded) {
    record.pending = std::string(message);
  }
}

}  // namespace

std::expected<void, std::string> run_on_main_thread_dispatch(const framework::AppHandle& app,
                                                             std::string_view task_name,
                                                             std::function<void()> job) {
  // The handle travels with the job so that the application outlives the wait in the queue.
  auto posted = app.run_on_main_thread([app, job = std::move(job)] {
    (void)app;
    job();
  });
  if (!posted) {
    return std::unexpected(
        fmt::format("Failed to dispatch '{}' on main thread: {}", task_name, posted.error()));
  }
  return {};
}

void show_startup_error_on_main_thread(const framework::AppHandle& app, std::string message) {
  // The message is copied into the job because this function's parameter is gone by the time the
  // main thread runs the job. On a failed post the log line carries the message itself, so the
  // error still reaches the log.
  auto posted = run_on_main_thread_dispatch(app, SHOW_STARTUP_ERROR_TASK,
                                            [app, message] { show_startup_error(app, message); });
  if (!posted) {
    app_helpers::append_startup_log(fmt::format(
        "failed to dispatch startup error to main thread: {}; original: {}", posted.error(), message));
  }
}

bool startup_error_offers_repair(std::string_view message) {
  return message.starts_with(PACKAGED_RESOURCES_REPAIR_PREFIX) ||
         message.starts_with(STALE_WEBUI_REPAIR_PREFIX);
}

std::string json_string_literal(std::string_view text) {
  return support::json::write_compact(support::json::Value(support::text::from_utf8_lossy(text)));
}

std::string startup_error_script(std::string_view message, bool repair_available) {
  // Doubled braces are literal braces for fmt. The message is stored in a page global before the
  // render function is checked, so the error stays in the page even when no render function is
  // defined yet. A repair_available of true puts the literal true into the script.
  return fmt::format(
      "(() => {{ const message = {}; window.__velmoraPendingStartupError = message; "
      "window.__velmoraStartupRepairAvailable = {}; if (typeof window.__velmoraShowStartupError "
      "=== 'function') {{ window.__velmoraShowStartupError(message); }} }})();",
      json_string_literal(message), repair_available ? "true" : "false");
}

void show_startup_error(const framework::AppHandle& app, std::string_view message) {
  // The log and standard error come first, so the message is recorded even when there is no window
  // to show it in.
  app_helpers::append_startup_log(fmt::format("startup error: {}", message));
  const std::string line = fmt::format("Velmora startup failed: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  const bool repair = startup_error_offers_repair(message);
  // This is recorded before the window lookup, so an error rendered into a page that the startup
  // page then replaces is replayed on that page's first load.
  note_startup_error(app, message);
  const auto window = app.get_window(window::main_window::MAIN_WINDOW_LABEL);
  if (!window) {
    app_helpers::append_startup_log("failed to display startup error: main window not found");
    // The request takes the orderly path (held back, backend cleanup), and the process then ends
    // with code 1: whatever launched it learns that the start-up failed.
    app.exit(1);
    return;
  }
  // Each window step logs its own failure and the remaining steps still run, so a failed title
  // change does not keep the error from being rendered or the window from being shown.
  if (auto done = window->set_title(std::string(STARTUP_ERROR_WINDOW_TITLE)); !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to set startup error window title: {}", done.error()));
  }
  if (auto done = window->eval(startup_error_script(message, repair)); !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to render startup error in startup shell: {}", done.error()));
  }
  if (auto done = window->unminimize(); !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to unminimize startup error window: {}", done.error()));
  }
  if (auto done = window->show(); !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to show startup error window: {}", done.error()));
  }
  if (auto done = window->set_focus(); !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to focus startup error window: {}", done.error()));
  }
}

void replay_startup_error(const framework::AppHandle& app, const framework::Window& webview) {
  std::optional<std::string> message;
  {
    auto& record = delivery(app);
    std::lock_guard lock(record.mutex);
    // The flag is set and the pending error is taken in one locked step, so later loads find
    // nothing and a later show_startup_error no longer records.
    record.startup_page_loaded = true;
    message = std::exchange(record.pending, std::nullopt);
  }
  if (!message) {
    return;
  }
  // This is evaluated outside the lock. The repair flag is worked out again from the message, the
  // same way show_startup_error does it.
  if (auto done = webview.eval(startup_error_script(*message, startup_error_offers_repair(*message)));
      !done) {
    app_helpers::append_startup_log(
        fmt::format("failed to render startup error in startup shell: {}", done.error()));
  }
}

}  // namespace ui_dispatch
