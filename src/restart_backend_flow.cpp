/*
 * Runs a backend restart away from the calling thread and reports one bridge result through the
 * callback. The blocking job calls restart_backend with the moved-in token. The completion turns a
 * failed job into a failure text prefixed with RESTART_TASK_FAILED_PREFIX, a restart error into a
 * failure carrying its own text, and a finished restart into success.
 */
#include "restart_backend_flow.hpp"

#include <expected>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "support/async_runtime.hpp"

namespace restart_backend_flow {

void run_restart_backend_task(const framework::AppHandle& app, std::optional<std::string> token,
                              RestartDone on_done) {
  using RestartOutcome = std::expected<void, std::string>;
  // The job holds the backend state itself: a quit may end the application while it runs.
  auto backend = app.shared_state<BackendState>();
  app.runtime().spawn_blocking(
      [app, backend, token = std::move(token)]() -> RestartOutcome {
        return backend->restart_backend(app, token);
      },
      [on_done = std::move(on_done)](support::async_runtime::Outcome<RestartOutcome> outcome) {
        // The outer layer is the runtime's verdict on the job, and the inner one is the restart's
        // own result.
        if (!outcome) {
          on_done(BackendBridgeResult::failure(
              fmt::format("{}{}", RESTART_TASK_FAILED_PREFIX, outcome.error())));
        } else if (!*outcome) {
          on_done(BackendBridgeResult::failure(std::move(outcome->error())));
        } else {
          on_done(BackendBridgeResult::success());
        }
      });
}

}  // namespace restart_backend_flow
