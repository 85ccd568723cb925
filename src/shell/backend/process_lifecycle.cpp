#include "backend/process_lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "backend/process_control.hpp"
#include "log/app_helpers.hpp"
#include "log/logging.hpp"
#include "support/fd.hpp"

namespace backend::process_lifecycle {

void StopSignal::raise() {
  {
    std::lock_guard lock(m_mutex);
    m_raised = true;
  }
  m_raised_changed.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(m_mutex);
  return m_raised;
}

bool StopSignal::wait_for(std::chrono::milliseconds period) const {
  std::unique_lock lock(m_mutex);
  return m_raised_changed.wait_for(lock, period, [this] { return m_raised; });
}

void run_log_rotator(BackendState& state, const StopSignal& stop,
                     const std::filesystem::path& log_path, std::uint32_t pid,
                     std::chrono::milliseconds period) {
  const std::string label = fmt::format("backend(pid={})", pid);
  // The first look comes one period after the start: the start itself rotated the log before the
  // child opened it.
  while (!stop.wait_for(period)) {
    if (!state.child_matches_pid_and_alive(pid)) {
      return;
    }
    logging::rotate_log_if_needed(log_path, logging::BACKEND_LOG_MAX_BYTES,
                                  logging::BACKEND_LOG_BACKUPS, label,
                                  logging::RotationMode::CopyAndTruncate);
  }
}

LogRotator::LogRotator(BackendState& state, std::filesystem::path log_path, std::uint32_t pid,
                       std::chrono::milliseconds period)
    : m_pid(pid),
      m_thread([this, &state, log_path = std::move(log_path), period] {
        run_log_rotator(state, m_stop, log_path, m_pid, period);
      }) {}

LogRotator::~LogRotator() {
  m_stop.raise();
  m_thread.join();
}

namespace {

std::string autogroup_path(pid_t pid) { return fmt::format("/proc/{}/autogroup", pid); }

}  // namespace

int set_scheduling_group_nice(pid_t pid, int nice) {
  if (pid <= 0) {
    return ESRCH;
  }
  const support::fd::UniqueFd file(::open(autogroup_path(pid).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    return errno;
  }
  const std::string text = std::to_string(nice);
  const auto written = ::write(file.get(), text.data(), text.size());
  if (written < 0) {
    return errno;
  }
  return written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

std::optional<int> scheduling_group_nice(pid_t pid) {
  // "/autogroup-<n> nice <value>"
  const support::fd::UniqueFd file(::open(autogroup_path(pid).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    return std::nullopt;
  }
  std::array<char, 128> buffer{};
  const auto n = ::read(file.get(), buffer.data(), buffer.size());
  if (n <= 0) {
    return std::nullopt;
  }
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  const auto at = text.find(" nice ");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = text.substr(at + 6);
  int nice = 0;
  if (std::from_chars(value.data(), value.data() + value.size(), nice).ec != std::errc()) {
    return std::nullopt;
  }
  return nice;
}

void StartupPriority::backend_started(pid_t pid, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_mutex);
  if (m_page_loaded || m_yielding) {
    return;
  }
  // Only a backend that leads its own session has a group of its own: lowering any other group
  // would slow the shell itself.
  if (::getsid(pid) != pid) {
    return;
  }
  if (set_scheduling_group_nice(pid, YIELDING_NICE) == 0) {
    m_yielding = pid;
    m_since = now;
  }
}

void StartupPriority::page_loaded() {
  std::lock_guard lock(m_mutex);
  m_page_loaded = true;
  (void)give_back_locked();
}

bool StartupPriority::settle(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_mutex);
  if (!m_yielding) {
    return true;
  }
  if (!m_page_loaded && now - m_since < LONGEST_YIELD) {
    return false;
  }
  return give_back_locked();
}

bool StartupPriority::end_yield() {
  std::lock_guard lock(m_mutex);
  return give_back_locked();
}

bool StartupPriority::end_yield_retrying(unsigned attempts) {
  for (unsigned attempt = 1;; ++attempt) {
    if (end_yield()) {
      return true;
    }
    if (attempt >= attempts) {
      return false;
    }
    std::this_thread::sleep_for(RATE_LIMIT_PAUSE);
  }
}

void StartupPriority::forget() {
  std::lock_guard lock(m_mutex);
  m_yielding.reset();
}

bool StartupPriority::yielding() const {
  std::lock_guard lock(m_mutex);
  return m_yielding.has_value();
}

bool StartupPriority::give_back_locked() {
  if (!m_yielding) {
    return true;
  }
  const int error = set_scheduling_group_nice(*m_yielding, 0);
  // Only the kernel's rate limit is worth another try; a backend that has gone has no group.
  if (error == EAGAIN) {
    return false;
  }
  m_yielding.reset();
  return true;
}

}  // namespace backend::process_lifecycle

using namespace backend::process_lifecycle;

BackendState::~BackendState() { stop_backend_log_rotation_worker(); }

std::expected<void, std::string> BackendState::stop_backend() {
  stop_backend_log_rotation_worker();
  startup_priority.forget();

  auto guard = child.lock();
  if (guard.poisoned()) {
    return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
  }
  if (!guard->has_value()) {
    return {};
  }
  backend::BackendChild& running = **guard;
  if (running.guarded()) {
    // The guard's end is known the moment it happens (a guard that was killed has had the
    // backend's group and session ended already): such a backend is not signalled again.
    (void)running.try_wait();
  }
  // A child of process_control::spawn leads its own process group; the stop then signals the
  // whole group, so that a wrapper's program or a worker the backend started ends with it. (A
  // child that does not lead one, adopted from elsewhere, is signalled alone.)
  const pid_t pid_value = running.pid();
  const bool whole_group = running.exit_status() ? process_control::process_group_alive(pid_value)
                                                 : ::getpgid(pid_value) == pid_value;
  if (running.exit_status() && !whole_group) {
    // Already reaped (the rotator's check collects the status of a child that ended by itself)
    // and nothing of its group runs: its id may belong to another process by now, so it is not
    // signalled.
    guard->reset();
    return {};
  }
  const pid_t group = whole_group ? pid_value : 0;
  const std::uint32_t pid = running.id();
  const auto kill_arguments = [&](std::string signal) -> std::vector<std::string> {
    if (whole_group) {
      // Formatted, not "-" + a string: GCC 12 at -O3 warns falsely (-Wrestrict) about the
      // concatenation once inlined here.
      return {std::move(signal), "--", fmt::format("-{}", pid)};
    }
    return {std::move(signal), std::to_string(pid)};
  };

  const auto& bounds = process_timings;
  const auto graceful = process_control::run_stop_command(pid, "kill -TERM", kill_arguments("-TERM"));
  if (!process_control::wait_for_child_and_group_exit(running, group, bounds.graceful_stop_timeout,
                                                      bounds.exit_poll_interval)) {
    const auto force =
        process_control::run_stop_command(pid, "kill -KILL", kill_arguments("-KILL"));
    app_helpers::append_desktop_log(fmt::format(
        "child graceful stop timed out, force-kill issued: pid={}, graceful={}, force={}, "
        "followup_wait_ms={}",
        pid, graceful.to_string(), force.to_string(), bounds.force_kill_followup_wait.count()));
    if (!process_control::wait_for_child_and_group_exit(
            running, group, bounds.force_kill_followup_wait, bounds.exit_poll_interval)) {
      return std::unexpected(fmt::format(
          "Backend process did not exit after {}ms graceful stop timeout.",
          bounds.graceful_stop_timeout.count()));
    }
  }
  guard->reset();
  return {};
}

void BackendState::start_backend_log_rotation_worker(const framework::AppHandle& /*app*/,
                                                     std::filesystem::path log_path,
                                                     std::uint32_t pid) {
  stop_backend_log_rotation_worker();
  auto guard = log_rotator_stop.lock();
  if (guard.poisoned()) {
    app_helpers::append_desktop_log(
        fmt::format("backend log rotator stop flag lock poisoned on start: {}",
                    support::POISONED_LOCK_MESSAGE));
    return;
  }
  // The thread reaches this object directly: the rotator lives in this object's slot, and this
  // object stops it before it goes (its destructor, or the next start or stop).
  try {
    *guard = std::make_unique<LogRotator>(*this, std::move(log_path), pid,
                                          process_timings.log_rotator_period);
  } catch (const std::system_error& error) {
    // Without a rotator the backend still runs; its log is rotated again at the next start.
    app_helpers::append_desktop_log(fmt::format(
        "failed to start backend log rotator thread, backend log is not rotated: pid={}, error={}",
        pid, error.what()));
  }
}

void BackendState::stop_backend_log_rotation_worker() {
  std::unique_ptr<LogRotator> running;
  {
    auto guard = log_rotator_stop.lock();
    if (guard.poisoned()) {
      app_helpers::append_desktop_log(fmt::format(
          "backend log rotator stop flag lock poisoned: {}", support::POISONED_LOCK_MESSAGE));
      return;
    }
    running = std::move(*guard);
  }
  // Dropped outside the lock: the drop waits for the thread, which may be in the child check.
}

bool BackendState::child_matches_pid_and_alive(std::uint32_t pid) {
  auto guard = child.lock();
  if (guard.poisoned()) {
    app_helpers::append_desktop_log(
        fmt::format("backend child lock poisoned while checking log rotator worker pid={}: {}", pid,
                    support::POISONED_LOCK_MESSAGE));
    return false;
  }
  if (!guard->has_value() || (*guard)->id() != pid) {
    return false;
  }
  auto polled = (*guard)->try_wait();
  if (!polled) {
    app_helpers::append_desktop_log(fmt::format(
        "failed to poll backend process status for log rotator worker pid={}: {}", pid,
        polled.error()));
    return false;
  }
  if (polled->has_value()) {
    app_helpers::append_desktop_log(
        fmt::format("backend process exited, stop log rotator worker: pid={}, status={}", pid,
                    (*polled)->to_string()));
    return false;
  }
  return true;
}
