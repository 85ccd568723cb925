#pragma once
// The backend state object shared by every thread of the process, and the bridge reply records.
//
// `BackendState` is built once during application assembly, placed in the framework's managed
// state and never replaced. Every field that changes after construction has its own mutex or is
// an atomic flag, so every method takes the object by shared reference. No method holds two of
// its locks at once; the desktop log lock is the only one that may be taken inside them.
//
// The methods are declared here and defined with the module that owns them, one group per file:
//   backend/app_types.cpp             construction, and the reply records' JSON
//   backend/restart.cpp               backend::restart: the bridge-facing methods (bridge_state,
//                                     sanitize_auth_token, set_restart_auth_token,
//                                     stop_backend_for_bridge) and the restart (restart_backend,
//                                     restart_claimed)
//   backend/launch.cpp                backend::launch: the plan as the application resolves it
//                                     (resolve_launch_plan, over launch_plan) and the start
//                                     (start_backend_process)
//   backend/readiness.cpp             backend::readiness: the wait and the identity check
//                                     (wait_for_backend, check_running_resource_identity)
//   backend/readiness_app.cpp         backend::readiness: ensure_backend_ready, the entry that
//                                     needs the application
//   backend/http.cpp                  backend::http: the loopback client
//                                     (request_backend_response_bytes_internal, ping_backend,
//                                     fetch_backend_start_time) and the desktop login
//                                     (request_desktop_auth_session)
//   backend/process_lifecycle.cpp     backend::process_lifecycle: the stop and the log rotator
//                                     (stop_backend, start_backend_log_rotation_worker,
//                                     stop_backend_log_rotation_worker,
//                                     child_matches_pid_and_alive, and ~BackendState, which stops
//                                     the rotator)
//   lifecycle/backend_exit_state.cpp  lifecycle::backend_exit_state: the five exit-state methods

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/child.hpp"
#include "backend/desktop_auth.hpp"
#include "backend/launch_plan.hpp"
#include "backend/process_lifecycle.hpp"
#include "lifecycle/exit_state.hpp"
#include "support/poisonable_mutex.hpp"

namespace framework {
// The webview framework's application handle: cheap to copy, valid for the life of the process,
// it reaches the managed state, the resource-path resolver and the package information.
class AppHandle;
}  // namespace framework

using launch_plan::LaunchPlan;

// The fixed failure of an operation that finds the child lock poisoned.
inline constexpr std::string_view BACKEND_PROCESS_LOCK_POISONED = "Backend process lock poisoned.";
// The answer of a claim of a busy flag that is already set.
inline constexpr std::string_view BACKEND_ACTION_IN_PROGRESS = "Backend action already in progress.";

// Bridge reply {"running","spawning","restarting","canManage"}.
struct BackendBridgeState {
  bool running = false;
  bool spawning = false;
  bool restarting = false;
  bool can_manage = false;

  // Compact JSON with the keys in declared order.
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const BackendBridgeState&, const BackendBridgeState&) = default;
};

// Bridge reply {"ok","reason"}; "reason" is null when absent.
struct BackendBridgeResult {
  bool ok = false;
  std::optional<std::string> reason;

  [[nodiscard]] static BackendBridgeResult success() { return {true, std::nullopt}; }
  [[nodiscard]] static BackendBridgeResult failure(std::string reason) {
    return {false, std::move(reason)};
  }
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const BackendBridgeResult&, const BackendBridgeResult&) = default;
};

// Bridge reply {"ok","token","username","reason"}; absent texts are null.
struct DesktopAuthBridgeResult {
  bool ok = false;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> reason;

  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const DesktopAuthBridgeResult&, const DesktopAuthBridgeResult&) = default;
};

// The optional parts of one loopback HTTP request.
struct BackendRequestOptions {
  // Sent as "Authorization: Bearer {}" when it sanitises to a non-empty text.
  std::optional<std::string> auth_token;
  // Sent as "X-Velmora-Desktop-Session" when it is exactly 64 lowercase hexadecimal characters.
  std::optional<std::string> session_secret;
  // Only loopback addresses of the host are tried.
  bool loopback_only = false;
};

// The outcome of the running resource identity check.
struct ResourceIdentityCheck {
  enum class Kind { Verified, Pending, Fatal };
  Kind kind = Kind::Verified;
  // Empty for Verified.
  std::string message;

  [[nodiscard]] static ResourceIdentityCheck verified() { return {Kind::Verified, {}}; }
  [[nodiscard]] static ResourceIdentityCheck pending(std::string message) {
    return {Kind::Pending, std::move(message)};
  }
  [[nodiscard]] static ResourceIdentityCheck fatal(std::string message) {
    return {Kind::Fatal, std::move(message)};
  }
  friend bool operator==(const ResourceIdentityCheck&, const ResourceIdentityCheck&) = default;
};

class BackendState {
 public:
  // The default backend URL, used when VELMORA_BACKEND_URL is unset, blank or unparseable.
  static constexpr std::string_view DEFAULT_BACKEND_URL = "http://127.0.0.1:6185/";

  // Construction from the environment: VELMORA_BACKEND_URL normalised, a fresh session secret.
  // Stops the process with "failed to generate secure desktop session secret" when the system
  // gives no random bytes.
  BackendState();
  // Construction with a given URL (normalised as above) and secret.
  BackendState(std::string_view backend_url, desktop_auth::DesktopSessionSecret secret);

  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;
  // Stops a running backend log rotator and waits for its thread, which reaches this object.
  ~BackendState();

