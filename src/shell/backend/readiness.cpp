/*
 * Decides whether a backend is usable by the desktop shell, and waits for one it has just started.
 * ensure_backend_ready_with pings the backend URL. A backend that answers is accepted only after
 * check_running_resource_identity has compared its reported versions and the SHA-256 of its index
 * and entry files with the launch plan. A backend that does not answer is started through the
 * given LaunchOperations while the state's spawning flag is held, and then wait_for_backend polls
 * it. Each poll checks for a quit, probes HTTP, verifies identity, watches the child's exit and
 * steps the startup heartbeat tracker, until the backend is ready, fails or runs out of time.
 */
#include "backend/readiness.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

#include "backend/config.hpp"
#include "backend/http_response.hpp"
#include "backend/process_control.hpp"
#include "backend/runtime.hpp"
#include "log/app_helpers.hpp"
#include "support/fd.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"

namespace backend::readiness {

namespace {

using support::json::Value;

// Every message of this module goes to the desktop log through this one call.
void log_runtime(std::string_view message) { app_helpers::append_desktop_log(message); }

// The heartbeat file's time when the file is a valid heartbeat of `expected_pid` that is starting.
std::optional<WallTime> read_valid_heartbeat(const std::filesystem::path& path,
                                             std::uint32_t expected_pid) {
  // Bounded, and without blocking on a FIFO or device in the file's place (an invalid read).
  const auto text = support::fd::read_regular_file(path);
  // A missing, oversized, non-regular or non-UTF-8 file reads as no heartbeat, the same as a
  // malformed one.
  if (!text || !support::text::is_valid_utf8(*text)) {
    return std::nullopt;
  }
  // The strict reader refuses a member given twice, as the file's format does.
  auto parsed = support::json::parse_strict(*text);
  // Exactly three members: an object with any extra member is refused, even when the three needed
  // ones are right.
  if (!parsed || !parsed->is_object() || parsed->size() != 3) {
    return std::nullopt;
  }
  const Value& object = *parsed;
  const auto pid = object.find("pid");
  const auto state = object.find("state");
  const auto updated = object.find("updated_at_ms");
  if (pid == object.end() || state == object.end() || updated == object.end()) {
    return std::nullopt;
  }
  // A negative, fractional or non-numeric pid fails is_number_unsigned; a value above 4294967295
  // cannot name a child id.
  if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (!state->is_string()) {
    return std::nullopt;
  }
  const auto state_text = state->get<std::string>();
  // "stopping" is a well-formed state, but the check below still refuses it, so only a starting
  // heartbeat ever counts.
  if (state_text != "starting" && state_text != "stopping") {
    return std::nullopt;
  }
  if (!updated->is_number_unsigned()) {
    return std::nullopt;
  }
  // A heartbeat written by another process, such as an earlier child, is not a heartbeat of this
  // child.
  if (state_text != "starting" || pid->get<std::uint64_t>() != expected_pid) {
    return std::nullopt;
  }
  const std::uint64_t millis = updated->get<std::uint64_t>();
  // The wall clock counts nanoseconds in a signed 64-bit number; later times cannot be held.
  constexpr std::uint64_t max_millis =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  // max_millis is 9223372036854775807 / 1000000 = 9223372036854; larger values would overflow when
  // turned into nanoseconds, so they are refused rather than wrapped.
  if (millis > max_millis) {
    return std::nullopt;
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

// Trims blanks and drops one leading v or V: " v1.2.3 " becomes "1.2.3" and "vv1" becomes "v1". A
// text of blanks only gives an empty result, which the caller refuses.
std::string normalize_version_text(std::string_view text) {
  std::string_view trimmed = support::text::trim(text);
  if (trimmed.starts_with('v') || trimmed.starts_with('V')) {
    trimmed.remove_prefix(1);
  }
  return std::string(trimmed);
}

// GET with no body and default options; nullopt when the request yields no response bytes.
std::optional<std::string> http_get(std::string_view base_url, std::string_view path,
                                    std::uint64_t timeout_ms) {
  return BackendState::request_backend_response_bytes_internal(base_url, "GET", path, timeout_ms,
                                                               std::nullopt, BackendRequestOptions{});
}

}  // namespace

// Formats the age for log lines: "none" before any valid heartbeat, the age in whole milliseconds
// when the time lies in the past (a time 2500 ms before now gives "2500"), and the raw seconds and
// nanoseconds when the heartbeat claims a time later than the wall clock.
std::string describe_heartbeat_age(std::optional<WallTime> last_valid_at, WallTime wall_now) {
  if (!last_valid_at) {
    return "none";
  }
  if (*last_valid_at > wall_now) {
    const auto since_epoch = last_valid_at->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return fmt::format("future (SystemTime {{ tv_sec: {}, tv_nsec: {} }})", seconds.count(),
                       nanos.count());
  }
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall_now - *last_valid_at).count());
}

// One poll's step of the heartbeat watch, keeping its state in `tracker` between polls. Before the
// first valid heartbeat it never fails, since the child may not have written one yet. Afterwards
// two invalid reads in a row fail the start, and only a strictly later heartbeat time counts as
// progress. Idleness is measured on the monotonic clock, so wall clock jumps cannot make it stale.
// With a 30000 ms timeout, 30000 ms without progress still passes and 30001 ms fails.
std::expected<void, std::string> step_startup_heartbeat(const std::filesystem::path& path,
                                                        std::uint32_t expected_pid,
                                                        WallTime wall_now,
                                                        MonotonicTime monotonic_now,
                                                        std::chrono::milliseconds idle_timeout,
                                                        StartupHeartbeatTracker& tracker) {
  const auto heartbeat = read_valid_heartbeat(path, expected_pid);
  if (!tracker.last_valid_at) {
    if (!heartbeat) {
      // Nothing is counted or timed before the first valid heartbeat.
      tracker.invalid_reads = 0;
      return {};
    }
    // The first valid heartbeat starts the idle count now, so this poll's idle time is zero.
    tracker.last_valid_at = heartbeat;
    tracker.last_progress_at = monotonic_now;
    tracker.invalid_reads = 0;
  } else {
    if (!heartbeat) {
      // Saturates at 255 instead of wrapping back through 1, which would tolerate one more invalid
      // read.
      if (tracker.invalid_reads < std::numeric_limits<std::uint8_t>::max()) {
        ++tracker.invalid_reads;
      }
      // One invalid read in a row (a file caught mid-write) is tolerated.
      if (tracker.invalid_reads == 1) {
        return {};
      }
      log_runtime(fmt::format(
          "backend startup heartbeat disappeared or became invalid before HTTP dashboard became "
          "ready: last_valid_age_ms={}",
          describe_heartbeat_age(tracker.last_valid_at, wall_now)));
      return std::unexpected(std::string(
          "Backend startup heartbeat disappeared or became invalid before HTTP readiness."));
    }
    tracker.invalid_reads = 0;
    // An equal or older time is accepted as valid but does not renew the idle count, so a child
    // repeating one timestamp still goes stale.
    if (*heartbeat > *tracker.last_valid_at) {
      tracker.last_valid_at = heartbeat;
      tracker.last_progress_at = monotonic_now;
    }
    // A tracker that holds a valid time but no progress time starts its idle count at this poll.
    if (!tracker.last_progress_at) {
      tracker.last_progress_at = monotonic_now;
    }
  }

  // Clamped at zero so that a progress time later than `monotonic_now` never gives a negative idle
  // time.
  const auto idle = std::max(monotonic_now - *tracker.last_progress_at, MonotonicTime::duration::zero());
  if (idle <= idle_timeout) {
    // Logged once for each tracker, not on every poll.
    if (!tracker.fresh_logged) {
      log_runtime("backend startup heartbeat is fresh while HTTP dashboard is not ready yet; waiting");
      tracker.fresh_logged = true;
    }
    return {};
  }
  log_runtime("backend startup heartbeat went stale before HTTP dashboard became ready");
  return std::unexpected(fmt::format(
      "Backend startup heartbeat went stale after {}ms without HTTP readiness.", idle_timeout.count()));
}

// Missing, non-string or empty-after-normalizing values give an error that names the field, for
// example "running backend version field webui_version is empty".
std::expected<std::string, std::string> normalized_running_version(const Value* member,
                                                                   std::string_view name) {
  if (member == nullptr || !member->is_string()) {
    return std::unexpected(fmt::format("running backend version field {} is missing", name));
  }
  std::string normalized = normalize_version_text(member->get_ref<const std::string&>());
  if (normalized.empty()) {
    return std::unexpected(fmt::format("running backend version field {} is empty", name));
  }
  return normalized;
}

// Expects an object with status "ok" and a data object holding the three version fields. A
// non-object data makes each field read as missing, and the fields are checked in the listed
// order, so the first bad one names the error.
std::expected<RunningResourceVersions, std::string> parse_running_resource_versions(
    const Value& reply) {
  const Value* status = nullptr;
  const Value* data = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("status"); it != reply.end()) {
      status = &*it;
    }
    if (auto it = reply.find("data"); it != reply.end()) {
      data = &*it;
    }
  }
  if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>() != "ok") {
    return std::unexpected(std::string("running backend versions endpoint did not return status=ok"));
  }
  if (data == nullptr) {
    return std::unexpected(std::string("running backend versions response is missing data"));
  }
  const auto member = [&](std::string_view name) -> const Value* {
    if (!data->is_object()) {
      return nullptr;
    }
    auto it = data->find(std::string(name));
    return it == data->end() ? nullptr : &*it;
  };
  RunningResourceVersions versions;
  for (auto [name, target] : {std::pair<std::string_view, std::string*>{"velmora_version", &versions.velmora_version},
                              {"velmora_code_version", &versions.velmora_code_version},
                              {"webui_version", &versions.webui_version}}) {
    auto value = normalized_running_version(member(name), name);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    *target = std::move(*value);
  }
  return versions;
}

