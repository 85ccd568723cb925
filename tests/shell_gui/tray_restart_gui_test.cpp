// The restart item of the real GTK status-bar menu, chosen over D-Bus like a panel would: the
// whole shell on GTK starts the demo backend, shows its dashboard, and the dashboard page listens
// for the restart event through the framework's event API. Choosing the item sends the page token
// 1, the backend restarts itself, the page is reloaded; the quit item then ends the shell with 0
// and no backend left.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gio/gio.h>

#include "backend/app_types.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "gtk/fake_watcher.hpp"
#include "page_eval.hpp"
#include "shell/shell_test_support.hpp"
#include "startup/app_runtime.hpp"

namespace {

using framework::Json;
using gtk_test::FakeWatcher;
using shell_test::ScopedEnv;
using shell_test::wait_until;
using namespace std::chrono_literals;

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// The menu as this process's indicator exports it: its bus peer and menu object path.
struct ExportedMenu {
  std::string peer;
  std::string path;
};

std::optional<ExportedMenu> find_own_menu(FakeWatcher& watcher) {
  GDBusConnection* own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (own_bus == nullptr) {
    ADD_FAILURE() << "no session bus";
    return std::nullopt;
  }
  const std::string own_name = g_dbus_connection_get_unique_name(own_bus);
  g_object_unref(own_bus);
  // The watcher's bus is this process's own; take the registration of this connection anyway.
  std::optional<FakeWatcher::Item> ours;
  if (!wait_until([&] {
        for (const auto& item : watcher.registered()) {
          if (item.sender == own_name) {
            ours = item;
          }
        }
        return ours.has_value();
      }, 20s)) {
    ADD_FAILURE() << "the indicator did not register within " << test_support::scaled(20s);
    return std::nullopt;
  }
  const std::string item_path = ours->service.starts_with("/") ? ours->service : "/StatusNotifierItem";
  GVariant* reply = watcher.call_sync(ours->sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (reply == nullptr) {
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  ExportedMenu menu{ours->sender, g_variant_get_string(value, nullptr)};
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!gtk_test::wait_for_menu(watcher, menu.peer, menu.path, true)) {
    return std::nullopt;
  }
  return menu;
}

// Activates the entry with this label, as a panel does when the user clicks it.
bool click(FakeWatcher& watcher, const ExportedMenu& menu, const std::string& label) {
  for (const auto& entry : gtk_test::read_layout(watcher, menu.peer, menu.path, true)) {
    if (entry.label == label) {
      GVariant* done = watcher.call_sync(menu.peer, menu.path, "com.canonical.dbusmenu", "Event",
                                         g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u),
                                         "()");
      if (done != nullptr) {
        g_variant_unref(done);
      }
      return done != nullptr;
    }
  }
  ADD_FAILURE() << "no menu entry labelled " << label;
  return false;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(TrayRestartGui, RestartFromTheDBusMenuReachesThePageAndReloadsIt) {
  shell_test::ShellEnvironment env;
  const std::uint16_t port = test_support::free_port();
  const auto webui = test_support::demo_webui_dir();
  const auto script = test_support::demo_backend_script();
  ScopedEnv url("VELMORA_BACKEND_URL", base_url(port));
  ScopedEnv host("DASHBOARD_HOST", "127.0.0.1");
  ScopedEnv dashboard_port("DASHBOARD_PORT", std::to_string(port));
  // Down for half a second while it restarts: the page sees the event before the reload.
  ScopedEnv command("VELMORA_BACKEND_CMD", "python3 '" + script.string() + "' --webui-dir '" +
                                               webui.string() + "' --restart-down-ms 500");
  ScopedEnv cwd("VELMORA_BACKEND_CWD", env.dir().path().string());
  // The shell's own bound on the backend's start, which only guards against a hang: scaled.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", std::to_string(test_support::scaled(30s).count()));
  ScopedEnv cache("XDG_CACHE_HOME", (env.dir().path() / "cache").string());
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

  FakeWatcher watcher;
  ASSERT_TRUE(gtk_test::pump_until([&] { return watcher.owned || watcher.lost; })) << "the fake status-bar host neither got nor lost its bus name";
  ASSERT_TRUE(watcher.owned);

  framework::gtk::GtkPlatform platform;
  framework::App app = app_runtime::build_application(platform);
  const framework::AppHandle handle = app.handle();
  std::atomic<pid_t> backend_pid{-1};

  std::thread scenario([&] {
    const auto eval = [&](const std::string& text) {
      return shell_gui_test::eval_in_page(platform, handle, "main", text);
    };
    const auto page_is = [&](const std::string& expression) {
      return wait_until([&] { return eval("(" + expression + ") === true") == Json(true); }, 30s);
    };
    const auto restart_log = [&] { return env.log("restart"); };
    const auto quit = [&] { handle.exit(0); };

    // The start-up task brings the backend up and the dashboard loads; the page bridge's first
    // desktop login then reloads it once, and the page listens in the reloaded document.
    if (!page_is("location.href === " + Json(base_url(port)).dump() + " && document.readyState === 'complete' && "
                 "!!window.velmoraDesktop && performance.getEntriesByType('navigation')[0].type === 'reload'")) {
      ADD_FAILURE() << "the dashboard never loaded";
      return quit();
    }
    {
      auto child = handle.state<BackendState>().child.lock();
      if (child->has_value()) {
        backend_pid = (*child)->pid();
      }
    }
    EXPECT_GT(backend_pid.load(), 0);
    const auto start_before = BackendState::fetch_backend_start_time(base_url(port));

    // The page listens on its own, through the framework's event API.
    EXPECT_EQ(eval("window.__trayTokens = []; window.__APP_IPC__.event.listen("
                   "'velmora://tray-restart-backend', (e) => window.__trayTokens.push(e.payload))"
                   ".then(() => { window.__listening = true; }); true"),
              Json(true));
    if (!page_is("window.__listening")) {
      ADD_FAILURE() << "the page could not listen";
      return quit();
    }

    const auto menu = find_own_menu(watcher);
    if (!menu) {
      return quit();
    }
    // The menu texts are Chinese by default.
    if (!click(watcher, *menu, "重启后端")) {
      return quit();
    }
    // The first restart event of the process carries 1, and it arrives before the reload.
    EXPECT_TRUE(page_is("JSON.stringify(window.__trayTokens) === '[1]'"))
        << eval("JSON.stringify(window.__trayTokens)").value_or(Json()).dump();
    EXPECT_TRUE(wait_until([&] {
      const auto lines = restart_log();
      return std::ranges::find(lines, "backend restarted from tray menu") != lines.end();
    }, 30s)) << testing::PrintToString(env.log());
    // The reload: a new document, without the old one's globals, at the same address.
    EXPECT_TRUE(page_is("window.__trayTokens === undefined && location.href === " + Json(base_url(port)).dump() +
                        " && document.readyState === 'complete'"));
    const auto lines = restart_log();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(4, lines.size())),
              (std::vector<std::string>{"tray requested backend restart", "backend restart requested",
                                        "graceful restart completed via backend api",
                                        "backend restarted from tray menu"}));
    EXPECT_NE(BackendState::fetch_backend_start_time(base_url(port)), start_before);

    // The quit item ends the shell.
    if (!click(watcher, *menu, "退出")) {
      return quit();
    }
  });

  // Below the test's limit in ctest (120 s, scaled alike), so that the watchdog's failure shows.
  shell_gui_test::run_with_watchdog(handle, std::chrono::seconds(110),
                                    [&] { return app.run(app_runtime::handle_run_event); });
  scenario.join();
  // No backend left: the child the shell started (and that restarted itself) is gone and reaped.
  ASSERT_GT(backend_pid.load(), 0);
  EXPECT_TRUE(process_gone(backend_pid.load()));
  EXPECT_FALSE(test_support::port_open(port));
  const auto shutdown = env.log("shutdown");
  EXPECT_NE(std::ranges::find(shutdown, "backend stop finished, exiting desktop process"), shutdown.end());
}

}  // namespace
