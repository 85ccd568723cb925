#pragma once
// Evaluating a script in a page of the running GTK application from a scenario thread, the
// one-value hand-over from the main thread that it waits on, and the watchdog on the main loop.

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/test_support.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"

namespace shell_gui_test {

// The bound of one wait for the page (scaled where it is waited for: it only guards against a
// hang).
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// One value handed from the main thread to the scenario thread.
class Slot {
 public:
  void set(framework::Json value) {
    {
      std::lock_guard lock(m_mutex);
      m_value = std::move(value);
    }
    m_changed.notify_all();
  }
  std::optional<framework::Json> wait() {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, test_support::scaled(WAIT_LIMIT), [&] { return m_value.has_value(); })) {
      return std::nullopt;
    }
    return m_value;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<framework::Json> m_value;
};

// Evaluates `script` in the window's page and waits for its JSON result; nullopt (with a test
// failure for a script error) when there is none. Never on the main thread.
inline std::optional<framework::Json> eval_in_page(framework::gtk::GtkPlatform& platform,
                                                   const framework::AppHandle& app,
                                                   const std::string& label, const std::string& script) {
  using framework::Json;
  // Shared with the main thread's callbacks, which may still run after this wait gave up.
  auto answer = std::make_shared<Slot>();
  auto posted = app.run_on_main_thread([&platform, label, script, answer] {
    auto started =
        platform.eval_with_result(label, script, [answer](std::expected<std::string, std::string> value) {
          answer->set(value ? Json::parse(*value) : Json{{"evalError", value.error()}});
        });
    if (!started) {
      answer->set(Json{{"evalError", started.error()}});
    }
  });
  if (!posted) {
    return std::nullopt;
  }
  auto value = answer->wait();
  if (value && value->is_object() && value->contains("evalError")) {
    ADD_FAILURE() << "script failed: " << (*value)["evalError"];
    return std::nullopt;
  }
  return value;
}

// Runs the application's main loop (`run` runs it and answers its exit code, expected 0) under a
// watchdog: when the loop is still running after `limit` (scaled), the application is made to
// exit and the test fails.
inline void run_with_watchdog(const framework::AppHandle& app, std::chrono::seconds limit,
                              const std::function<int()>& run) {
  struct Watchdog {
    framework::AppHandle app;
    bool fired = false;
  } watchdog{app};
  const auto scaled_limit = test_support::scaled(limit);
  const guint timer = g_timeout_add(static_cast<guint>(scaled_limit.count()), [](gpointer data) -> gboolean {
    auto* dog = static_cast<Watchdog*>(data);
    dog->fired = true;
    dog->app.exit(0);
    return G_SOURCE_REMOVE;
  }, &watchdog);
  EXPECT_EQ(run(), 0);
  if (watchdog.fired) {
    ADD_FAILURE() << "the scenario did not finish within " << scaled_limit;
  } else {
    g_source_remove(timer);
  }
}

}  // namespace shell_gui_test