// All three running versions must equal the expected text exactly; `expected_version` is compared
// as given, without the normalizing that the running values received.
std::expected<void, std::string> validate_running_resource_versions(
    std::string_view expected_version, const RunningResourceVersions& versions) {
  if (versions.velmora_version == expected_version &&
      versions.velmora_code_version == expected_version &&
      versions.webui_version == expected_version) {
    return {};
  }
  return std::unexpected(fmt::format(
      "A different or stale Velmora backend is already serving the Desktop port: expected "
      "Core/WebUI {}, got running Core {}, code {}, WebUI {}. Close the stale backend process, "
      "then restart Velmora Desktop.",
      expected_version, versions.velmora_version, versions.velmora_code_version,
      versions.webui_version));
}

// Digests are compared as plain text, so letter case must match too.
std::expected<void, std::string> validate_running_webui_index(std::string_view expected,
                                                              std::string_view actual) {
  if (expected == actual) {
    return {};
  }
  return std::unexpected(fmt::format(
      "A different or stale Velmora WebUI is already serving the Desktop port: expected index "
      "SHA-256 {}, got {}. Close the stale backend process, then restart Velmora Desktop.",
      expected, actual));
}

// Same text comparison as the index check, with the request path named in the error.
std::expected<void, std::string> validate_running_webui_entry(std::string_view request_path,
                                                              std::string_view expected,
                                                              std::string_view actual) {
  if (expected == actual) {
    return {};
  }
  return std::unexpected(fmt::format(
      "A different, stale, or incomplete Velmora WebUI is serving the Desktop port: entry {} "
      "expected SHA-256 {}, got {}. Close the stale backend process, then restart Velmora Desktop.",
      request_path, expected, actual));
}

