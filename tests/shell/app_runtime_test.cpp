/*
 * Runs the assembled shell through `ShellApp` on the headless platform and checks what the user
 * sees. This covers the first log lines, the tray menu and its texts for each locale, and how the
 * main window reacts to close, focus loss, reopen and a second instance. It also covers page-load
 * logging, failures while building the tray, the startup mode decided while the backend starts,
 * and the configured main window. Settings are written to the state file before `start()` so that
 * start-up reads them. Work on the window is done through `on_loop` on the shell's main loop, and
 * `drain()` is awaited before queued reactions are checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "lifecycle/events.hpp"
#include "shell_app_fixture.hpp"
#include "tray/labels.hpp"
#include "window/startup_loading.hpp"

namespace {

using shell_test::ShellApp;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsSupersetOf;
using testing::Not;

// Replaces the whole state file with the given JSON. Callers write it before `start()`, so that
// start-up reads it.
void write_settings(const ShellApp& shell, std::string_view json) {
  shell_test::write_file(shell.env.state_path(), json);
}

// No settings file exists, so silent launch is off and the menu offers to hide the window. The
// texts are Chinese because no locale is stored. The unprefixed log begins with the same first
// line, tagged "startup|".
TEST(AppRuntime, StartShowsTheMainWindowAndLogsTheFirstLines) {
  ShellApp shell;
  shell.start();
  EXPECT_TRUE(shell.main_visible());
  const auto startup = shell.log("startup");
  ASSERT_GE(startup.size(), 3u);
  EXPECT_EQ(startup[0], "desktop process starting");
  EXPECT_EQ(startup[1], "desktop log path: " + shell.env.log_path().string());
  EXPECT_EQ(startup[2], "silent launch disabled, showing main window");
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "隐藏 Velmora");
  EXPECT_EQ(shell.log()[0], "startup|desktop process starting");
}

// With a backend that never gets ready, the window stays hidden, and the menu checks silent launch
// and offers to show the window.
TEST(AppRuntime, SilentLaunchKeepsTheWindowHiddenAndOffersToShowIt) {
  // A backend that never gets ready: no startup error brings the window up meanwhile.
  ShellApp shell(shell_test::TestBackend::NeverReady);
  write_settings(shell, R"({"silentLaunch": true})");
  shell.start();
  EXPECT_FALSE(shell.main_visible());
  EXPECT_THAT(shell.log("startup"), Contains("silent launch enabled, keeping main window hidden"));
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "显示 Velmora");
  EXPECT_EQ(shell.menu_checked("tray_silent_launch"), true);
}

// The stored locale and LANG each select English on their own. With neither set, the texts are
// Chinese. Each case starts a fresh shell, so no state carries over from one case to the next.
TEST(AppRuntime, MenuTextsFollowTheShellLocale) {
  const struct {
    std::optional<std::string> state;
    std::optional<std::string> lang;
    std::vector<std::string> texts;
  } cases[] = {
      {std::nullopt, std::nullopt,
       {"隐藏 Velmora", "重载界面", "重启后端", "开机自启", "静默启动", "关闭到托盘", "退出"}},
      {R"({"locale": "en-US"})", std::nullopt,
       {"Hide Velmora", "Reload UI", "Restart Backend", "Launch at Login", "Silent Launch",
        "Close to Tray", "Quit"}},
      {std::nullopt, "en_GB.UTF-8",
       {"Hide Velmora", "Reload UI", "Restart Backend", "Launch at Login", "Silent Launch",
        "Close to Tray", "Quit"}},
  };
  for (const auto& c : cases) {
    ShellApp shell;
    // LANG is set or removed only for this case, and it goes back to its old value at the end of
    // the loop body.
    shell_test::ScopedEnv lang("LANG", c.lang);
    if (c.state) {
      write_settings(shell, *c.state);
    }
    shell.start();
    const auto tray = shell.platform.tray("velmora-tray");
    ASSERT_TRUE(tray.has_value());
    std::vector<std::string> texts;
    std::vector<std::string> ids;
    for (const auto& item : tray->items) {
      if (item.options.kind != framework::MenuItemOptions::Kind::Separator) {
        texts.push_back(item.options.text);
      }
      // Separators are recorded as "-" so that their positions in the menu are checked along with
      // the item ids.
      ids.push_back(item.options.kind == framework::MenuItemOptions::Kind::Separator ? "-" : item.options.id);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_THAT(ids, ElementsAre("tray_toggle_window", "tray_reload_window", "tray_restart_backend",
                                 "-", "tray_launch_at_login", "tray_silent_launch",
                                 "tray_close_to_tray", "-", "tray_quit"));
    EXPECT_EQ(tray->options.tooltip, "Velmora");
    EXPECT_FALSE(tray->options.show_menu_on_left_click);
    EXPECT_TRUE(tray->options.icon_is_template);
    ASSERT_TRUE(tray->options.icon.has_value());
    // The tray icon is the same 512 × 512 RGBA logo as the window icon.
    EXPECT_EQ(tray->options.icon->rgba.size(), 1'048'576u);
  }
}

// The stored "en-US" written after start wins over the "zh-CN" passed to the refresh. Close to
// tray stays checked even though the rewritten file no longer holds it.
TEST(AppRuntime, StoredLocaleChangesEveryTextAtTheNextRefresh) {
  ShellApp shell;
  shell.start();
  shell_test::write_file(shell.env.state_path(), R"({"locale": "en-US"})");
  shell.on_loop([&] {
    tray::labels::update_tray_menu_labels_with_visibility(shell.handle(), "zh-CN", std::nullopt);
  });
  EXPECT_EQ(shell.menu_text("tray_quit"), "Quit");
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "Hide Velmora");
  EXPECT_EQ(shell.menu_checked("tray_close_to_tray"), true);
}

// Close to tray is on by default, so a user close only hides the window. The window still exists,
// no quit begins, and the process does not exit.
TEST(AppRuntime, CloseWithCloseToTrayOnHidesTheWindow) {
  ShellApp shell;
  shell.start();
  ASSERT_TRUE(shell.platform.user_close("main"));
  ASSERT_TRUE(shell.platform.window("main").has_value());
  EXPECT_FALSE(shell.main_visible());
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "显示 Velmora");
  EXPECT_FALSE(shell.backend().is_quitting());
  EXPECT_FALSE(shell.exited_within(std::chrono::milliseconds(0)));
}

TEST(AppRuntime, FocusLostWhileMinimisedHidesTheWindow) {
  ShellApp shell;
  shell.start();
  framework::WindowEvent focus_lost;
  focus_lost.kind = framework::WindowEvent::Kind::Focused;
  focus_lost.focused = false;

  ASSERT_TRUE(shell.platform.raise_window_event("main", focus_lost));
  // Focus loss alone does nothing. The window is hidden only when it is also minimised.
  EXPECT_TRUE(shell.main_visible()) << "not minimised: nothing happens";

  // The window is minimised on the shell's own loop. `drain()` is then awaited, so that the
  // reaction to the focus event has run before visibility is read.
  shell.on_loop([&] { ASSERT_TRUE(shell.handle().get_window("main")->minimize()); });
  ASSERT_TRUE(shell.platform.raise_window_event("main", focus_lost));
  ASSERT_TRUE(shell.platform.drain());
  EXPECT_FALSE(shell.main_visible());
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "显示 Velmora");
}

TEST(AppRuntime, FocusLostIsIgnoredOnceAQuitHasBegunOrWhenTheQueryFails) {
  framework::WindowEvent focus_lost;
  focus_lost.kind = framework::WindowEvent::Kind::Focused;
  focus_lost.focused = false;
  {
    ShellApp shell;
    shell.start();
    // When the minimised query fails, the shell cannot tell the state, so it leaves the window as
    // it is.
    shell.platform.fail("is_minimized", "no answer");
    shell.on_loop([&] { ASSERT_TRUE(shell.handle().get_window("main")->minimize()); });
    ASSERT_TRUE(shell.platform.raise_window_event("main", focus_lost));
    ASSERT_TRUE(shell.platform.drain());
    EXPECT_TRUE(shell.main_visible());
  }
  {
    ShellApp shell;
    shell.start();
    // Once a quit has begun, focus loss no longer hides the window, even while the window is
    // minimised.
    shell.backend().mark_quitting();
    shell.on_loop([&] { ASSERT_TRUE(shell.handle().get_window("main")->minimize()); });
    ASSERT_TRUE(shell.platform.raise_window_event("main", focus_lost));
    ASSERT_TRUE(shell.platform.drain());
    EXPECT_TRUE(shell.main_visible());
  }
}

TEST(AppRuntime, ReopenShowsAHiddenWindowOnly) {
  ShellApp shell;
  shell.start();
  // The window is already visible, so this reopen logs nothing. The second reopen, after a hide,
  // shows the window and switches the menu to "hide".
  ASSERT_TRUE(shell.platform.raise_reopen());
  EXPECT_THAT(shell.log("runtime"), Not(Contains("application reopen requested, showing main window")));

  shell.on_loop([&] { ASSERT_TRUE(shell.handle().get_window("main")->hide()); });
  ASSERT_TRUE(shell.platform.raise_reopen());
  EXPECT_TRUE(shell.main_visible());
  EXPECT_THAT(shell.log("runtime"), Contains("application reopen requested, showing main window"));
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "隐藏 Velmora");
}

TEST(AppRuntime, SecondInstanceShowsUnminimisesAndFocusesTheWindow) {
  ShellApp shell;
  shell.start();
  shell.on_loop([&] {
    auto window = *shell.handle().get_window("main");
    ASSERT_TRUE(window.minimize());
    ASSERT_TRUE(window.hide());
  });
  // The framework calls back on a worker thread; the window steps hop to the main thread.
  std::thread worker([&] {
    app_runtime::handle_second_instance(shell.handle(), {"--anything"}, "/");
  });
  worker.join();
  const auto window = shell.platform.window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_THAT(shell.log("runtime"),
              Contains("detected second instance launch, focusing existing main window"));
}

TEST(AppRuntime, PageLoadsAreLoggedWithTheSerialisedUrl) {
  ShellApp shell;
  shell.start();
  // The logged address is the serialised URL: the scheme and host are lowercased, the default port
  // 80 is dropped and the space becomes %20.
  ASSERT_TRUE(shell.platform.load_page("main", "HTTP://Example.COM:80/a b"));
  EXPECT_THAT(shell.log("runtime"), IsSupersetOf({"page-load started: http://example.com/a%20b",
                                                   "page-load finished: http://example.com/a%20b"}));
}

TEST(AppRuntime, TrayFailureIsLoggedAndTheShellRunsWithoutIt) {
  ShellApp shell;
  // Failing the first menu item stops the tray from being built. The shell logs the cause and
  // still shows the window, with no tray.
  shell.platform.fail("create_menu_item", "no menus here");
  shell.start();
  EXPECT_THAT(shell.log("startup"),
              Contains("failed to initialize tray: Failed to create tray toggle menu item: no menus here"));
  EXPECT_TRUE(shell.main_visible());
  EXPECT_FALSE(shell.platform.tray("velmora-tray").has_value());
}

TEST(AppRuntime, TrayIconFailureIsLoggedWithItsOwnText) {
  ShellApp shell;
  shell.platform.fail("create_tray", "no status bar");
  shell.start();
  EXPECT_THAT(shell.log("startup"),
              Contains("failed to initialize tray: Failed to create tray icon: no status bar"));
  EXPECT_TRUE(shell.main_visible());
  EXPECT_FALSE(shell.platform.tray("velmora-tray").has_value());
}

TEST(AppRuntime, StartupModeIsDecidedBesideTheBackendStartBeforeThePageAsks) {
  // A custom command without a WebUI folder: deciding the mode resolves the launch plan.
  shell_test::ScopedEnv mode("VELMORA_DESKTOP_STARTUP_MODE", std::nullopt);
  shell_test::ScopedEnv webui("VELMORA_WEBUI_DIR", std::nullopt);
  ShellApp shell(shell_test::TestBackend::NeverReady);
  shell.start();
  const auto cached = [&] { return *shell.backend().startup_mode_cache.lock(); };
  // The mode is set in the background beside the backend start, so the test polls until the cache
  // holds it.
  ASSERT_TRUE(test_support::wait_until([&] { return cached().has_value(); }))
      << "the startup mode was not decided during start-up";
  EXPECT_EQ(cached(), "panel-update");

  std::optional<std::string> answer;
  shell.on_loop([&] {
    answer = window::startup_loading::startup_page_resource(
        *shell.handle().get_window("main"), window::startup_loading::STARTUP_MODE_PATH,
        "VELMORA_DESKTOP_STARTUP_MODE");
  });
  EXPECT_EQ(answer, "panel-update");
  // The page's request found the decision: the plan was not resolved for it again.
  const auto startup = shell.log("startup");
  // Exactly one such log line shows that the page's request was answered from the cache, not by
  // resolving the plan again.
  EXPECT_EQ(std::ranges::count(startup, "startup mode set to panel-update: launch plan does not provide webui_dir"),
            1);
}

TEST(AppRuntime, ContextHoldsTheConfiguredMainWindow) {
  ShellApp shell;
  shell.start();
  const auto window = shell.platform.window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->config.title, "Velmora");
  EXPECT_EQ(window->config.width, 1280);
  EXPECT_EQ(window->config.height, 800);
  EXPECT_EQ(window->config.min_width, 400);
  EXPECT_EQ(window->config.min_height, 680);
  EXPECT_FALSE(window->config.visible);
  EXPECT_EQ(window->config.theme, std::nullopt);
  EXPECT_EQ(window->url, "app://localhost/index.html");
  const auto& icon = shell.platform.setup().window_icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 512u);
  EXPECT_EQ(icon->rgba.size(), 1'048'576u);
}

}  // namespace
