#pragma once
// What /proc says about processes, for the supervisor's decisions about a backend's tree: a
// process's parent, process group, session and whether it still runs, and the end of a whole
// process group and session. The backend guard (child_guard_main.cpp) is built with this file too:
// it needs nothing but the C++ library, the system and support/fd.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace backend::process_tree {

// The fields of /proc/<pid>/stat the supervisor uses.
struct ProcessStat {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Neither a zombie nor a dead entry.
  bool live = false;
};

// A process descriptor of `pid` (close-on-exec), or -1 with errno set. A descriptor refers to the
// one process it was opened for, even once another process has taken its id.
[[nodiscard]] int open_pidfd(pid_t pid) noexcept;
// Sends `signal` through a process descriptor: 0, or -1 with errno set (ESRCH once it has ended).
int send_signal(int pidfd, int signal) noexcept;

// nullopt when the process is gone (or its stat cannot be read).
[[nodiscard]] std::optional<ProcessStat> read_stat(pid_t pid);

// A process that /proc lists, with what its stat said.
struct ProcessEntry {
  pid_t pid = 0;
  ProcessStat stat;
};

// Every process that /proc lists (one that ends while the list is made may be left out); nullopt
// when /proc cannot be read.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> list_processes();

// Whether a process of `group` still runs (zombies do not count): false as soon as the system
// knows no member of the group at all; nullopt when it has members but /proc cannot be read to
// tell whether one still runs.
[[nodiscard]] std::optional<bool> group_runs(pid_t group);

// Kills (SIGKILL) every process whose process group or session is `leader`'s id, again and again
// until none runs any more (a process may fork while it is being killed), for at most about a
// second. A leader that shares this process's group or session is refused: that would end this
// process itself. Answers the number of distinct processes it signalled.
std::size_t end_group_and_session(pid_t leader);

}  // namespace backend::process_tree