// On success answers the plan's resource identity, or an empty optional when an external backend
// is used with auto-start off. The auto-start variable together with one ping picks the path:
// verify a running backend, accept it unchecked, refuse, or start and wait.
std::expected<std::optional<std::string>, std::string> ensure_backend_ready_with(
    BackendState& state, const LaunchOperations& operations) {
  // Only the exact text "0" switches the automatic start off.
  const char* auto_start_raw = std::getenv(std::string(AUTO_START_ENV).c_str());
  const bool auto_start = auto_start_raw == nullptr || std::string_view(auto_start_raw) != "0";

  const std::uint64_t ping_timeout = runtime::backend_ping_timeout_ms();
  const bool reachable = BackendState::ping_backend(state.backend_url, ping_timeout);

  // A backend that answers is not spawned again. Here only a Verified check passes: a pending
  // identity fails at once, with no retry as in wait_for_backend.
  if (reachable && auto_start) {
    log_runtime("backend already reachable, skip spawn");
    auto plan = operations.resolve_launch_plan();
    if (!plan) {
      return std::unexpected(std::move(plan.error()));
    }
    // The identity requests get at least MIN_IDENTITY_TIMEOUT_MS, even when the ping timeout is
    // shorter.
    auto check = state.check_running_resource_identity(
        *plan, std::max(ping_timeout, MIN_IDENTITY_TIMEOUT_MS));
    if (check.kind != ResourceIdentityCheck::Kind::Verified) {
      return std::unexpected(std::move(check.message));
    }
    return plan->resource_identity;
  }
  if (reachable) {
    log_runtime(
        "backend already reachable with auto-start disabled; using external backend without "
        "packaged resource identity enforcement");
    return std::optional<std::string>();
  }
  if (!auto_start) {
    log_runtime("backend auto-start disabled by VELMORA_BACKEND_AUTO_START=0");
    return std::unexpected(
        std::string("Backend auto-start is disabled (VELMORA_BACKEND_AUTO_START=0)."));
  }

  // Only one caller spawns at a time; a concurrent caller fails at once with
  // BACKEND_ACTION_IN_PROGRESS rather than waiting.
  bool expected = false;
  if (!state.spawning.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::string(BACKEND_ACTION_IN_PROGRESS));
  }
  // The claimer alone releases the flag, on every way out.
  struct Release {
    std::atomic<bool>& flag;
    // The destructor clears the flag on every return below, error returns included, and when an
    // exception leaves the function.
    ~Release() { flag.store(false); }
  } release{state.spawning};

  // A quit that began before the spawn must not be followed by a child nobody stops.
  if (state.is_quitting()) {
    log_runtime("backend startup cancelled: desktop is quitting");
    return std::unexpected(std::string(STARTUP_CANCELLED_BY_QUIT));
  }
  auto plan = operations.resolve_launch_plan();
  if (!plan) {
    return std::unexpected(std::move(plan.error()));
  }
  // The start's error and the wait's error are passed up unchanged.
  if (auto started = operations.start_backend_process(*plan); !started) {
    return std::unexpected(std::move(started.error()));
  }
  if (auto waited = state.wait_for_backend(*plan); !waited) {
    return std::unexpected(std::move(waited.error()));
  }
  return plan->resource_identity;
}

}  // namespace backend::readiness

