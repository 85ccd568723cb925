#include "backend/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/child_guard.hpp"
#include "backend/process_tree.hpp"
#include "log/app_helpers.hpp"
#include "support/text.hpp"

namespace backend {

namespace {

using Clock = std::chrono::steady_clock;
using support::fd::UniqueFd;
using support::text::os_error_text;

// How long a dropped handle waits for a direct child it has killed.
constexpr std::chrono::milliseconds DROP_REAP_LIMIT{5'000};
// The pause between two looks at a child that is being waited for.
constexpr std::chrono::milliseconds WAIT_STEP{20};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

// waitpid() without blocking, retried when interrupted: the id, 0 while the child runs, -1.
pid_t poll_wait(pid_t pid, int& status) {
  pid_t result = 0;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

ChildExitStatus ChildExitStatus::from_wait_status(int status) noexcept {
  if (WIFSIGNALED(status)) {
    return {Kind::Signaled, WTERMSIG(status)};
  }
  return {Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : status};
}

std::string ChildExitStatus::to_string() const {
  if (kind == Kind::Exited) {
    return "exit status: " + std::to_string(value);
  }
  if (kind == Kind::LostWithGuard) {
    return "unknown (its guard ended first with " + from_wait_status(value).to_string() + ")";
  }
  std::string text = "signal: " + std::to_string(value);
  if (const char* name = signal_name(value)) {
    text += " (";
    text += name;
    text += ")";
  }
  return text;
}

// --- The guard of a guarded backend ------------------------------------------------------------

// The guard's side of a handle: the guard's descriptors, the status collected from it, and the
// thread that waits for its end. Whoever looks first (the thread, or a poll of the handle) reaps
// the guard and reads its last report under the lock; everyone else reads the result.
class BackendChild::GuardWatch {
 public:
  GuardWatch(pid_t backend, GuardHandles handles)
      : m_backend(backend),
        m_guard(handles.guard),
        m_lifeline(std::move(handles.lifeline)),
        m_report(std::move(handles.report)),
        m_guard_pidfd(std::move(handles.guard_pidfd)),
        m_backend_pidfd(std::move(handles.backend_pidfd)) {
    if (m_report) {
      ::fcntl(m_report.get(), F_SETFL, ::fcntl(m_report.get(), F_GETFL) | O_NONBLOCK);
    }
    if (!m_guard_pidfd) {
      return;  // no descriptor to wait on: the guard's end is learned by the polls
    }
    m_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake) {
      return;
    }
    try {
      m_thread = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
      app_helpers::append_desktop_log(fmt::format(
          "failed to start backend guard watcher thread, its end is noticed later: pid={}, error={}",
          m_backend, error.what()));
    }
  }

  GuardWatch(const GuardWatch&) = delete;
  GuardWatch& operator=(const GuardWatch&) = delete;

  ~GuardWatch() {
    if (m_thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(m_wake.get(), &one, sizeof(one));
      m_thread.join();
    }
  }

  [[nodiscard]] pid_t guard() const noexcept { return m_guard; }

  std::expected<std::optional<ChildExitStatus>, std::string> poll() {
    std::lock_guard lock(m_mutex);
    collect_locked();
    return result_locked();
  }

  // Waits until the guard has ended, up to `limit` (none: without a limit).
  std::expected<std::optional<ChildExitStatus>, std::string> wait_for(
      std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::unique_lock lock(m_mutex);
    for (;;) {
      collect_locked();
      if (m_status || m_error || (limit && Clock::now() >= deadline)) {
        return result_locked();
      }
      // Also without the thread: every step looks again.
      m_changed.wait_for(lock, WAIT_STEP);
    }
  }

  // Signals the guard while it is still this program's unreaped child (so its id is its own).
  void signal_guard(int signal) {
    std::lock_guard lock(m_mutex);
    collect_locked();
    if (!m_status && !m_error) {
      ::kill(m_guard, signal);
    }
  }

  std::expected<void, std::string> kill_backend() {
    std::lock_guard lock(m_mutex);
    collect_locked();
    if (m_status || m_error) {
      return {};
    }
    // The guard still runs, so the backend's id is held (by the backend, or by its zombie that
    // the guard keeps until it ends); the process descriptor is exact even then.
    const int sent = m_backend_pidfd ? process_tree::send_signal(m_backend_pidfd.get(), SIGKILL)
                                     : ::kill(m_backend, SIGKILL);
    if (sent != 0 && errno != ESRCH) {
      return std::unexpected(os_error_text(errno));
    }
    return {};
  }

  void close_lifeline() {
    std::lock_guard lock(m_mutex);
    m_lifeline.reset();
  }

 private:
  std::expected<std::optional<ChildExitStatus>, std::string> result_locked() const {
    if (m_error) {
      return std::unexpected(*m_error);
    }
    return m_status;
  }

  void watch() {
    std::array<pollfd, 2> watched{pollfd{m_guard_pidfd.get(), POLLIN, 0},
                                  pollfd{m_wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (watched[1].revents != 0) {
        return;  // the handle is being dropped
      }
      {
        std::lock_guard lock(m_mutex);
        collect_locked();
        if (m_status || m_error) {
          m_changed.notify_all();
          return;
        }
      }
      // The descriptor said the guard ended, yet it could not be reaped yet: look again shortly.
      std::this_thread::sleep_for(WAIT_STEP);
    }
  }

  // Reaps the guard when it has ended, and decides what its end means for the backend.
  void collect_locked() {
    if (m_status || m_error) {
      return;
    }
    int status = 0;
    const pid_t reaped = poll_wait(m_guard, status);
    if (reaped == 0) {
      return;
    }
    if (reaped < 0) {
      m_error = os_error_text(errno);
      return;
    }
    m_lifeline.reset();
    m_backend_pidfd.reset();
    if (const auto finished = read_finished_report()) {
      m_status = ChildExitStatus::from_wait_status(*finished);
    } else {
      // The guard did not see the tree to its end: what is left of the backend's group and
      // session (the backend itself, a wrapped program, a worker) may run on. The group's and
      // session's id stays the backend's as long as one of their processes lives.
      const std::size_t killed = process_tree::end_group_and_session(m_backend);
      const auto guard_status = ChildExitStatus::from_wait_status(status);
      app_helpers::append_desktop_log(fmt::format(
          "backend guard ended before the backend, ended the backend's process group and session: "
          "pid={}, guard_pid={}, guard_status={}, killed={}",
          m_backend, m_guard, guard_status.to_string(), killed));
      m_status = ChildExitStatus::lost_with_guard(status);
    }
    m_report.reset();
    m_changed.notify_all();
  }

  // The backend's wait status from the guard's last report; nullopt when it wrote none.
  std::optional<int> read_finished_report() {
    if (!m_report) {
      return std::nullopt;
    }
    std::optional<int> finished;
    child_guard::Report report;
    for (;;) {
      const auto n = ::read(m_report.get(), &report, sizeof(report));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n != static_cast<ssize_t>(sizeof(report))) {
        return finished;  // written at once before the guard's exit, so never cut short
      }
      if (report.kind == child_guard::Report::Finished) {
        finished = report.value;
      }
    }
  }

  const pid_t m_backend;
  const pid_t m_guard;
  UniqueFd m_lifeline;
  UniqueFd m_report;
  UniqueFd m_guard_pidfd;
  UniqueFd m_backend_pidfd;
  UniqueFd m_wake;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<ChildExitStatus> m_status;
  std::optional<std::string> m_error;
  // Started last, after every member it reads.
  std::thread m_thread;
};

// --- BackendChild --------------------------------------------------------------------------------

BackendChild::BackendChild(pid_t pid, std::unique_ptr<GuardWatch> guard) noexcept
    : m_pid(pid), m_guard(std::move(guard)) {}

BackendChild BackendChild::adopt(pid_t pid) noexcept { return BackendChild(pid, nullptr); }

BackendChild BackendChild::adopt_guarded(pid_t backend, GuardHandles guard) {
  return BackendChild(backend, std::make_unique<GuardWatch>(backend, std::move(guard)));
}

BackendChild::BackendChild(BackendChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_guard(std::move(other.m_guard)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

BackendChild& BackendChild::operator=(BackendChild&& other) noexcept {
  if (this != &other) {
    reap_on_drop();
    m_pid = std::exchange(other.m_pid, -1);
    m_guard = std::move(other.m_guard);
    m_status = std::exchange(other.m_status, std::nullopt);
  }
  return *this;
}

BackendChild::~BackendChild() { reap_on_drop(); }

std::optional<pid_t> BackendChild::guard_pid() const noexcept {
  if (!m_guard) {
    return std::nullopt;
  }
  return m_guard->guard();
}

void BackendChild::reap_on_drop() noexcept {
  if (m_guard) {
    // The guard ends the whole tree once its lifeline closes, and then exits; a guard that does
    // not (stopped, stuck) is resumed, then killed, and the group and session ended from here.
    const auto ended = m_guard->poll();
    if (ended && !*ended) {
      m_guard->close_lifeline();
      (void)end_guard(GUARD_END_LIMIT);
    }
    m_guard.reset();
    m_pid = -1;
    return;
  }
  if (m_pid <= 0 || m_status) {
    return;
  }
  // A handle dropped while its process may still run: end the process, and the process group it
  // leads, and collect it, so the system keeps no zombie and no backend is left without an owner.
  ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  // SIGKILL ends a process at once unless the kernel holds it; the wait is bounded all the same.
  const auto deadline = Clock::now() + DROP_REAP_LIMIT;
  int status = 0;
  while (poll_wait(m_pid, status) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(WAIT_STEP);
  }
  m_pid = -1;
}

bool BackendChild::end_guard(std::chrono::milliseconds limit) {
  if (!m_guard) {
    return true;
  }
  m_guard->signal_guard(SIGCONT);
  if (const auto ended = m_guard->wait_for(limit); !ended || *ended) {
    return true;
  }
  m_guard->signal_guard(SIGKILL);
  app_helpers::append_desktop_log(fmt::format(
      "backend guard did not end within {}ms, killed it: pid={}, guard_pid={}", limit.count(), m_pid,
      m_guard->guard()));
  const auto ended = m_guard->wait_for(limit);
  return !ended || ended->has_value();
}

std::expected<std::optional<ChildExitStatus>, std::string> BackendChild::try_wait() {
  if (m_status) {
    return m_status;
  }
  if (m_pid <= 0) {
    return std::unexpected(std::string("no child process"));
  }
  if (m_guard) {
    auto polled = m_guard->poll();
    if (polled && *polled) {
      m_status = *polled;
    }
    return polled;
  }
  int status = 0;
  const pid_t result = poll_wait(m_pid, status);
  if (result < 0) {
    return std::unexpected(os_error_text(errno));
  }
  if (result == 0) {
    return std::optional<ChildExitStatus>();
  }
  m_status = ChildExitStatus::from_wait_status(status);
  return m_status;
}

std::expected<ChildExitStatus, std::string> BackendChild::wait() {
  if (m_status) {
    return *m_status;
  }
  if (m_pid <= 0) {
    return std::unexpected(std::string("no child process"));
  }
  if (m_guard) {
    auto ended = m_guard->wait_for(std::nullopt);
    if (!ended) {
      return std::unexpected(std::move(ended.error()));
    }
    m_status = **ended;
    return *m_status;
  }
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(m_pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    return std::unexpected(os_error_text(errno));
  }
  m_status = ChildExitStatus::from_wait_status(status);
  return *m_status;
}

std::expected<void, std::string> BackendChild::kill() {
  if (m_status) {
    return {};
  }
  if (m_pid <= 0) {
    return std::unexpected(std::string("no child process"));
  }
  if (m_guard) {
    return m_guard->kill_backend();
  }
  if (::kill(m_pid, SIGKILL) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace backend
