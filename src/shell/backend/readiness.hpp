#pragma once
// Readiness of the backend: the startup heartbeat step, the running resource identity check and
// the wait that brings a backend up before the dashboard is shown. The BackendState methods of
// this module are declared in app_types.hpp, whose opening comment says which file holds them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/app_types.hpp"
#include "support/json.hpp"

namespace backend::readiness {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view VERSIONS_PATH = "/api/v1/stats/versions";
inline constexpr std::string_view INDEX_PATH = "/index.html";
inline constexpr std::string_view AUTO_START_ENV = "VELMORA_BACKEND_AUTO_START";
// The shortest time-out of an identity check, whatever the probe or ping time-out (the restart's
// check as well).
inline constexpr std::uint64_t MIN_IDENTITY_TIMEOUT_MS = 1000;
inline constexpr std::uint64_t MAX_WAIT_PING_TIMEOUT_MS = 1000;
// The failure of a start-up that a quit overtook.
inline constexpr std::string_view STARTUP_CANCELLED_BY_QUIT =
    "Backend startup was cancelled because Velmora Desktop is quitting.";

// The progress of the startup heartbeat during one readiness wait.
struct StartupHeartbeatTracker {
  std::optional<WallTime> last_valid_at;
  std::optional<MonotonicTime> last_progress_at;
  bool fresh_logged = false;
  std::uint8_t invalid_reads = 0;
};

// One read of the heartbeat file and what it means for the wait; a message ends the wait.
[[nodiscard]] std::expected<void, std::string> step_startup_heartbeat(
    const std::filesystem::path& path, std::uint32_t expected_pid, WallTime wall_now,
    MonotonicTime monotonic_now, std::chrono::milliseconds idle_timeout,
    StartupHeartbeatTracker& tracker);

// "none", the age in whole milliseconds, or "future (...)" when the last time lies ahead.
[[nodiscard]] std::string describe_heartbeat_age(std::optional<WallTime> last_valid_at,
                                                 WallTime wall_now);

// The three versions of the running backend, each trimmed with one leading "v"/"V" removed.
struct RunningResourceVersions {
  std::string velmora_version;
  std::string velmora_code_version;
  std::string webui_version;
};

[[nodiscard]] std::expected<RunningResourceVersions, std::string> parse_running_resource_versions(
    const support::json::Value& reply);
// `member` is null when the member is absent.
[[nodiscard]] std::expected<std::string, std::string> normalized_running_version(
    const support::json::Value* member, std::string_view name);
[[nodiscard]] std::expected<void, std::string> validate_running_resource_versions(
    std::string_view expected_version, const RunningResourceVersions& versions);
[[nodiscard]] std::expected<void, std::string> validate_running_webui_index(
    std::string_view expected, std::string_view actual);
[[nodiscard]] std::expected<void, std::string> validate_running_webui_entry(
    std::string_view request_path, std::string_view expected, std::string_view actual);

// The two operations of the ensure that need the application: resolving the launch plan and
// starting the child. BackendState::ensure_backend_ready passes its own methods.
struct LaunchOperations {
  std::function<std::expected<LaunchPlan, std::string>()> resolve_launch_plan;
  std::function<std::expected<void, std::string>(const LaunchPlan&)> start_backend_process;
};

[[nodiscard]] std::expected<std::optional<std::string>, std::string> ensure_backend_ready_with(
    BackendState& state, const LaunchOperations& operations);

}  // namespace backend::readiness