using namespace backend::readiness;

// Verified, Pending (the backend may not serve this yet, so a wait may retry) or Fatal (waiting
// cannot help). A plan with no expected version is accepted without any request. Otherwise the
// versions endpoint, the index document and each attested entry file are fetched in that order,
// and the first failure decides the answer.
ResourceIdentityCheck BackendState::check_running_resource_identity(const LaunchPlan& plan,
                                                                    std::uint64_t timeout_ms) const {
  namespace response = backend::http_response;
  if (!plan.expected_version) {
    return ResourceIdentityCheck::verified();
  }
  if (!plan.expected_webui_index_sha256) {
    return ResourceIdentityCheck::fatal(
        "Packaged launch plan is missing the expected WebUI index digest. Run the Desktop update "
        "again or reinstall Velmora.");
  }
  // An empty digest list counts as missing: a check that compared no entry file would prove
  // nothing about them.
  if (!plan.expected_webui_entry_digests || plan.expected_webui_entry_digests->empty()) {
    return ResourceIdentityCheck::fatal(
        "Packaged launch plan is missing the expected WebUI entry digests. Run the Desktop update "
        "again or reinstall Velmora.");
  }

  const auto versions_reply = http_get(backend_url, VERSIONS_PATH, timeout_ms);
  const auto versions_json =
      versions_reply ? response::parse_http_json_response(*versions_reply) : std::nullopt;
  // No reply, or a reply that is not parsable JSON, is pending; a reply that parses but shows
  // wrong or missing versions is fatal.
  if (!versions_json) {
    return ResourceIdentityCheck::pending(fmt::format(
        "Cannot verify the running Velmora Core/WebUI identity at {}. Close any stale backend "
        "process, then restart Velmora Desktop.",
        VERSIONS_PATH));
  }
  auto versions = parse_running_resource_versions(*versions_json);
  if (!versions) {
    return ResourceIdentityCheck::fatal(std::move(versions.error()));
  }
  if (auto matched = validate_running_resource_versions(*plan.expected_version, *versions);
      !matched) {
    return ResourceIdentityCheck::fatal(std::move(matched.error()));
  }

  const auto index_reply = http_get(backend_url, INDEX_PATH, timeout_ms);
  const auto index_body =
      index_reply ? response::parse_http_success_body(*index_reply) : std::nullopt;
  if (!index_body) {
    return ResourceIdentityCheck::pending(
        fmt::format("Cannot read the running Velmora WebUI entry document at {}.", INDEX_PATH));
  }
  // Hashing fails only when libcrypto cannot be loaded, which waiting does not mend.
  const auto cannot_hash = [](std::string_view path, const std::string& error) {
    return ResourceIdentityCheck::fatal(
        fmt::format("Cannot check the running Velmora WebUI file {}: {}", path, error));
  };
  const auto index_sha256 = support::sha256::hex_digest(*index_body);
  if (!index_sha256) {
    return cannot_hash(INDEX_PATH, index_sha256.error());
  }
  if (auto matched = validate_running_webui_index(*plan.expected_webui_index_sha256, *index_sha256);
      !matched) {
    return ResourceIdentityCheck::fatal(std::move(matched.error()));
  }

  for (const auto& entry : *plan.expected_webui_entry_digests) {
    std::string_view relative = entry.path;
    // Leading slashes are stripped and exactly one is put back, so "assets/a.js" and
    // "//assets/a.js" both request "/assets/a.js".
    while (relative.starts_with('/')) {
      relative.remove_prefix(1);
    }
    const std::string request_path = fmt::format("/{}", relative);
    const auto reply = http_get(backend_url, request_path, timeout_ms);
    if (!reply) {
      return ResourceIdentityCheck::pending(
          fmt::format("Cannot read the running Velmora WebUI entry asset at {}.", request_path));
    }
    const auto status = response::parse_http_status_code(*reply);
    if (!status) {
      return ResourceIdentityCheck::pending(fmt::format(
          "Cannot parse the running Velmora WebUI entry response at {}.", request_path));
    }
    // A 404 means the file is absent from the running backend, which waiting cannot mend, so it is
    // fatal; any other status that yields no success body stays pending.
    if (*status == 404) {
      return ResourceIdentityCheck::fatal(fmt::format(
          "The running Velmora WebUI is incomplete: attested entry asset {} is missing. Close the "
          "stale backend process, then restart Velmora Desktop.",
          request_path));
    }
    const auto body = response::parse_http_success_body(*reply);
    if (!body) {
      return ResourceIdentityCheck::pending(fmt::format(
          "Cannot read a complete identity-encoded Velmora WebUI entry response at {} (HTTP {}).",
          request_path, *status));
    }
    const auto body_sha256 = support::sha256::hex_digest(*body);
    if (!body_sha256) {
      return cannot_hash(request_path, body_sha256.error());
    }
    if (auto matched = validate_running_webui_entry(request_path, entry.sha256, *body_sha256);
        !matched) {
      return ResourceIdentityCheck::fatal(std::move(matched.error()));
    }
  }
  return ResourceIdentityCheck::verified();
}

