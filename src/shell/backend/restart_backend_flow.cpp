#include "backend/restart_backend_flow.hpp"

#include <expected>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "support/async_runtime.hpp"

namespace restart_backend_flow {

namespace {

using RestartOutcome = std::expected<void, std::string>;

// Runs `job` on the blocking pool and hands its outcome to `on_done` as the bridge's result.
template <class Job>
void run_on_blocking_pool(const framework::AppHandle& app, Job job, RestartDone on_done) {
  app.runtime().spawn_blocking(
      std::move(job),
      [on_done = std::move(on_done)](support::async_runtime::Outcome<RestartOutcome> outcome) {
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

}  // namespace

void run_restart_backend_task(const framework::AppHandle& app, std::optional<std::string> token,
                              RestartDone on_done) {
  // The job holds the backend state itself: a quit may end the application while it runs.
  auto backend = app.shared_state<BackendState>();
  run_on_blocking_pool(
      app,
      [app, backend, token = std::move(token)]() -> RestartOutcome {
        return backend->restart_backend(app, token);
      },
      std::move(on_done));
}

void run_claimed_restart_backend_task(const framework::AppHandle& app,
                                      backend::restart::RestartClaim claim, RestartDone on_done) {
  // The claim (which holds the backend state) lives in the job and is released with it.
  auto held = std::make_shared<backend::restart::RestartClaim>(std::move(claim));
  run_on_blocking_pool(
      app,
      [app, held]() -> RestartOutcome {
        return backend::restart::run_claimed_restart(*held, app, std::nullopt);
      },
      std::move(on_done));
}

}  // namespace restart_backend_flow
