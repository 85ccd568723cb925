#include "backend/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/fd.hpp"

namespace backend::process_tree {

namespace {

// Rounds of the end of a group and session: each kills what the scan found and looks again.
constexpr int END_ROUNDS = 100;
constexpr std::chrono::milliseconds END_ROUND_PAUSE{10};

// Reads the next blank-separated decimal field of `rest` into `value`.
bool next_number(std::string_view& rest, pid_t& value) {
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (parsed.ec != std::errc()) {
    return false;
  }
  rest.remove_prefix(static_cast<std::size_t>(parsed.ptr - rest.data()));
  return true;
}

}  // namespace

// The C library's declarations of these two calls are not usable from C++ here (Debian 12's
// header lacks the C linkage), so they are made as system calls.
int open_pidfd(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int send_signal(int pidfd, int signal) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const support::fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::nullopt;
  }
  std::array<char, 1024> buffer{};
  const auto n = ::read(file.get(), buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return std::nullopt;
  }
  // "pid (comm) state ppid pgrp session ...": the command may hold blanks and parentheses.
  const std::string_view line(buffer.data(), static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 3 >= line.size()) {
    return std::nullopt;
  }
  const char state = line[close + 2];
  std::string_view rest = line.substr(close + 3);
  ProcessStat stat;
  if (!next_number(rest, stat.parent) || !next_number(rest, stat.group) ||
      !next_number(rest, stat.session)) {
    return std::nullopt;
  }
  stat.live = state != 'Z' && state != 'X' && state != 'x';
  return stat;
}

std::optional<std::vector<ProcessEntry>> list_processes() {
  std::error_code error;
  std::filesystem::directory_iterator proc("/proc", error);
  if (error) {
    return std::nullopt;
  }
  std::vector<ProcessEntry> processes;
  for (const std::filesystem::directory_iterator end; proc != end; proc.increment(error)) {
    if (error) {
      break;  // what was read so far stands; a process that ended meanwhile is simply left out
    }
    const std::string name = proc->path().filename().native();
    pid_t pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) {
      continue;
    }
    if (auto stat = read_stat(pid)) {
      processes.push_back(ProcessEntry{pid, *stat});
    }
  }
  return processes;
}

std::optional<bool> group_runs(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) {
    return false;
  }
  // Signals reach zombies too: only a member that still runs counts. The group's members that
  // were orphaned belong to init (or to a subreaper), which may never reap them.
  const auto processes = list_processes();
  if (!processes) {
    return std::nullopt;
  }
  return std::ranges::any_of(*processes, [group](const ProcessEntry& entry) {
    return entry.stat.group == group && entry.stat.live;
  });
}

std::size_t end_group_and_session(pid_t leader) {
  if (leader <= 1 || leader == ::getpgid(0) || leader == ::getsid(0)) {
    return 0;
  }
  const pid_t self = ::getpid();
  std::set<pid_t> signalled;
  for (int round = 0; round < END_ROUNDS; ++round) {
    const auto processes = list_processes();
    if (!processes) {
      break;
    }
    std::vector<pid_t> members;
    for (const auto& [pid, stat] : *processes) {
      if (pid != self && stat.live && (stat.group == leader || stat.session == leader)) {
        members.push_back(pid);
      }
    }
    if (members.empty()) {
      break;
    }
    ::kill(-leader, SIGKILL);
    for (const pid_t pid : members) {
      ::kill(pid, SIGKILL);
      signalled.insert(pid);
    }
    std::this_thread::sleep_for(END_ROUND_PAUSE);
  }
  return signalled.size();
}

}  // namespace backend::process_tree
