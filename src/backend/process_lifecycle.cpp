#include "backend/process_lifecycle.hpp"

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_helpers.hpp"
#include "app_types.hpp"
#include "logging.hpp"
#include "process_control.hpp"

namespace backend::process_lifecycle {

void run_log_rotator(BackendState& state, const std::shared_ptr<std::atomic<bool>>& stop,
                     const std::filesystem::path& log_path, std::uint32_t pid,
                     std::chrono::milliseconds period) {
  const std::string label = fmt::format("backend(pid={})", pid);
  while (!stop->load()) {
    std::this_thread::sleep_for(period);
    if (stop->load()) {
      return;
    }
    if (!state.child_matches_pid_and_alive(pid)) {
      return;
    }
    logging::rotate_log_if_needed(log_path, LOG_ROTATOR_MAX_BYTES, LOG_ROTATOR_BACKUPS, label,
                                  logging::RotationMode::CopyAndTruncate);
  }
}

}  // namespace backend::process_lifecycle

using namespace backend::process_lifecycle;

BackendState::~BackendState() { stop_backend_log_rotation_worker(); }

std::expected<void, std::string> BackendState::stop_backend() {
  stop_backend_log_rotation_worker();

  auto guard = child.lock();
  if (guard.poisoned()) {
    return std::unexpected(std::string(BACKEND_PROCESS_LOCK_POISONED));
  }
  if (!guard->has_value()) {
    return {};
  }
  backend::BackendChild& running = **guard;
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
      return {std::move(signal), "--", "-" + std::to_string(pid)};
    }
    return {std::move(signal), std::to_string(pid)};
  };

  const auto graceful = process_control::run_stop_command(pid, "kill -TERM", kill_arguments("-TERM"));
  if (!process_control::wait_for_child_and_group_exit(running, group, GRACEFUL_STOP_TIMEOUT)) {
    const auto force =
        process_control::run_stop_command(pid, "kill -KILL", kill_arguments("-KILL"));
    app_helpers::append_desktop_log(fmt::format(
        "child graceful stop timed out, force-kill issued: pid={}, graceful={}, force={}, "
        "followup_wait_ms={}",
        pid, graceful.to_string(), force.to_string(), FORCE_KILL_FOLLOWUP_WAIT.count()));
    if (!process_control::wait_for_child_and_group_exit(running, group,
                                                        FORCE_KILL_FOLLOWUP_WAIT)) {
      return std::unexpected(fmt::format(
          "Backend process did not exit after {}ms graceful stop timeout.",
          GRACEFUL_STOP_TIMEOUT.count()));
    }
  }
  guard->reset();
  return {};
}

void BackendState::start_backend_log_rotation_worker(const framework::AppHandle& /*app*/,
                                                     std::filesystem::path log_path,
                                                     std::uint32_t pid) {
  stop_backend_log_rotation_worker();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto guard = log_rotator_stop.lock();
    if (guard.poisoned()) {
      app_helpers::append_desktop_log(
          fmt::format("backend log rotator stop flag lock poisoned on start: {}",
                      support::POISONED_LOCK_MESSAGE));
      return;
    }
    *guard = stop;
  }
  // The thread reaches this object directly: the backend state is the application's managed
  // instance, placed before the event loop starts and never replaced, so it outlives the thread.
  try {
    std::thread([this, stop = std::move(stop), log_path = std::move(log_path), pid] {
      run_log_rotator(*this, stop, log_path, pid, LOG_ROTATOR_PERIOD);
    }).detach();
  } catch (const std::system_error& error) {
    // Without a rotator the backend still runs; its log is rotated again at the next start.
    app_helpers::append_desktop_log(fmt::format(
        "failed to start backend log rotator thread, backend log is not rotated: pid={}, error={}",
        pid, error.what()));
    auto guard = log_rotator_stop.lock();
    if (!guard.poisoned()) {
      guard->reset();
    }
  }
}

void BackendState::stop_backend_log_rotation_worker() {
  auto guard = log_rotator_stop.lock();
  if (guard.poisoned()) {
    app_helpers::append_desktop_log(fmt::format("backend log rotator stop flag lock poisoned: {}",
                                                support::POISONED_LOCK_MESSAGE));
    return;
  }
  if (auto flag = std::exchange(*guard, nullptr)) {
    flag->store(true);
  }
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
