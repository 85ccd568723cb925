#pragma once
// Fixtures of the backend tests: a small scripted socket server, the demo backend process, the
// application with a backend state around a custom launch command, with the common helpers
// (temporary folders, scoped environment variables, free loopback ports, waiting, the desktop log
// reader) brought into this namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/app_types.hpp"
#include "common/loopback_server.hpp"
#include "common/test_support.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"

namespace backend_test {

using namespace std::chrono_literals;

using test_support::DesktopLogCapture;
using test_support::free_port;
using test_support::port_open;
using test_support::ScopedEnv;
using test_support::source_root;
using test_support::TempDir;
using test_support::wait_until;


// `text` in single quotes, for a launch command line.
inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Leaves `mutex` poisoned: a task fails while holding it.
template <class T>
void poison(support::PoisonableMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("a task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

// One connection of a ScriptedServer, handed to its script.
class Connection {
 public:
  explicit Connection(int fd) : m_fd(fd) {}
  // Reads until the request's header end (and a body of its Content-Length), or 5 s (scaled).
  std::string read_request() {
    std::string data;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(5s);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < header_end) {
          length = std::stoul(data.substr(at + 16));
        }
        if (data.size() >= header_end + 4 + length) {
          return data;
        }
      }
      pollfd entry{m_fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Keeps the connection open until the peer closes it or `limit` (scaled) passes; true when it
  // closed.
  bool hold_until_peer_closes(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{m_fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return true;
        }
      }
    }
    return false;
  }
  [[nodiscard]] int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A loopback TCP server whose thread runs `script` for each accepted connection, one at a time,
// and closes the connection afterwards. The thread is joined on destruction.
class ScriptedServer {
 public:
  using Script = std::function<void(Connection&)>;

  explicit ScriptedServer(Script script, int family = AF_INET)
      : m_script(std::move(script)),
        m_server(
            [this](int fd) {
              Connection connection(fd);
              m_script(connection);
            },
            family) {}

  [[nodiscard]] std::uint16_t port() const { return m_server.port(); }
  [[nodiscard]] std::string base_url() const { return m_server.url("/"); }
  // The requests read by scripts that called record().
  void record(std::string request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
  }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  [[nodiscard]] int accepted() const { return m_server.accepted(); }

 private:
  Script m_script;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  // Last: its thread, which runs the script, ends before the members above go.
  test_support::LoopbackServer m_server;
};

// The demo backend run directly by a test (an external backend, not a desktop child). Killed and
// reaped on destruction. The constructor waits until it accepts connections on its port (its
// readiness); a test asserts `listening()` before it relies on it, so that a backend that ended
// at once or did not listen in time fails the test there, saying so.
class FakeBackendProcess {
 public:
  FakeBackendProcess(std::uint16_t port, std::vector<std::string> args,
                     std::vector<std::pair<std::string, std::string>> env = {})
      : m_port(port) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setenv("DASHBOARD_HOST", "127.0.0.1", 1);
      ::setenv("DASHBOARD_PORT", std::to_string(port).c_str(), 1);
      for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<std::string> argv = {"python3", test_support::demo_backend_script().string()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& arg : argv) {
        raw.push_back(arg.data());
      }
      raw.push_back(nullptr);
      ::execvp("python3", raw.data());
      ::_exit(127);
    }
    wait_listening();
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;
  ~FakeBackendProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  // Whether the backend listened on its port once started; when not, why.
  [[nodiscard]] testing::AssertionResult listening() const {
    if (m_failure.empty()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << m_failure;
  }

 private:
  void wait_listening() {
    if (m_pid < 0) {
      m_failure = "the demo backend could not be started";
      return;
    }
    int status = 0;
    bool ended = false;
    const bool done = wait_until([&] {
      if (port_open(m_port)) {
        return true;
      }
      ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
      return ended;
    }, 10s);
    if (ended) {
      m_pid = -1;
      m_failure = "the demo backend ended before it listened on port " + std::to_string(m_port) + " (wait status " +
                  std::to_string(status) + ")";
    } else if (!done) {
      m_failure = "the demo backend did not listen on port " + std::to_string(m_port) + " within " +
                  std::to_string(test_support::scaled(10s).count()) + " ms";
    }
  }

  std::uint16_t m_port;
  pid_t m_pid = -1;
  std::string m_failure;
};

inline std::string base_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// The application on the headless platform with a shared backend state for a backend on a free
// loopback port, its data and working folders in a scratch folder, the readiness wait quick, and
// the custom launch command the demo backend (use_command).
class BackendAppTest : public ::testing::Test {
 protected:
  // `secret_seed`: the first bytes of the desktop session secret.
  explicit BackendAppTest(std::initializer_list<unsigned char> secret_seed) {
    std::copy(secret_seed.begin(), secret_seed.end(), m_secret);
  }

  void SetUp() override {
    framework::Context context;
    context.config.product_name = "Velmora";
    context.config.identifier = "app.velmora.desktop.test";
    context.config.version = "4.29.3";
    context.package = framework::PackageInfo{"Velmora", "4.29.3", "Velmora", "test"};
    m_state = std::make_shared<BackendState>(base_url(m_port),
                                             desktop_auth::DesktopSessionSecret::from_bytes(m_secret));
    framework::Builder builder;
    builder.executable_path(executable_path());
    builder.manage_shared(m_state);
    auto built = builder.build(std::move(context), m_platform);
    ASSERT_TRUE(built.has_value()) << built.error();
    m_app.emplace(std::move(*built));
  }
  // The installation the application runs from; its "resources" folder holds no bundle.
  virtual std::filesystem::path executable_path() {
    return m_dir.path() / "install" / "bin" / "velmora-desktop";
  }

  // The custom launch command: the demo backend with these switches.
  void use_command(const std::vector<std::string>& args) {
    std::string command = "python3 " + quoted(test_support::demo_backend_script().string());
    for (const auto& arg : args) {
      command += ' ';
      command += quoted(arg);
    }
    m_command.emplace("VELMORA_BACKEND_CMD", command);
  }

  unsigned char m_secret[32] = {};
  DesktopLogCapture m_log;
  TempDir m_dir;
  std::uint16_t m_port = free_port();
  ScopedEnv m_root{"VELMORA_ROOT", (m_dir.path() / "root").string()};
  ScopedEnv m_cwd{"VELMORA_BACKEND_CWD", (m_dir.path() / "cwd").string()};
  ScopedEnv m_host{"DASHBOARD_HOST", "127.0.0.1"};
  ScopedEnv m_dashboard_port{"DASHBOARD_PORT", std::to_string(m_port)};
  ScopedEnv m_poll{"VELMORA_BACKEND_READY_POLL_INTERVAL_MS", "50"};
  ScopedEnv m_probe{"VELMORA_BACKEND_READY_PROBE_TIMEOUT_MS", "500"};
  ScopedEnv m_idle{"VELMORA_BACKEND_STARTUP_IDLE_TIMEOUT_MS", std::nullopt};
  // The shell's bound on a start, which only guards against a hang here (a test about the bound
  // sets its own).
  ScopedEnv m_timeout{"VELMORA_BACKEND_TIMEOUT_MS", std::to_string(test_support::scaled(30s).count())};
  ScopedEnv m_auto_start{"VELMORA_BACKEND_AUTO_START", std::nullopt};
  ScopedEnv m_path{"VELMORA_BACKEND_READY_HTTP_PATH", std::nullopt};
  std::optional<ScopedEnv> m_command;
  framework::headless::HeadlessPlatform m_platform;
  std::shared_ptr<BackendState> m_state;
  std::optional<framework::App> m_app;
};

}  // namespace backend_test
