#pragma once
// Backend configuration read from the environment: the backend URL, the readiness settings with
// their defaults and ranges, the overall start-up limit and the startup heartbeat's location.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace backend::config {

using Logger = std::function<void(std::string_view)>;

// The settings of one readiness wait, built afresh for every wait.
struct BackendReadinessConfig {
  // Always begins with "/".
  std::string ready_http_path;
  std::optional<std::filesystem::path> startup_heartbeat_path;
  std::uint64_t probe_timeout_ms = 0;
  std::uint64_t poll_interval_ms = 0;
  std::uint64_t startup_idle_timeout_ms = 0;
};

inline constexpr std::string_view BACKEND_URL_ENV = "VELMORA_BACKEND_URL";
inline constexpr std::string_view BACKEND_TIMEOUT_ENV = "VELMORA_BACKEND_TIMEOUT_MS";
inline constexpr std::string_view BACKEND_PING_TIMEOUT_ENV = "VELMORA_BACKEND_PING_TIMEOUT_MS";
inline constexpr std::string_view BRIDGE_BACKEND_PING_TIMEOUT_ENV =
    "VELMORA_BRIDGE_BACKEND_PING_TIMEOUT_MS";
inline constexpr std::string_view BACKEND_READY_HTTP_PATH_ENV = "VELMORA_BACKEND_READY_HTTP_PATH";
inline constexpr std::string_view BACKEND_READY_PROBE_TIMEOUT_ENV =
    "VELMORA_BACKEND_READY_PROBE_TIMEOUT_MS";
inline constexpr std::string_view BACKEND_READY_POLL_INTERVAL_ENV =
    "VELMORA_BACKEND_READY_POLL_INTERVAL_MS";
inline constexpr std::string_view BACKEND_STARTUP_IDLE_TIMEOUT_ENV =
    "VELMORA_BACKEND_STARTUP_IDLE_TIMEOUT_MS";

inline constexpr std::string_view DEFAULT_READY_HTTP_PATH = "/api/stat/start-time";
inline constexpr std::uint64_t DEFAULT_BACKEND_PING_TIMEOUT_MS = 800;
inline constexpr std::uint64_t MIN_PING_TIMEOUT_MS = 50;
inline constexpr std::uint64_t MAX_PING_TIMEOUT_MS = 30'000;
inline constexpr std::uint64_t MIN_PROBE_TIMEOUT_MS = 100;
inline constexpr std::uint64_t MAX_PROBE_TIMEOUT_MS = 30'000;
inline constexpr std::uint64_t DEFAULT_POLL_INTERVAL_MS = 300;
inline constexpr std::uint64_t MIN_POLL_INTERVAL_MS = 50;
inline constexpr std::uint64_t MAX_POLL_INTERVAL_MS = 10'000;
inline constexpr std::uint64_t DEFAULT_STARTUP_IDLE_TIMEOUT_MS = 60'000;
inline constexpr std::uint64_t MIN_STARTUP_IDLE_TIMEOUT_MS = 5'000;
inline constexpr std::uint64_t MAX_STARTUP_IDLE_TIMEOUT_MS = 900'000;
inline constexpr std::uint64_t DEFAULT_CUSTOM_BACKEND_TIMEOUT_MS = 20'000;
inline constexpr std::uint64_t PACKAGED_BACKEND_TIMEOUT_FALLBACK_MS = 900'000;
inline constexpr std::string_view STARTUP_HEARTBEAT_RELATIVE_PATH =
    "data/backend-startup-heartbeat.json";

// The environment variable's value as it is set (any bytes); nullopt when it is unset.
[[nodiscard]] std::optional<std::string> env_raw(std::string_view name);
// The environment variable when it is set and valid UTF-8; nullopt otherwise.
[[nodiscard]] std::optional<std::string> env_unicode(std::string_view name);

// Trims `raw`; blank or not an absolute URL gives `fallback`; an empty path becomes "/"; the
// result is the URL's serialisation (a default port dropped).
[[nodiscard]] std::string normalize_backend_url(std::string_view raw, std::string_view fallback);

// The clamped reading of a set variable's value (see the log lines in the implementation).
[[nodiscard]] std::uint64_t parse_clamped_timeout_env(std::string_view raw, std::string_view name,
                                                      std::uint64_t fallback, std::uint64_t minimum,
                                                      std::uint64_t maximum, const Logger& log);

// The probe path, probe time-out and poll interval; no heartbeat path, idle time-out 0.
[[nodiscard]] BackendReadinessConfig backend_readiness_config(
    std::string_view path_env, std::string_view default_path, std::string_view probe_env,
    std::uint64_t probe_default, std::uint64_t probe_min, std::uint64_t probe_max,
    std::string_view poll_env, std::uint64_t poll_default, std::uint64_t poll_min,
    std::uint64_t poll_max, const Logger& log);

// The overall limit of a start-up or restart; nullopt means no limit.
[[nodiscard]] std::optional<std::chrono::milliseconds> resolve_backend_timeout_ms(
    bool packaged, std::string_view env_name, std::uint64_t custom_default,
    std::uint64_t packaged_fallback);

// root / relative, else VELMORA_ROOT (trimmed, not blank) / relative, else fallback_root /
// relative; nullopt when the relative path is blank or no root applies.
[[nodiscard]] std::optional<std::filesystem::path> resolve_backend_startup_heartbeat_path(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root, std::string_view relative_path);

}  // namespace backend::config
