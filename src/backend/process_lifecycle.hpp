#pragma once
// Stopping the recorded backend child (TERM, then KILL) and the rotator that keeps its
// "backend.log" bounded while it runs. The BackendState methods live in process_lifecycle.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

class BackendState;

namespace backend::process_lifecycle {

inline constexpr std::chrono::milliseconds GRACEFUL_STOP_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds FORCE_KILL_FOLLOWUP_WAIT{1'500};
inline constexpr std::chrono::seconds LOG_ROTATOR_PERIOD{20};
inline constexpr std::uint64_t LOG_ROTATOR_MAX_BYTES = 20'971'520;
inline constexpr unsigned LOG_ROTATOR_BACKUPS = 5;

// The rotator's loop: every `period`, until `stop` is raised or the state's recorded child is no
// longer the running child `pid`, rotate `log_path` in copy-and-truncate mode. The detached
// rotator thread runs it with LOG_ROTATOR_PERIOD.
void run_log_rotator(BackendState& state, const std::shared_ptr<std::atomic<bool>>& stop,
                     const std::filesystem::path& log_path, std::uint32_t pid,
                     std::chrono::milliseconds period);

}  // namespace backend::process_lifecycle
