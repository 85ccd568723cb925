#pragma once
// The whole shell assembled by app_runtime on the headless platform, its event loop on a thread of
// its own, in a scratch home.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "backend/app_types.hpp"
#include "framework/headless/headless_platform.hpp"
#include "shell_test_support.hpp"
#include "startup/app_runtime.hpp"
#include "state/desktop_settings.hpp"

namespace shell_test {

// How the backend behaves for the start-up task.
enum class TestBackend {
  // Nothing answers on port 1 and nothing is started: the start-up task fails at once with its
  // auto-start message, whatever runs on this machine.
  FailsAtOnce,
  // A child that never answers: the start-up task keeps waiting, and a quit has a real child to
  // stop.
  NeverReady,
};

class ShellApp {
 public:
  explicit ShellApp(TestBackend backend = TestBackend::FailsAtOnce)
      : m_backend(backend),
        m_backend_url("VELMORA_BACKEND_URL", "http://127.0.0.1:1/"),
        m_auto_start("VELMORA_BACKEND_AUTO_START",
                     backend == TestBackend::FailsAtOnce ? std::optional<std::string>("0")
                                                         : std::nullopt),
        m_backend_cmd("VELMORA_BACKEND_CMD", backend == TestBackend::NeverReady
                                                 ? std::optional<std::string>("sleep 120")
                                                 : std::nullopt),
        m_backend_cwd("VELMORA_BACKEND_CWD", env.dir().path().string()),
        m_timeout("VELMORA_BACKEND_TIMEOUT_MS", "600000") {}
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  ~ShellApp() {
    if (m_loop.joinable()) {
      if (!exited_within(std::chrono::milliseconds(0))) {
        // Let the orderly quit end the loop, as a user's quit would.
        m_handle->exit(0);
        if (!exited_within(test_support::scaled(std::chrono::seconds(20)))) {
          ADD_FAILURE() << "the shell did not exit within " << test_support::scaled(std::chrono::seconds(20));
          platform.quit();
        }
      }
      m_loop.join();
      // Before the environment goes back: the application's jobs may still read it.
      app_runtime::end_background_work(*m_handle);
    }
  }

  // Builds the shell and runs its event loop until the setup hook has run.
  void start() {
    m_app.emplace(app_runtime::build_application(platform));
    m_handle.emplace(m_app->handle());
    m_loop = std::thread([this] { m_exit.set(m_app->run(app_runtime::handle_run_event)); });
    ASSERT_TRUE(platform.wait_until_running()) << "the platform's main loop did not start running";
    ASSERT_TRUE(platform.drain());
    // The start-up task ends by showing its error in the main window (when there is one); wait
    // for it so that its lines do not mix with a test's own.
    if (m_backend == TestBackend::NeverReady) {
      // The quit tests are about stopping a running backend child: wait until there is one.
      ASSERT_TRUE(wait_until([this] { return backend().child.lock()->has_value(); }))
          << "the backend child was not started";
    }
    // The start-up task also decides the startup page's mode beside the backend's start, and
    // resolving the launch plan for it writes runtime lines of its own: wait until the mode is
    // cached, so that those lines are written before a test counts the lines of its own steps.
    ASSERT_TRUE(wait_until([this] {
      auto cache = backend().startup_mode_cache.lock();
      return cache.poisoned() || cache->has_value();
    })) << "the start-up task did not decide the startup mode";
    if (m_backend == TestBackend::FailsAtOnce && platform.window("main")) {
      ASSERT_TRUE(wait_until([this] {
        const auto window = platform.window("main");
        return !window || std::ranges::any_of(window->scripts, [](const std::string& script) {
          return script.find("__velmoraPendingStartupError") != std::string::npos;
        });
      })) << "the start-up task did not finish";
      ASSERT_TRUE(platform.drain());
    }
  }

  [[nodiscard]] const framework::AppHandle& handle() const { return *m_handle; }
  [[nodiscard]] BackendState& backend() const { return m_handle->state<BackendState>(); }
  [[nodiscard]] desktop_settings::DesktopSettings settings() const {
    return m_handle->state<desktop_settings::DesktopSettingsCache>().get();
  }

  // Closes the main window for good while the application keeps running: a quit is begun first,
  // which holds the last-window exit back.
  void close_main_window_during_quit() {
    backend().mark_quitting();
    ASSERT_TRUE(backend().try_begin_exit_cleanup());
    ASSERT_TRUE(platform.user_close("main"));
    ASSERT_FALSE(platform.window("main").has_value());
  }

  // Runs `job` on the event loop and waits for it.
  void on_loop(const std::function<void()>& job) { ASSERT_TRUE(platform.run_on_loop(job)); }

  // Whether the loop has ended, waiting for it at most `deadline` as it is (also for a check that
  // it has not ended).
  [[nodiscard]] bool exited_within(std::chrono::milliseconds deadline) { return m_exit.within(deadline); }
  // The exit code once the loop has ended; nullopt when it did not end within the deadline, which
  // only guards against a hang (scaled).
  [[nodiscard]] std::optional<int> exit_code(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return m_exit.code(test_support::scaled(deadline));
  }

  [[nodiscard]] std::vector<std::string> log() const { return env.log(); }
  // The lines of one category, messages only.
  [[nodiscard]] std::vector<std::string> log(std::string_view category) const { return env.log(category); }

  [[nodiscard]] std::string menu_text(const std::string& id) const {
    const auto item = platform.menu_item(id);
    return item ? item->options.text : "<missing " + id + ">";
  }
  [[nodiscard]] std::optional<bool> menu_checked(const std::string& id) const {
    const auto item = platform.menu_item(id);
    return item ? std::optional<bool>(item->options.checked) : std::nullopt;
  }
  [[nodiscard]] bool main_visible() const {
    const auto window = platform.window("main");
    return window && window->visible;
  }

  // Declared first so that the environment outlives everything the application does.
  ShellEnvironment env;

 private:
  TestBackend m_backend;
  ScopedEnv m_backend_url;
  ScopedEnv m_auto_start;
  ScopedEnv m_backend_cmd;
  ScopedEnv m_backend_cwd;
  ScopedEnv m_timeout;

 public:
  framework::headless::HeadlessPlatform platform;

 private:
  std::optional<framework::App> m_app;
  std::optional<framework::AppHandle> m_handle;
  std::thread m_loop;
  LoopExit m_exit;
};

}  // namespace shell_test
