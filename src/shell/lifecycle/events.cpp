#include "lifecycle/events.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "log/app_helpers.hpp"
#include "support/async_runtime.hpp"

namespace lifecycle::events {
namespace {

using cleanup::ExitCleanupReason;

// Hands the cleanup job to the blocking pool and returns at once. Should the run time refuse or
// drop the job before it starts, the job runs on the thread that learns of it, so the backend is
// still stopped and the exit still happens.
void spawn_cleanup(const framework::AppHandle& app, ExitCleanupReason reason) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  app.runtime().spawn_blocking(
      [app, reason, started] {
        started->store(true);
        stop_backend_then_exit(app, reason);
      },
      [app, reason, started](const support::async_runtime::Outcome<void>& outcome) {
        if (!outcome && !started->load()) {
          app_helpers::append_shutdown_log(
              fmt::format("backend cleanup could not be scheduled: {}", outcome.error()));
          stop_backend_then_exit(app, reason);
        }
      });
}

// The longest the exit cleanup waits for a running backend restart to give way: the restart
// notices the quit at its next poll, after the stop it is in (at most the stop's own limits), or
// at the next step of its readiness wait.
constexpr std::chrono::seconds RESTART_GIVE_WAY_WAIT{20};

// A restart that runs while the exit stops the backend could record a child just after the stop
// found none. The restart gives way to a quit by itself; the cleanup waits for that (bounded)
// before it stops whatever is left, so no child outlives the exit.
void wait_for_running_restart(BackendState& state) {
  if (!state.restarting.load()) {
    return;
  }
  app_helpers::append_shutdown_log("waiting for the running backend restart to end before stopping backend");
  const auto deadline = std::chrono::steady_clock::now() + RESTART_GIVE_WAY_WAIT;
  while (state.restarting.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The longest the exit waits for a running update install to reach its verdict: the unpack of a
// whole bundle, its swap and the validation of the installed resources.
constexpr std::chrono::seconds UPDATE_VERDICT_WAIT{60};

// An install swaps the new folder in and keeps the previous one beside it until its commit or
// rollback; a process that ended in between would leave an unvalidated installation and the
// previous one beside it. The exit waits (bounded) for the verdict. An install that has not begun
// yet sees the quit and gives up, and a download is simply abandoned: neither touches the
// installation.
void wait_for_running_update_install(BackendState& state) {
  if (state.update_installs.load() == 0) {
    return;
  }
  app_helpers::append_shutdown_log(
      "waiting for the running update install to reach its verdict before stopping backend");
  const auto deadline = std::chrono::steady_clock::now() + UPDATE_VERDICT_WAIT;
  while (state.update_installs.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A restart request passes unless the handler makes it a plain exit: stop the backend before it
// goes on. A cleanup already under way belongs to a quit (a restart begins none before this), and
// the quit wins: the request becomes an exit that waits for that cleanup like any other, and the
// cleanup's own exit request ends the application.
void handle_restart_request(BackendState& state, framework::RunEvent& request) {
  if (state.try_begin_exit_cleanup()) {
    app_helpers::append_shutdown_log("restart requested, stopping backend before restart");
    cleanup::stop_backend_for_exit(state, ExitCleanupReason::ExitRequested);
    state.allow_next_exit_request();
    (void)state.take_exit_request_allowance();
    return;
  }
  app_helpers::append_shutdown_log(
      "restart requested while backend cleanup is already running; the quit ends the application instead");
  request.restart = false;
  request.prevent_exit();
}

}  // namespace

void handle_tray_quit(const framework::AppHandle& app) {
  auto& state = app.state<BackendState>();
  state.mark_quitting();
  if (state.try_begin_exit_cleanup()) {
    app_helpers::append_shutdown_log("tray quit requested, stopping backend asynchronously");
    spawn_cleanup(app, ExitCleanupReason::TrayQuit);
  } else {
    app_helpers::append_shutdown_log("tray quit while backend cleanup is already running");
  }
}

void handle_exit_requested(const framework::AppHandle& app, framework::RunEvent& request) {
  auto& state = app.state<BackendState>();
  // Before the allowance: one left by a quit's cleanup is for the quit's own exit request.
  if (request.restart) {
    handle_restart_request(state, request);
    return;
  }
  if (state.take_exit_request_allowance()) {
    app_helpers::append_shutdown_log("exit request allowed to pass through after backend cleanup");
    return;
  }
  request.prevent_exit();
  if (request.code && *request.code != 0) {
    // A failure the application reported (a start-up without a main window): the exit that the
    // cleanup lets through ends the process with it.
    state.exit_state.lock()->keep_exit_code(*request.code);
  }
  if (state.try_begin_exit_cleanup()) {
    app_helpers::append_shutdown_log("exit requested, stopping backend asynchronously");
    spawn_cleanup(app, ExitCleanupReason::ExitRequested);
  } else {
    app_helpers::append_shutdown_log("exit requested while backend cleanup is already running");
  }
}

void handle_exit_event(const framework::AppHandle& app) {
  auto& state = app.state<BackendState>();
  if (state.try_begin_exit_cleanup()) {
    app_helpers::append_shutdown_log("exit event triggered fallback backend cleanup");
    wait_for_running_update_install(state);
    cleanup::stop_backend_for_exit(state, ExitCleanupReason::Exit);
  } else {
    app_helpers::append_shutdown_log(
        "exit fallback cleanup skipped: backend cleanup already running");
  }
}

void stop_backend_then_exit(const framework::AppHandle& app, ExitCleanupReason reason) {
  auto& state = app.state<BackendState>();
  wait_for_running_update_install(state);
  wait_for_running_restart(state);
  cleanup::stop_backend_for_exit(state, reason);
  state.allow_next_exit_request();
  const int code = state.exit_state.lock()->exit_code();
  app.exit(code);
}

}  // namespace lifecycle::events

