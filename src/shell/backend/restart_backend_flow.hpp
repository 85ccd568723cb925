#pragma once
// The asynchronous entry of the backend restart: the page's restart command and the status-bar
// menu hand the restart to the async run time's blocking pool and learn its outcome later, so
// neither the main thread nor a worker ever waits for it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/app_types.hpp"
#include "backend/restart.hpp"
#include "framework/app.hpp"

namespace restart_backend_flow {

// The prefix of the reason when the blocking job did not finish normally (it threw, or the run
// time shut down before it could run); the run time's description follows.
inline constexpr std::string_view RESTART_TASK_FAILED_PREFIX = "Backend restart task failed: ";

// Receives the restart's outcome: {"ok": true, "reason": null} on success, {"ok": false,
// "reason": message} otherwise. Called exactly once, on a worker of the run time (or, when the run
// time shuts down first, on the thread that shuts it down or at once on the caller's thread).
using RestartDone = std::function<void(BackendBridgeResult)>;

// Runs BackendState::restart_backend(app, token) as a job on the blocking pool and returns at once.
// The job holds the backend state itself, so it may finish after the application has gone.
// Any thread.
void run_restart_backend_task(const framework::AppHandle& app, std::optional<std::string> token,
                              RestartDone on_done);

// The same for a restart whose claim the caller took (the check for a running action and the claim
// in one step); the claim is released when the job ends, or at once when it cannot be started.
void run_claimed_restart_backend_task(const framework::AppHandle& app,
                                      backend::restart::RestartClaim claim, RestartDone on_done);

}  // namespace restart_backend_flow
