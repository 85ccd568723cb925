#pragma once
// The exit lifecycle: every way the application can end (a quit from the menu or a close with
// close to tray off, an exit request, the final exit event) goes through BackendState's exit state
// machine, so that the backend is stopped exactly once, off the event loop, before the process
// exits: with code 0 after every quit, or with the non-zero code of a failure the shell reported.

#include "framework/app.hpp"
#include "framework/events.hpp"
#include "lifecycle/cleanup.hpp"

namespace lifecycle::events {

// Main thread. Marks the quit and hands the cleanup to the blocking pool, or logs that one runs.
void handle_tray_quit(const framework::AppHandle& app);

// Main thread. Lets the request pass once the cleanup has allowed it; otherwise holds it back and
// begins the cleanup if none has begun. A non-zero code of a request held back is kept for the
// exit that the cleanup lets through.
// A restart request stops the backend here before it passes, so the new process never finds the
// old backend still running. When a quit has begun the cleanup already, the quit wins: the
// restart request becomes an exit request, held back until that cleanup lets the exit through.
void handle_exit_requested(const framework::AppHandle& app, framework::RunEvent& request);

// Main thread, when the event loop ends. Stops the backend right here when nothing began the
// cleanup before, after a running update install has reached its verdict (bounded).
void handle_exit_event(const framework::AppHandle& app);

// The cleanup job, on the blocking pool: waits (bounded) for a running update install to commit
// or roll back, lets a running backend restart give way to the quit (bounded), stops the backend,
// allows the next exit request and asks the application to exit with the kept code (0 unless a
// request carried another).
void stop_backend_then_exit(const framework::AppHandle& app, cleanup::ExitCleanupReason reason);

}  // namespace lifecycle::events