// Polls until the backend is ready and verified, its child exits, the heartbeat fails, the desktop
// quits or the time limit passes. Without a limit the loop runs until one of the other outcomes.
// Pings are capped at MAX_WAIT_PING_TIMEOUT_MS and identity checks get at least
// MIN_IDENTITY_TIMEOUT_MS.
std::expected<void, std::string> BackendState::wait_for_backend(const LaunchPlan& plan) {
  namespace config = backend::config;
  using namespace std::chrono;
  const auto limit =
      config::resolve_backend_timeout_ms(plan.packaged, config::BACKEND_TIMEOUT_ENV,
                                         config::DEFAULT_CUSTOM_BACKEND_TIMEOUT_MS,
                                         config::PACKAGED_BACKEND_TIMEOUT_FALLBACK_MS);
  const auto readiness = backend::runtime::backend_readiness_config(plan);
  const auto started_at = steady_clock::now();
  StartupHeartbeatTracker tracker;
  std::optional<std::string> last_identity_message;
  bool tcp_reachable = false;
  bool tcp_logged = false;
  const std::uint64_t ping_timeout = std::min(readiness.probe_timeout_ms, MAX_WAIT_PING_TIMEOUT_MS);
  const std::uint64_t identity_timeout = std::max(readiness.probe_timeout_ms, MIN_IDENTITY_TIMEOUT_MS);

  while (true) {
    // The exit cleanup may have run before this child was recorded and found nothing to stop;
    // the wait stops it itself so that quitting never waits out the start-up limit nor leaves
    // the child behind.
    if (is_quitting()) {
      log_runtime("backend startup cancelled: desktop is quitting");
      if (auto stopped = stop_backend(); !stopped) {
        log_runtime(fmt::format("failed to stop backend after cancelled startup: {}", stopped.error()));
      }
      return std::unexpected(std::string(STARTUP_CANCELLED_BY_QUIT));
    }
    // status stays -1 when this probe yields no reply or no parsable status line.
    const auto probe = http_get(backend_url, readiness.ready_http_path, readiness.probe_timeout_ms);
    // -1 when this poll has no status line.
    int status = -1;
    if (probe) {
      if (auto code = backend::http_response::parse_http_status_code(*probe)) {
        status = *code;
      }
    }
    // The ping runs on every poll; its result only feeds the waiting log line and the timeout
    // report.
    const bool ping_ok = ping_backend(backend_url, ping_timeout);

    // Any 2xx or 3xx counts as ready: a 302 qualifies, while a 404 or 503 keeps the loop waiting.
    if (status >= 200 && status <= 399) {
      auto check = check_running_resource_identity(plan, identity_timeout);
      if (check.kind == ResourceIdentityCheck::Kind::Verified) {
        return {};
      }
      if (check.kind == ResourceIdentityCheck::Kind::Fatal) {
        return std::unexpected(std::move(check.message));
      }
      // A pending message is logged only when it differs from the last one, so unchanged results
      // do not repeat in the log on every poll.
      if (!last_identity_message || *last_identity_message != check.message) {
        log_runtime(fmt::format(
            "backend HTTP dashboard is ready but packaged resource identity is not readable yet; "
            "waiting: {}",
            check.message));
      }
      last_identity_message = std::move(check.message);
    }

    const auto wall_now = system_clock::now();
    const auto monotonic_now = steady_clock::now();
    (void)startup_priority.settle(monotonic_now);

    std::uint32_t pid = 0;
    {
      // The child lock is held only for the exit poll, never across the network probes above.
      auto guard = child.lock();
      if (guard.poisoned()) {
        return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
      }
      // With no recorded child there is nothing left to wait for, so the wait ends.
      if (!guard->has_value()) {
        return std::unexpected(std::string("Backend process is not running."));
      }
      auto exit_status = (*guard)->try_wait();
      if (!exit_status) {
        return std::unexpected(
            fmt::format("Failed to poll backend process status: {}", exit_status.error()));
      }
      if (*exit_status) {
        const std::string description = (*exit_status)->to_string();
        // What the child started in its group (a wrapper's program, a worker) is not left
        // running without an owner once the child is forgotten.
        process_control::kill_process_group((*guard)->pid());
        // Forgetting the child after the group kill means no later stop acts on an id that is no
        // longer this child's.
        guard->reset();
        return std::unexpected(
            fmt::format("Backend process exited before becoming reachable: {}", description));
      }
      // The id is read under the lock and is the pid the heartbeat file must name.
      pid = (*guard)->id();
    }

    // Only a readiness configuration that names a heartbeat file is watched; a heartbeat failure
    // ends the wait even when TCP answers.
    if (readiness.startup_heartbeat_path) {
      auto step = step_startup_heartbeat(
          *readiness.startup_heartbeat_path, pid, wall_now, monotonic_now,
          milliseconds(static_cast<std::int64_t>(readiness.startup_idle_timeout_ms)), tracker);
      if (!step) {
        return step;
      }
    }

    if (ping_ok) {
      tcp_reachable = true;
      if (!tcp_logged) {
        log_runtime("backend TCP port is reachable but HTTP dashboard is not ready yet; waiting");
        tcp_logged = true;
      }
    }

    // Tested after the rest of the poll, so a backend that turns ready on the last poll still
    // wins. Elapsed time is measured on the steady clock from `started_at` and includes the probe
    // timeouts and the pauses.
    if (limit && steady_clock::now() - started_at >= *limit) {
      log_runtime(fmt::format(
          "backend HTTP readiness check timed out after {}ms: backend_url={}, path={}, "
          "probe_timeout_ms={}, tcp_reachable={}, last_http_status={}, startup_heartbeat_age_ms={}",
          limit->count(), backend_url, readiness.ready_http_path, readiness.probe_timeout_ms,
          tcp_reachable, status >= 0 ? std::to_string(status) : std::string("none"),
          describe_heartbeat_age(tracker.last_valid_at, wall_now)));
      // The last pending identity message is added, telling a backend that served HTTP but never
      // passed identity apart from one that never became ready.
      return std::unexpected(fmt::format(
          "Timed out after {}ms waiting for backend startup.{}", limit->count(),
          last_identity_message ? fmt::format(" Last identity check error: {}", *last_identity_message)
                                : std::string()));
    }

    std::this_thread::sleep_for(milliseconds(static_cast<std::int64_t>(readiness.poll_interval_ms)));
  }
}
