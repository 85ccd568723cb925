#pragma once
// The backend stop that every way out of the application ends with.

#include <cstdint>
#include <string_view>

class BackendState;

namespace lifecycle::cleanup {

enum class ExitCleanupReason : std::uint8_t {
  ExitRequested,  // an exit request began the cleanup
  Exit,           // the final exit event began it (fallback on the main thread)
  TrayQuit,       // a quit from the menu, or a close with close to tray off
};

// "backend graceful stop on ExitRequested failed", "backend fallback stop on Exit failed",
// "backend graceful stop on tray quit failed".
[[nodiscard]] std::string_view failure_label(ExitCleanupReason reason) noexcept;

// Stops the backend, logging a failure with the reason's label, then (except for the exit event)
// "backend stop finished, exiting desktop process". Runs on the caller's thread.
void stop_backend_for_exit(BackendState& state, ExitCleanupReason reason);

}  // namespace lifecycle::cleanup
