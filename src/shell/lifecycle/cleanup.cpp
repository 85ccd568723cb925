/*
 * Stops the backend at exit and logs the outcome, labelling a failed stop by the cleanup reason
 * that ran it.
 */
#include "lifecycle/cleanup.hpp"

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "log/app_helpers.hpp"

namespace lifecycle::cleanup {

std::string_view failure_label(ExitCleanupReason reason) noexcept {
  switch (reason) {
    case ExitCleanupReason::ExitRequested:
      return "backend graceful stop on ExitRequested failed";
    case ExitCleanupReason::Exit:
      return "backend fallback stop on Exit failed";
    case ExitCleanupReason::TrayQuit:
      return "backend graceful stop on tray quit failed";
  }
  // Reached only for a value outside the enumerators, and falls back to the ExitRequested label.
  return "backend graceful stop on ExitRequested failed";
}

void stop_backend_for_exit(BackendState& state, ExitCleanupReason reason) {
  if (auto stopped = state.stop_backend(); !stopped) {
    app_helpers::append_shutdown_log(
        fmt::format("{}: {}", failure_label(reason), stopped.error()));
  }
  // Only the graceful paths log the finished line; the Exit fallback does not.
  if (reason != ExitCleanupReason::Exit) {
    app_helpers::append_shutdown_log("backend stop finished, exiting desktop process");
  }
}

}  // namespace lifecycle::cleanup
