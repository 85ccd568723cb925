#pragma once
// The start-up task: brings the backend up off the main thread, then points the main window at
// the dashboard or shows the startup error. It runs once per process and never retries.

#include <string_view>

#include "framework/app.hpp"

namespace startup_task {

inline constexpr std::string_view NAVIGATE_BACKEND_TASK = "navigate backend";

// Starts the task on the async run time and returns at once; nobody waits for it.
void spawn_startup_task(const framework::AppHandle& app);

}  // namespace startup_task
