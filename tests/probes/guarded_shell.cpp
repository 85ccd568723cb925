// Plays the shell for the tests of the backend guard: starts its arguments under the guard the
// way the shell starts the backend (output and error to the file GUARDED_SHELL_LOG names), prints
// the backend's id, and waits until it is killed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/process_control.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: guarded_shell <program> [argument...]\n", stderr);
    return 2;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  const char* log = std::getenv("GUARDED_SHELL_LOG");
  const int log_fd = log != nullptr ? ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  auto child = process_control::spawn_guarded(process_control::SpawnRequest{
      .program = argv[1],
      .args = std::vector<std::string>(argv + 2, argv + argc),
      .cwd = {},
      .environment = std::move(environment),
      .stdout_fd = log_fd >= 0 ? std::optional<int>(log_fd) : std::nullopt,
      .stderr_fd = log_fd >= 0 ? std::optional<int>(log_fd) : std::nullopt,
  });
  if (!child) {
    std::fprintf(stderr, "guarded_shell: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
