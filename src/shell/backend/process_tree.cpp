#include "backend/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

std::size_t end_group_and_session(pid_t leader) {
  if (leader <= 1 || leader == ::getpgid(0) || leader == ::getsid(0)) {
    return 0;
  }
  const pid_t self = ::getpid();
  std::set<pid_t> signalled;
  for (int round = 0; round < END_ROUNDS; ++round) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
      break;
    }
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      pid_t pid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() ||
          pid == self) {
        continue;
      }
      const auto stat = read_stat(pid);
      if (stat && stat->live && (stat->group == leader || stat->session == leader)) {
        members.push_back(pid);
      }
    }
    ::closedir(proc);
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
