// The start-up task end to end on the headless platform, with the demo backend as a real child.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "startup/startup_task.hpp"
#include "startup/ui_dispatch.hpp"
#include "startup_harness.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::ScopedEnv;
using shell_test::StartupApp;

fs::path demo_backend() { return test_support::demo_backend_script(); }

// A loopback port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The environment of one start: a backend URL on a free port, the child told to listen there,
// the data root in the scratch folder, and `command` as the custom backend command (none: the
// packaged bundle, which the scratch installation does not have).
class StartupTaskTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::is_regular_file(demo_backend())) << demo_backend(); }

  std::string command(const std::string& extra = "") {
    return "python3 " + demo_backend().string() + " --heartbeat-interval-ms 50 " + extra;
  }

  void start(std::optional<std::string> backend_command) {
    m_cmd.emplace("VELMORA_BACKEND_CMD", std::move(backend_command));
    m_app.emplace(url);
    m_root.emplace("VELMORA_ROOT", (m_app->env.dir() / "root").string());
    m_app->start();
    m_app->on_loop([&] { startup_task::spawn_startup_task(m_app->handle()); });
  }

  void TearDown() override {
    if (m_app) {
      (void)m_app->backend().stop_backend();
    }
  }

  // Waits until the main window has evaluated a script holding `needle`; answers that script.
  std::string wait_for_script(const std::string& needle) {
    std::string found;
    EXPECT_TRUE(shell_test::wait_until(
        [&] {
          for (const auto& script : m_app->main_window().scripts) {
            if (script.find(needle) != std::string::npos) {
              found = script;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30)))
        << "no script with " << needle;
    return found;
  }

  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ScopedEnv m_port{"DASHBOARD_PORT", std::to_string(port)};
  ScopedEnv m_host{"DASHBOARD_HOST", "127.0.0.1"};
  ScopedEnv m_webui{"VELMORA_WEBUI_DIR", std::nullopt};
  // The shell's bound on the backend's start only guards against a hang here: scaled.
  ScopedEnv m_timeout{"VELMORA_BACKEND_TIMEOUT_MS", std::to_string(test_support::scaled(std::chrono::seconds(20)).count())};
  std::optional<ScopedEnv> m_cmd;
  std::optional<StartupApp> m_app;
  std::optional<ScopedEnv> m_root;
};

TEST_F(StartupTaskTest, CustomBackendWithoutIdentityNavigatesToTheUrlAsHeld) {
  start(command());
  EXPECT_EQ(wait_for_script("window.location.replace("),
            "window.location.replace(\"" + url + "\");");
  EXPECT_NE(m_app->main_window().title, "Velmora - 启动失败 / Startup failed");
}

TEST_F(StartupTaskTest, ReadinessFailureIsShownAsStartupError) {
  testing::internal::CaptureStderr();
  start(command("--exit-before-ready 3"));
  const std::string script = wait_for_script("__velmoraPendingStartupError");
  const std::string err = testing::internal::GetCapturedStderr();
  // The script is evaluated in the middle of the job that shows the error; the window is read
  // once that whole job has run.
  ASSERT_TRUE(m_app->platform.drain()) << "the loop did not run the startup error's job in time";
  EXPECT_NE(script.find("window.__velmoraStartupRepairAvailable = false;"), std::string::npos) << script;
  const auto window = m_app->main_window();
  EXPECT_EQ(window.title, "Velmora - 启动失败 / Startup failed");
  EXPECT_TRUE(window.visible);
  // The same message in the log, on standard error and in the page.
  std::string message;
  for (const auto& line : m_app->startup_log()) {
    if (line.starts_with("startup error: ")) {
      message = line.substr(15);
    }
  }
  ASSERT_FALSE(message.empty());
  EXPECT_NE(err.find("Velmora startup failed: " + message + "\n"), std::string::npos) << err;
  EXPECT_NE(script.find(ui_dispatch::json_string_literal(message)), std::string::npos);
  EXPECT_TRUE(m_app->exit_requests().empty()) << "the process stays up";
}

TEST_F(StartupTaskTest, MissingPackagedBundleOffersTheRepair) {
  testing::internal::CaptureStderr();
  start(std::nullopt);
  const std::string script = wait_for_script("__velmoraPendingStartupError");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(script.find("const message = \"Packaged resources are unavailable for Velmora Desktop "),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("window.__velmoraStartupRepairAvailable = true;"), std::string::npos);
  EXPECT_NE(err.find("Velmora startup failed: Packaged resources are unavailable for Velmora Desktop "),
            std::string::npos);
}

}  // namespace
