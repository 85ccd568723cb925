#pragma once
// A headless application with the pieces the start-up path needs (the backend state for a given
// backend URL and the window "main" on the startup page), its event loop on a thread of its own.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/app_types.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"
#include "shell_test_support.hpp"

namespace shell_test {

inline framework::Context startup_context(bool with_main_window = true) {
  framework::Context context;
  context.config.product_name = "Velmora";
  context.config.identifier = "org.velmora.desktop.test";
  context.config.version = "4.29.3";
  context.package = framework::PackageInfo{"Velmora", "4.29.3", "Velmora", "test"};
  framework::WindowConfig window;
  window.label = with_main_window ? "main" : "other";
  window.title = "Velmora";
  window.visible = false;
  context.config.windows.push_back(window);
  return context;
}

class StartupApp {
 public:
  // `backend_url` becomes VELMORA_BACKEND_URL while the backend state is built.
  explicit StartupApp(std::string backend_url = "http://127.0.0.1:6185/", bool with_main_window = true,
                      framework::Builder builder = framework::Builder()) {
    ScopedEnv url("VELMORA_BACKEND_URL", backend_url);
    builder.emplace_state<BackendState>();
    builder.executable_path(env.dir() / "bin" / "velmora-desktop");
    auto built = builder.build(startup_context(with_main_window), platform);
    if (!built) {
      ADD_FAILURE() << "build failed: " << built.error();
      return;
    }
    m_app.emplace(std::move(*built));
    m_handle.emplace(m_app->handle());
  }
  StartupApp(const StartupApp&) = delete;
  StartupApp& operator=(const StartupApp&) = delete;
  ~StartupApp() {
    if (m_loop.joinable()) {
      if (!exited_within(std::chrono::milliseconds(0))) {
        (void)platform.run_on_loop([this] { platform.quit(); });
      }
      m_loop.join();
    }
  }

  // Runs the loop until the windows exist and their first page has loaded. Exit requests are
  // recorded and let through.
  void start() {
    ASSERT_TRUE(m_app.has_value());
    m_loop = std::thread([this] {
      m_exit.set(m_app->run([this](const framework::AppHandle&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested) {
          std::lock_guard lock(m_mutex);
          m_exit_requests.push_back(event.code);
        }
      }));
    });
    ASSERT_TRUE(platform.wait_until_running()) << "the platform's main loop did not start running";
    ASSERT_TRUE(platform.drain());
  }

  [[nodiscard]] const framework::AppHandle& handle() const { return *m_handle; }
  [[nodiscard]] BackendState& backend() const { return m_handle->state<BackendState>(); }
  void on_loop(const std::function<void()>& job) { ASSERT_TRUE(platform.run_on_loop(job)); }

  [[nodiscard]] bool exited_within(std::chrono::milliseconds deadline) { return m_exit.within(deadline); }
  // The exit code; nullopt when the loop did not end within 20 s (scaled).
  [[nodiscard]] std::optional<int> exit_code() { return m_exit.code(test_support::scaled(std::chrono::seconds(20))); }
  [[nodiscard]] std::vector<std::optional<int>> exit_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exit_requests;
  }
  [[nodiscard]] framework::headless::WindowState main_window() const {
    auto window = platform.window("main");
    EXPECT_TRUE(window.has_value());
    return window.value_or(framework::headless::WindowState{});
  }
  // The messages of the desktop log's startup lines.
  [[nodiscard]] std::vector<std::string> startup_log() const { return env.log("startup"); }

  // Declared first so that the environment outlives everything the application does.
  ShellEnvironment env;
  framework::headless::HeadlessPlatform platform;

 private:
  std::optional<framework::App> m_app;
  std::optional<framework::AppHandle> m_handle;
  std::thread m_loop;
  LoopExit m_exit;
  mutable std::mutex m_mutex;
  std::vector<std::optional<int>> m_exit_requests;
};

}  // namespace shell_test
