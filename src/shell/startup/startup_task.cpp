#include "startup/startup_task.hpp"

#include <expected>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>

#include "backend/app_types.hpp"
#include "startup/startup_mode.hpp"
#include "startup/ui_dispatch.hpp"
#include "support/async_runtime.hpp"
#include "window/main_window.hpp"
#include "window/startup_loading.hpp"

namespace startup_task {
namespace {

using ReadyOutcome = std::expected<std::optional<std::string>, std::string>;

// Runs on a worker once the readiness wait has ended (or could not run to its end).
void finish_startup(const framework::AppHandle& app,
                    support::async_runtime::Outcome<ReadyOutcome> outcome) {
  if (!outcome) {
    ui_dispatch::show_startup_error_on_main_thread(
        app, fmt::format("Backend startup task failed: {}", outcome.error()));
    return;
  }
  if (!*outcome) {
    ui_dispatch::show_startup_error_on_main_thread(app, std::move(outcome->error()));
    return;
  }
  auto posted = ui_dispatch::run_on_main_thread_dispatch(
      app, NAVIGATE_BACKEND_TASK, [app, identity = std::move(**outcome)] {
        const auto& state = app.state<BackendState>();
        auto navigated =
            window::main_window::navigate_main_window_to_backend(app, state.backend_url, identity);
        if (!navigated) {
          ui_dispatch::show_startup_error(app, navigated.error());
        }
      });
  if (!posted) {
    ui_dispatch::show_startup_error_on_main_thread(app, std::move(posted.error()));
  }
}

// Ready or not, the wait has ended: a backend still yielding to the startup page gets its share
// of the processor back. The kernel takes such a change ten times a second at most; a refused one
// is tried again on the blocking pool, so that nothing here waits.
void give_back_processor_share(const framework::AppHandle& app,
                               const std::shared_ptr<BackendState>& backend) {
  if (backend->startup_priority.end_yield()) {
    return;
  }
  constexpr unsigned ATTEMPTS = 5;
  app.runtime().spawn_blocking([backend] { return backend->startup_priority.end_yield_retrying(ATTEMPTS); },
                               [](support::async_runtime::Outcome<bool>) {});
}

}  // namespace

void spawn_startup_task(const framework::AppHandle& app) {
  auto& runtime = app.runtime();
  // The worker hands the wait to the blocking pool and is free again at once; the completion
  // comes back to a worker when the wait ends.
  // The wait holds the backend state itself: it may still run when the App has gone and dropped
  // its managed state (a quit while the backend is starting).
  auto backend = app.shared_state<BackendState>();
  auto spawned = runtime.spawn([app, backend] {
    // The startup page asks for its mode on the main thread while it loads; a packaged launch
    // plan hashes the bundle's files to answer. Decided here beside the backend's start, the
    // answer is in the cache by then and the page's load does not wait for the hashing.
    app.runtime().spawn_blocking(
        [app, backend] {
          return window::startup_loading::startup_mode_for_page(app, *backend,
                                                                startup_mode::STARTUP_MODE_ENV);
        },
        [](support::async_runtime::Outcome<startup_mode::StartupMode>) {});
    app.runtime().spawn_blocking(
        [app, backend]() -> ReadyOutcome { return backend->ensure_backend_ready(app); },
        [app, backend](support::async_runtime::Outcome<ReadyOutcome> outcome) {
          give_back_processor_share(app, backend);
          finish_startup(app, std::move(outcome));
        });
  });
  if (!spawned) {
    // Without the task the startup page would wait forever; say why instead.
    ui_dispatch::show_startup_error_on_main_thread(
        app, fmt::format("Backend startup task failed: {}", spawned.error()));
  }
}

}  // namespace startup_task
