#pragma once
// Stopping the recorded backend child (TERM, then KILL), the rotator that keeps its
// "backend.log" bounded while it runs, and the backend's share of the processor while the startup
// page loads. The BackendState methods of this module are declared in app_types.hpp, whose
// opening comment says which file holds them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/types.h>

#include "backend/process_control.hpp"

class BackendState;

namespace backend::process_lifecycle {

// The stop's bounds and the rotator's period. The program runs with these values; a test may give
// its state shorter ones, before the state is shared, so that a stop need not take the real ten
// seconds. The texts that name a bound name the one in use.
struct Timings {
  // The graceful wait after TERM; also the number in the stop's failure text.
  std::chrono::milliseconds graceful_stop_timeout{10'000};
  // The follow-up wait after KILL; also the number in the force-kill line.
  std::chrono::milliseconds force_kill_followup_wait{1'500};
  // The pause between two polls of the child's exit while the stop waits.
  std::chrono::milliseconds exit_poll_interval{process_control::EXIT_POLL_INTERVAL};
  // How often the rotator looks at the backend's log.
  std::chrono::milliseconds log_rotator_period{20'000};

  friend bool operator==(const Timings&, const Timings&) = default;
};

// A request to stop that a waiting thread sees at once.
class StopSignal {
 public:
  void raise();
  [[nodiscard]] bool raised() const;
  // Waits up to `period`; true as soon as the stop is raised (or when it was raised before).
  [[nodiscard]] bool wait_for(std::chrono::milliseconds period) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_raised_changed;
  bool m_raised = false;
};

// The rotator's loop: every `period`, until `stop` is raised or the state's recorded child is no
// longer the running child `pid`, rotate `log_path` in copy-and-truncate mode.
void run_log_rotator(BackendState& state, const StopSignal& stop,
                     const std::filesystem::path& log_path, std::uint32_t pid,
                     std::chrono::milliseconds period);

// One running log rotator: a thread of its own that runs run_log_rotator for one backend child,
// owned by this value. Dropping the value is the rotator's stop: it raises the stop, which ends
// the thread's wait at once, and joins the thread (which is then at most finishing a rotation).
// The state must outlive the value; the thread takes no lock of the state but the child lock.
class LogRotator {
 public:
  // Starts the thread; throws std::system_error when the system gives no thread.
  LogRotator(BackendState& state, std::filesystem::path log_path, std::uint32_t pid,
             std::chrono::milliseconds period);
  LogRotator(const LogRotator&) = delete;
  LogRotator& operator=(const LogRotator&) = delete;
  ~LogRotator();

  // The child whose log this rotator keeps.
  [[nodiscard]] std::uint32_t pid() const noexcept { return m_pid; }

 private:
  std::uint32_t m_pid;
  StopSignal m_stop;
  // Started last, after every member it reads.
  std::thread m_thread;
};

// The nice value of the scheduling group of `pid` (on Linux the "autogroup" of its session), read
// and set through /proc/<pid>/autogroup. Unlike a process's own nice value, which an unprivileged
// process can raise but never lower again, a group's value can go back to 0. Setting answers 0 or
// the errno: EAGAIN when the kernel refuses a change within 100 ms of the last one (it takes ten
// a second from an unprivileged process), ENOENT on a kernel without such groups.
[[nodiscard]] int set_scheduling_group_nice(pid_t pid, int nice);
[[nodiscard]] std::optional<int> scheduling_group_nice(pid_t pid);

// While the web process starts and draws the startup page, the backend starting beside it (a
// Python program importing its modules) would take half of the processor it needs. The backend
// leads a session of its own (backend/child_guard), so its group yields (nice 19) from its start
// until the startup page has loaded, and then gets its ordinary share back: it still runs on every
// processor that the page leaves idle, so the dashboard is not held back the way a gate would.
// A group that cannot be lowered (no such groups, a child that shares the shell's session) is left
// alone. Safe from any thread.
class StartupPriority {
 public:
  static constexpr int YIELDING_NICE = 19;
  // A startup page that never reports its load does not keep the backend yielding longer.
  static constexpr std::chrono::milliseconds LONGEST_YIELD{1500};

  // The backend `pid` has been started: it yields unless a page has loaded already (a restart).
  void backend_started(pid_t pid, std::chrono::steady_clock::time_point now);
  // A page has loaded: nothing yields any more. The share is given back at once when the kernel
  // takes the change, else by the next settle().
  void page_loaded();
  // Gives the share back when a page has loaded or the yield has lasted LONGEST_YIELD. True when
  // nothing yields any more.
  bool settle(std::chrono::steady_clock::time_point now);
  // Gives the share back now, whatever the page (the backend is ready). True when nothing yields.
  bool end_yield();
  // end_yield() until it holds, `attempts` times at most, RATE_LIMIT_PAUSE apart (blocks).
  bool end_yield_retrying(unsigned attempts);
  static constexpr std::chrono::milliseconds RATE_LIMIT_PAUSE{110};
  // The backend is being stopped: its id is not written to again.
  void forget();
  [[nodiscard]] bool yielding() const;

 private:
  bool give_back_locked();

  mutable std::mutex m_mutex;
  bool m_page_loaded = false;
  std::optional<pid_t> m_yielding;
  std::chrono::steady_clock::time_point m_since;
};

}  // namespace backend::process_lifecycle
