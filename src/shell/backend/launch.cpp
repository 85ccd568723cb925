/*
 * Builds the backend child's environment, reads the dashboard host and port from the backend's
 * cmd_config.json, and starts the backend process for BackendState. start_backend_process first
 * checks the locked child slot, then creates the working and root directories without the lock. It
 * builds the environment: a copy of this process's variables, Python switches, dashboard values
 * from the environment or cmd_config.json, and desktop markers. It then rotates and opens the
 * backend log and spawns the child under the lock. The child slot and the quit flag are the state
 * that start and exit cleanup share; a child is recorded only after both are checked under one
 * guard.
 */
#include "backend/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "backend/config.hpp"
#include "backend/path.hpp"
#include "backend/process_control.hpp"
#include "backend/readiness.hpp"
#include "framework/app.hpp"
#include "log/logging.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

// The process environment array that ChildEnvironment::from_process copies, entry by entry.
extern char** environ;

namespace backend::launch {

namespace fs = std::filesystem;

namespace {

// Five attempts means at most four waits of CMD_CONFIG_RETRY_DELAY, so about 400 ms before
// read_cmd_config gives up on a transient failure.
constexpr int CMD_CONFIG_ATTEMPTS = 5;
constexpr std::chrono::milliseconds CMD_CONFIG_RETRY_DELAY{100};

using config::env_raw;
using config::env_unicode;

// Turns a path into text for log and error messages; bytes that are not UTF-8 are replaced rather
// than refused.
std::string path_text(const fs::path& path) {
  return support::text::from_utf8_lossy(path.native());
}

// A failure to read or parse cmd_config.json, and whether another attempt may succeed.
struct CmdConfigError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::string text;
  // True for failures that may clear on their own: a missing file, EAGAIN, ETIMEDOUT or EINTR on
  // read, an empty body, or a parse that stopped at an unexpected end.
  bool transient;
};

std::expected<std::string, CmdConfigError> read_whole_file(const fs::path& path) {
  // Bounded, and refused without blocking when the file is a FIFO or device.
  auto bytes = support::fd::read_regular_file(path);
  if (!bytes) {
    // An error number of 0 means the failure carries its own text rather than an OS error, so that
    // text is used as it is.
    const int error = bytes.error().error;
    return std::unexpected(CmdConfigError{
        CmdConfigError::Kind::Read,
        error == 0 ? std::move(bytes.error().text) : support::text::os_error_text(error),
        error == ENOENT || error == EAGAIN || error == ETIMEDOUT || error == EINTR});
  }
  // Text that is not UTF-8 is a permanent failure, so it is never retried.
  if (!support::text::is_valid_utf8(*bytes)) {
    return std::unexpected(CmdConfigError{CmdConfigError::Kind::Read,
                                          "stream did not contain valid UTF-8", false});
  }
  return std::move(*bytes);
}

// The parsed file: the dashboard's "host" (when a string) and "port" (any JSON value but null).
struct CmdConfigFile {
  std::optional<std::string> host;
  std::optional<support::json::Value> port;
};

std::expected<CmdConfigFile, std::string> parse_cmd_config(std::string_view text) {
  // Only the members read here may not repeat; the rest of the backend's configuration may.
  const auto repeats = support::json::RepeatedKeys::last_wins(
      {{{}, {"dashboard"}}, {{"dashboard"}, {"host", "port"}}});
  auto doc = support::json::Document::parse(text, repeats);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  const auto& root = doc->root();
  // A root that is not an object fails the whole parse, so read_cmd_config yields no values at
  // all.
  if (!root.is_object()) {
    return std::unexpected(doc->invalid_type_at(root, "struct CmdConfigFile"));
  }
  CmdConfigFile file;
  const auto dashboard = root.find("dashboard");
  // A missing or null "dashboard" is not an error: both values stay absent.
  if (dashboard == root.end() || dashboard->is_null()) {
    return file;
  }
  if (!dashboard->is_object()) {
    return std::unexpected(doc->invalid_type_at(*dashboard, "struct CmdConfigDashboard"));
  }
  if (const auto host = dashboard->find("host"); host != dashboard->end() && !host->is_null()) {
    // A host that is not a string fails the whole file, so a valid port in the same file is lost
    // as well.
    auto value = doc->as_string(*host);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    file.host = std::move(*value);
  }
  if (const auto port = dashboard->find("port"); port != dashboard->end() && !port->is_null()) {
    // The port is kept as a raw JSON value here; read_port decides later whether it is usable and
    // logs it if not.
    file.port = *port;
  }
  return file;
}

std::optional<std::string> port_in_range(std::uint64_t number, std::string_view shown,
                                         const app_helpers::Logger& log) {
  // Only 1 to 65535 passes; for example 0 or 70000 is logged with its number and dropped.
  if (number >= 1 && number <= 65535) {
    return std::to_string(number);
  }
  log(fmt::format("cmd_config: ignoring invalid dashboard.port value: {}", shown));
  return std::nullopt;
}

std::optional<std::string> read_port(const support::json::Value& port,
                                     const app_helpers::Logger& log) {
  // Unsigned numbers and non-negative signed integers both become a u64. A negative integer such
  // as -1 fails this test and is caught as a non-u64 number below, as is a float such as 80.5.
  if (port.is_number_unsigned() || (port.is_number_integer() && port.get<std::int64_t>() >= 0)) {
    const auto number = port.get<std::uint64_t>();
    return port_in_range(number, std::to_string(number), log);
  }
  if (port.is_number()) {
    log("cmd_config: ignoring non-u64 dashboard.port number");
    return std::nullopt;
  }
  if (port.is_string()) {
    const auto& raw = port.get_ref<const std::string&>();
    // A string is trimmed before parsing, so " 8080 " gives "8080". Text such as "80a" or "-1"
    // fails and is logged in quoted form.
    const auto number = support::text::parse_unsigned<std::uint64_t>(support::text::trim(raw));
    if (!number) {
      log(fmt::format("cmd_config: ignoring invalid dashboard.port value: {}",
                      support::text::debug_quoted(raw)));
      return std::nullopt;
    }
    return port_in_range(*number, std::to_string(*number), log);
  }
  log("cmd_config: ignoring non-number/string dashboard.port value");
  return std::nullopt;
}

// Whether the dashboard host, as configured (a text from the environment or cmd_config.json), is
// written as one of the three names of this machine that let the backend skip its default
// password: "::1", "127.0.0.1" or "localhost" in any case, white space around it ignored. This is
// deliberately not support::url::has_loopback_host, the rule for parsed addresses: that one takes
// a URL's normalised host and all of 127.0.0.0/8, while this text reaches the backend as it is
// written and turns its password off, so only these exact spellings count (127.0.0.2, "[::1]" or
// "0x7f.1" do not).
bool is_literal_loopback_host(std::string_view host) {
  // Text that is not UTF-8 never counts as loopback, so it never turns the password off.
  if (!support::text::is_valid_utf8(host)) {
    return false;
  }
  const auto trimmed = support::text::trim(host);
  return trimmed == "::1" || trimmed == "127.0.0.1" ||
         support::text::equals_ignore_ascii_case(trimmed, "localhost");
}

}  // namespace

