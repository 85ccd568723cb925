/*
 * Turns waitpid status words into printable exit statuses, and carries out BackendChild's waiting,
 * killing and reaping. try_wait and wait poll or block on m_waited, which is the direct child and
 * so the guard when the backend is guarded. They cache the first collected status in m_status.
 * Once a status is cached, kill returns without signalling, and dropping the handle only closes
 * the lifeline. A move hands the ids, lifeline and status to the target and leaves the source with
 * -1 ids and no status, so dropping the source signals nothing.
 */
#include "backend/child.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

namespace backend {

namespace {

// Gives the system's message for an errno value; try_wait and wait use it as their error text.
std::string errno_text(int error) { return std::strerror(error); }

// Names only these signals for to_string; any other number gives nullptr, and to_string then
// prints the bare number.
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

}  // namespace

ChildExitStatus ChildExitStatus::from_wait_status(int status) noexcept {
  // A child killed by a signal records the signal number, so a status for SIGTERM becomes
  // {Signaled, 15}.
  if (WIFSIGNALED(status)) {
    return {Kind::Signaled, WTERMSIG(status)};
  }
  return {Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : status};
}

std::string ChildExitStatus::to_string() const {
  if (kind == Kind::Exited) {
    return "exit status: " + std::to_string(value);
  }
  // For example "signal: 15 (SIGTERM)", or just "signal: 34" when signal_name has no name for it.
  std::string text = "signal: " + std::to_string(value);
  if (const char* name = signal_name(value)) {
    text += " (";
    text += name;
    text += ")";
  }
  return text;
}

// std::exchange leaves the source with pid -1 and no status, so its reap_on_drop takes the early
// return and never touches the moved process.
BackendChild::BackendChild(BackendChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_waited(std::exchange(other.m_waited, -1)),
      m_lifeline(std::move(other.m_lifeline)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

BackendChild& BackendChild::operator=(BackendChild&& other) noexcept {
  if (this != &other) {
    // The process this handle owned is killed and reaped before it is overwritten, so no running
    // child is left without an owner.
    reap_on_drop();
    m_pid = std::exchange(other.m_pid, -1);
    m_waited = std::exchange(other.m_waited, -1);
    m_lifeline = std::move(other.m_lifeline);
    m_status = std::exchange(other.m_status, std::nullopt);
  }
  return *this;
}

BackendChild::~BackendChild() { reap_on_drop(); }

void BackendChild::reap_on_drop() noexcept {
  // There is nothing to reap without a valid id or once the status is collected; only the lifeline
  // is closed.
  if (m_pid <= 0 || m_status) {
    m_lifeline.reset();
    return;
  }
  // A handle dropped while its process may still run: end the process, and the process group it
  // leads, and collect it, so the system keeps no zombie and no backend is left without an owner.
  // A guard ends the rest of the tree once its lifeline closes, and then exits.
  ::kill(-m_pid, SIGKILL);
  ::kill(m_pid, SIGKILL);
  m_lifeline.reset();
  int status = 0;
  // Retries only on EINTR. Other errors end the loop without a report, because a noexcept
  // destructor path has no way to return them.
  while (::waitpid(m_waited, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared ids make any later reap_on_drop on this object return early.
  m_pid = -1;
  m_waited = -1;
}

std::expected<std::optional<ChildExitStatus>, std::string> BackendChild::try_wait() {
  // A cached status is answered without waitpid, because the id may already belong to another
  // process.
  if (m_status) {
    return m_status;
  }
  if (m_pid <= 0) {
    return std::unexpected(std::string("no child process"));
  }
  int status = 0;
  pid_t result = 0;
  do {
    // With WNOHANG, waitpid returns 0 while the child still runs, which becomes the empty optional
    // below.
    result = ::waitpid(m_waited, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    return std::unexpected(errno_text(errno));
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
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(m_waited, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    return std::unexpected(errno_text(errno));
  }
  m_status = ChildExitStatus::from_wait_status(status);
  return *m_status;
}

std::expected<void, std::string> BackendChild::kill() {
  // A collected status means the id may have been reused, so nothing is signalled, and the call
  // still counts as success.
  if (m_status) {
    return {};
  }
  if (m_pid <= 0) {
    return std::unexpected(std::string("no child process"));
  }
  // Only m_pid is signalled, not its group; for a guarded backend the guard's own exit is later
  // seen through try_wait or wait.
  if (::kill(m_pid, SIGKILL) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace backend