  // --- Fields ----------------------------------------------------------------------------------
  // The spawned backend child; recorded only after a successful spawn, removed only after the
  // process is known to have exited.
  support::PoisonableMutex<std::optional<backend::BackendChild>> child;
  // The normalised backend base URL; never changes.
  const std::string backend_url;
  // The last usable dashboard login token the page sent.
  support::PoisonableMutex<std::optional<std::string>> restart_auth_token;
  // Never changes; handed to the child and sent back in the session header.
  const desktop_auth::DesktopSessionSecret desktop_session_secret;
  // "loading" or "panel-update", filled at most once.
  support::PoisonableMutex<std::optional<std::string>> startup_mode_cache;
  // The running backend log rotator (null when none runs). Taking it out and dropping it is the
  // rotator's stop: the drop wakes its thread at once and waits for it.
  support::PoisonableMutex<std::unique_ptr<backend::process_lifecycle::LogRotator>> log_rotator_stop;
  support::PoisonableMutex<exit_state::ExitStateMachine> exit_state;
  // The started backend's share of the processor until the startup page has loaded.
  backend::process_lifecycle::StartupPriority startup_priority;
  // The stop's bounds and the rotator's period. Set before the state is shared (a test may give
  // shorter ones) and never changed afterwards, so it is read without a lock.
  backend::process_lifecycle::Timings process_timings;
  // A start-and-wait of ensure_backend_ready runs.
  std::atomic<bool> spawning{false};
  // restart_backend runs.
  std::atomic<bool> restarting{false};
  // Update installs running from their unpack to their commit or rollback: the installation may
  // be swapped and waiting for its verdict (bridge::updater_commands::run_update_install_with).
  std::atomic<unsigned> update_installs{0};

  // --- Bridge-facing (backend::restart) ---------------------------------------------------------
  [[nodiscard]] BackendBridgeState bridge_state(const framework::AppHandle& app);
  // None for no token, a token holding CR or LF, or a blank one; else the trimmed text.
  [[nodiscard]] static std::optional<std::string> sanitize_auth_token(
      std::optional<std::string_view> token);
  void set_restart_auth_token(std::optional<std::string_view> token);
  [[nodiscard]] std::expected<void, std::string> stop_backend_for_bridge();
  // The whole restart on the calling thread (blocking pool): the backend's own restart through
  // its API, proven by a changed start time, else the managed stop and start; every success ends
  // with the running resource identity check. Claims `restarting` for its duration.
  [[nodiscard]] std::expected<void, std::string> restart_backend(const framework::AppHandle& app,
                                                                 std::optional<std::string> token);
  // The same restart for a caller that has claimed `restarting` already (backend::restart::
  // RestartClaim), without "backend restart requested" and the claim.
  [[nodiscard]] std::expected<void, std::string> restart_claimed(const framework::AppHandle& app,
                                                                 std::optional<std::string> token);

  // --- Launch plan and start ---------------------------------------------------------------------
  // Reads none of the fields; resolved afresh on every call.
  [[nodiscard]] std::expected<LaunchPlan, std::string> resolve_launch_plan(
      const framework::AppHandle& app) const;
  [[nodiscard]] std::expected<void, std::string> start_backend_process(
      const framework::AppHandle& app, const LaunchPlan& plan);

  // --- Readiness (backend::readiness) -------------------------------------------------------------
  // The resource identity of the launched bundle (none for a custom plan or an adopted external
  // backend), or the startup error.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> ensure_backend_ready(
      const framework::AppHandle& app);
  [[nodiscard]] std::expected<void, std::string> wait_for_backend(const LaunchPlan& plan);
  [[nodiscard]] ResourceIdentityCheck check_running_resource_identity(const LaunchPlan& plan,
                                                                      std::uint64_t timeout_ms) const;

  // --- Loopback HTTP client (backend::http) -------------------------------------------------------
  // The raw reply bytes of one HTTP/1.1 request on a fresh connection, or nothing.
  [[nodiscard]] static std::optional<std::string> request_backend_response_bytes_internal(
      std::string_view base_url, std::string_view method, std::string_view path,
      std::uint64_t timeout_ms, std::optional<std::string_view> body,
      const BackendRequestOptions& options);
  // Whether a TCP connection to the URL's host and port succeeds within the time-out.
  [[nodiscard]] static bool ping_backend(std::string_view url, std::uint64_t timeout_ms);
  [[nodiscard]] static std::optional<std::int64_t> fetch_backend_start_time(
      std::string_view base_url);
  // The passwordless desktop login: one POST to the backend's desktop-session endpoint on a
  // loopback address only, carrying the session secret. None on every failure; no line, no lock.
  [[nodiscard]] std::optional<desktop_auth::DesktopAuthSession> request_desktop_auth_session() const;

  // --- Stop and log rotator (backend::process_lifecycle) -----------------------------------------
  [[nodiscard]] std::expected<void, std::string> stop_backend();
  void start_backend_log_rotation_worker(const framework::AppHandle& app,
                                         std::filesystem::path log_path, std::uint32_t pid);
  void stop_backend_log_rotation_worker();
  [[nodiscard]] bool child_matches_pid_and_alive(std::uint32_t pid);

  // --- Exit state (lifecycle::backend_exit_state) ------------------------------------------------
  [[nodiscard]] bool is_quitting();
  void mark_quitting();
  [[nodiscard]] bool try_begin_exit_cleanup();
  void allow_next_exit_request();
  [[nodiscard]] bool take_exit_request_allowance();
};
