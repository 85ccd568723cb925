#pragma once
// Stopping the recorded backend child (TERM, then KILL), the rotator that keeps its
// "backend.log" bounded while it runs, and the backend's share of the processor while the startup
// page loads. The BackendState methods live in process_lifecycle.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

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