// --- ChildEnvironment ----------------------------------------------------------------------------

ChildEnvironment ChildEnvironment::from_process() {
  ChildEnvironment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The search for '=' starts at the second character, so a name that begins with '=' keeps it:
    // "=X=1" gives name "=X" and value "1". Entries without any '=' are skipped.
    const auto equals = text.find('=', text.empty() ? 0 : 1);
    if (equals == std::string_view::npos) {
      continue;
    }
    environment.m_variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

void ChildEnvironment::set(std::string_view name, std::string value) {
  // Only the first entry with this name is replaced, in place, so the order of the inherited
  // variables is kept. A new name is appended at the end.
  for (auto& [key, existing] : m_variables) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  m_variables.emplace_back(std::string(name), std::move(value));
}

void ChildEnvironment::remove(std::string_view name) {
  // Unlike set, this removes every entry with the name, including duplicates copied from the
  // process environment.
  std::erase_if(m_variables, [&](const auto& variable) { return variable.first == name; });
}

// The view points into the stored value and is valid only until the next set or remove.
std::optional<std::string_view> ChildEnvironment::get(std::string_view name) const {
  for (const auto& [key, value] : m_variables) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ChildEnvironment::entries() const {
  std::vector<std::string> entries;
  entries.reserve(m_variables.size());
  for (const auto& [key, value] : m_variables) {
    entries.push_back(key + "=" + value);
  }
  return entries;
}

// --- cmd_config.json -----------------------------------------------------------------------------

CmdConfigValues read_cmd_config(const fs::path& path, const app_helpers::Logger& log) {
  const std::string shown = path_text(path);
  // Each attempt reads and parses the file again from scratch. A failure that is not transient, or
  // one on the last attempt, ends the loop with empty values.
  for (int attempt = 1;; ++attempt) {
    std::expected<CmdConfigFile, CmdConfigError> parsed = [&]()
        -> std::expected<CmdConfigFile, CmdConfigError> {
      auto text = read_whole_file(path);
      if (!text) {
        return std::unexpected(std::move(text.error()));
      }
      std::string_view body = *text;
      // A leading UTF-8 byte order mark is dropped before parsing. A file holding only the mark
      // then counts as empty, which is transient.
      if (body.size() >= 3 && body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
      }
      auto file = parse_cmd_config(body);
      if (!file) {
        // An empty or truncated file is probably being written right now; white space only is not.
        const bool truncated = !support::text::is_blank(body) &&
                               file.error().starts_with("EOF while parsing");
        return std::unexpected(CmdConfigError{CmdConfigError::Kind::Parse, std::move(file.error()),
                                              body.empty() || truncated});
      }
      return std::move(*file);
    }();

    if (!parsed) {
      const auto& error = parsed.error();
      // For example, a missing file on attempt 3 logs "retrying cmd_config read 3/5", waits and
      // tries again. The same failure on attempt 5 is logged as a final failure.
      if (error.transient && attempt < CMD_CONFIG_ATTEMPTS) {
        const auto reason = error.kind == CmdConfigError::Kind::Read
                                ? fmt::format("read failed: {}", error.text)
                                : fmt::format("parse failed: {}", error.text);
        log(fmt::format("retrying cmd_config read {}/{} for {}: {}", attempt, CMD_CONFIG_ATTEMPTS,
                        shown, reason));
        std::this_thread::sleep_for(CMD_CONFIG_RETRY_DELAY);
        continue;
      }
      log(error.kind == CmdConfigError::Kind::Read
              ? fmt::format("failed to read cmd_config {}: {}", shown, error.text)
              : fmt::format("failed to parse cmd_config {}: {}", shown, error.text));
      return {};
    }

    CmdConfigValues values;
    if (parsed->host) {
      const auto trimmed = support::text::trim(*parsed->host);
      if (trimmed.empty()) {
        log(fmt::format("cmd_config: ignoring invalid dashboard.host value: {}",
                        support::text::debug_quoted(*parsed->host)));
      } else {
        values.host = std::string(trimmed);
      }
    }
    if (parsed->port) {
      values.port = read_port(*parsed->port, log);
    }
    return values;
  }
}

// --- Dashboard and Python environment ------------------------------------------------------------

DashboardValue resolve_dashboard_value(const std::optional<std::string>& primary,
                                       const std::optional<std::string>& alias,
                                       const std::optional<std::string>& config,
                                       std::string_view fallback) {
  // A variable counts when it is set and not blank; a value that is not UTF-8 counts even if it
  // looks blank. An all-space DASHBOARD_HOST therefore falls through to the alias, then to the
  // configuration value.
  for (const auto* variable : {&primary, &alias}) {
    if (*variable && (!support::text::is_valid_utf8(**variable) ||
                      !support::text::is_blank(**variable))) {
      // from_environment is true because the child already inherits this variable from the copied
      // process environment, so the caller leaves it unchanged.
      return {true, **variable};
    }
  }
  if (config) {
    return {false, *config};
  }
  return {false, std::string(fallback)};
}

void configure_desktop_dashboard_environment(ChildEnvironment& environment,
                                             const std::optional<fs::path>& root,
                                             const app_helpers::Logger& log) {
  const auto dashboard_host = env_raw("DASHBOARD_HOST");
  const auto velmora_host = env_raw("VELMORA_DASHBOARD_HOST");
  const auto dashboard_port = env_raw("DASHBOARD_PORT");
  const auto velmora_port = env_raw("VELMORA_DASHBOARD_PORT");
  // Presence alone counts, whatever the value: with either variable set, the shell never adds its
  // own setting.
  const bool skip_set = env_raw("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH").has_value() ||
                        env_raw("DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH").has_value();

  CmdConfigValues config;
  if (root) {
    const fs::path path = *root / "data" / "cmd_config.json";
    std::error_code ec;
    // The file is read only when it is a regular file. A missing file is skipped here without the
    // retries read_cmd_config would spend on it.
    if (fs::is_regular_file(path, ec)) {
      config = read_cmd_config(path, log);
    }
  }

  const auto host = resolve_dashboard_value(dashboard_host, velmora_host, config.host, "127.0.0.1");
  const auto port = resolve_dashboard_value(dashboard_port, velmora_port, config.port, "6185");
  if (!host.from_environment) {
    environment.set("DASHBOARD_HOST", host.value);
  }
  if (!port.from_environment) {
    environment.set("DASHBOARD_PORT", port.value);
  }
  // The host may come from the environment too. For example, DASHBOARD_HOST=localhost with no skip
  // variable set still turns the setting on.
  if (!skip_set && is_literal_loopback_host(host.value)) {
    environment.set("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH", "true");
  }
}

void sanitize_packaged_python_environment(ChildEnvironment& environment,
                                          const app_helpers::Logger& log) {
  for (const char* name : {"PYTHONHOME", "PYTHONPATH"}) {
    // std::getenv looks at the shell's own environment, so the log tells only what was inherited.
    // The removal from the child's copy happens either way.
    if (std::getenv(name) != nullptr) {
      log(fmt::format("clearing inherited {} for packaged backend runtime", name));
    }
    environment.remove(name);
  }
}

ChildEnvironment build_child_environment(const launch_plan::LaunchPlan& plan,
                                         std::string_view session_secret,
                                         const app_helpers::Logger& log) {
  // Order matters: each later set overrides an earlier one or an inherited value for the same
  // name, so the desktop markers and paths set below win over anything the shell inherited.
  auto environment = ChildEnvironment::from_process();
  environment.set("PYTHONUNBUFFERED", "1");
  // Keeps the shell's value when env_unicode yields one; otherwise the child gets "1", replacing
  // an inherited value that env_unicode did not return.
  environment.set("PYTHONUTF8", env_unicode("PYTHONUTF8").value_or("1"));
  environment.set("PYTHONIOENCODING", env_unicode("PYTHONIOENCODING").value_or("utf-8"));
  if (const auto& path = app_helpers::backend_path_override()) {
    environment.set("PATH", *path);
  }
  configure_desktop_dashboard_environment(environment, plan.root_dir, log);
  environment.set("VELMORA_DESKTOP_MANAGED", "1");
  environment.set("VELMORA_DESKTOP_SESSION_SECRET", std::string(session_secret));
  if (plan.packaged) {
    environment.set("VELMORA_DESKTOP_CLIENT", "1");
    environment.set("VELMORA_INSTALLATION_SOURCE", "desktop");
    // Runs after the inherited environment and the settings above, so a packaged child never sees
    // PYTHONHOME or PYTHONPATH.
    sanitize_packaged_python_environment(environment, log);
    environment.set("PYTHONNOUSERSITE", "1");
  }
  if (plan.root_dir) {
    environment.set("VELMORA_ROOT", plan.root_dir->native());
  }
  if (plan.startup_heartbeat_path) {
    environment.set("VELMORA_BACKEND_STARTUP_HEARTBEAT_PATH", plan.startup_heartbeat_path->native());
  }
  if (plan.webui_dir) {
    environment.set("VELMORA_WEBUI_DIR", plan.webui_dir->native());
  }
  return environment;
}

launch_plan::AppResources app_resources(const framework::AppHandle& app) {
  return launch_plan::AppResources{
      .resolve_resource = [app](const fs::path& relative) { return app.resolve_resource(relative); },
      .desktop_version = app.package_info().version,
  };
}

}  // namespace backend::launch

// --- BackendState ----------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Creates a missing directory with its parents; an existing path is used as it is.
std::expected<void, std::string> ensure_directory(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // An existing path of any type is used as it is. An empty path is accepted without creating
  // anything; any status error leads to create_directories.
  if (!ec || path.empty()) {
    return {};
  }
  fs::create_directories(path, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::expected<LaunchPlan, std::string> BackendState::resolve_launch_plan(
    const framework::AppHandle& app) const {
  return launch_plan::resolve_launch_plan(backend::launch::app_resources(app),
                                          &app_helpers::append_desktop_log);
}

std::expected<void, std::string> BackendState::start_backend_process(
    const framework::AppHandle& app, const LaunchPlan& plan) {
  // Adapts append_desktop_log to the logger callable the launch helpers take.
  const auto log = [](std::string_view message) { app_helpers::append_desktop_log(message); };
  const auto text = backend::launch::path_text;

  // The child lock is held only for this check and for the store below, never across the spawn.
  const std::expected<bool, std::string> recorded = [&]() -> std::expected<bool, std::string> {
    auto guard = child.lock();
    if (guard.poisoned()) {
      return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
    }
    return guard->has_value();
  }();
  if (!recorded) {
    return std::unexpected(recorded.error());
  }
  // A recorded child counts as success, so a second start request is a no-op.
  if (*recorded) {
    log("backend child already exists, skip re-spawn");
    return {};
  }

  // The directories are created without the child lock, so the slow file system work never blocks
  // a stop.
  if (auto created = ensure_directory(plan.cwd); !created) {
    return std::unexpected(
        fmt::format("Failed to create backend cwd {}: {}", text(plan.cwd), created.error()));
  }
  if (plan.root_dir) {
    if (auto created = ensure_directory(*plan.root_dir); !created) {
      return std::unexpected(fmt::format("Failed to create backend root directory {}: {}",
                                         text(*plan.root_dir), created.error()));
    }
  }

  const auto environment =
      backend::launch::build_child_environment(plan, desktop_session_secret.view(), log);

  // The log path derives from the plan's root, or from the default root when the plan has none.
  const fs::path log_path =
      logging::resolve_backend_log_path(plan.root_dir, app_helpers::default_root_dir());
  {
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to create backend log directory {}: {}",
                                         text(log_path.parent_path()), ec.message()));
    }
  }
  // Rotation happens before opening, so an oversized log is moved aside and the append below
  // starts a fresh file.
  logging::rotate_log_if_needed(log_path, logging::BACKEND_LOG_MAX_BYTES,
                                logging::BACKEND_LOG_BACKUPS, "backend",
                                logging::RotationMode::Rename);

  // A FIFO, device or link in the log's place is refused rather than waited on or written through.
  auto opened = support::fd::open_regular_file_for_append(log_path);
  if (!opened) {
    return std::unexpected(
        fmt::format("Failed to open backend log {}: {}", text(log_path), opened.error().text));
  }
  process_control::UniqueFd out = std::move(*opened);
  // The duplicate is close-on-exec and numbered 3 or above, so it cannot take a standard stream's
  // number. stdout and stderr each get their own descriptor for the same open file.
  process_control::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  if (!err) {
    return std::unexpected(
        fmt::format("Failed to clone backend log handle: {}", support::text::os_error_text(errno)));
  }

  // Built before the lock is taken; it serves both the spawn-failure message and the success log.
  const auto debug_command = app_helpers::format_debug_command(app_helpers::build_debug_command(plan));
  // The child lock is held across the fork and the recording of the child (the fork and the exec
  // take moments; the preparation above ran without it). An exit cleanup marks the quit and then
  // takes this lock for its stop, so every start either records its child before that stop looks
  // (and the stop ends it) or finds the quit here and spawns nothing: no interleaving of a quit and
  // a start leaves a child that nobody stops.
  enum class Outcome { Spawned, Poisoned, SlotTaken, Quitting, SpawnFailed };
  std::string spawn_error;
  std::uint32_t child_id = 0;
  const Outcome outcome = [&] {
    auto guard = child.lock();
    if (guard.poisoned()) {
      return Outcome::Poisoned;
    }
    // Checked again under the guard because another start may have recorded a child since the
    // first check.
    if (guard->has_value()) {
      return Outcome::SlotTaken;
    }
    if (is_quitting()) {
      return Outcome::Quitting;
    }
    // Under the guard: no process of the backend's tree outlives this one, however it ends.
    auto spawned = process_control::spawn_guarded(process_control::SpawnRequest{
        .program = plan.cmd,
        .args = plan.args,
        .cwd = plan.cwd,
        .environment = environment.entries(),
        .stdout_fd = out.get(),
        .stderr_fd = err.get(),
    });
    if (!spawned) {
      spawn_error = std::move(spawned.error());
      return Outcome::SpawnFailed;
    }
    *guard = std::move(*spawned);
    // The child's id is copied out while the guard is held, for the priority tracker and the
    // rotation worker after the lock is released.
    child_id = (*guard)->id();
    return Outcome::Spawned;
  }();
  // The shell keeps neither log handle once the child has its own copies.
  out.reset();
  err.reset();
  switch (outcome) {
    case Outcome::Poisoned:
      return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
    case Outcome::SlotTaken:
      // Another start recorded its child while this one prepared: that child is the backend.
      log("backend child already exists, skip re-spawn");
      return {};
    case Outcome::Quitting:
      log("backend startup cancelled: desktop is quitting");
      return std::unexpected(std::string(backend::readiness::STARTUP_CANCELLED_BY_QUIT));
    case Outcome::SpawnFailed:
      return std::unexpected(fmt::format("Failed to spawn backend process with command {}: {}",
                                         debug_command, spawn_error));
    case Outcome::Spawned:
      break;
  }
  // Runs only after a successful spawn and after the lock is released.
  startup_priority.backend_started(static_cast<pid_t>(child_id), std::chrono::steady_clock::now());
  log(fmt::format("spawned backend: cmd={}, cwd={}", debug_command, text(plan.cwd)));

  // Started last, with the log path and child id, so the worker rotates the same file the child
  // writes to.
  start_backend_log_rotation_worker(app, log_path, child_id);
  return {};
}
