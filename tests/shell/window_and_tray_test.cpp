/*
 * Tests that drive a simulated shell app through start, then run main-window operations directly
 * or through simulated tray and menu clicks. Failures are injected per platform operation by name
 * with a message, and each test checks what this leaves behind: runtime log lines, tray menu text
 * and check marks, the JSON state file, and the cached settings. Each test builds its own
 * ShellApp, and several snapshot the runtime log length first so that only lines written
 * afterwards are compared. Window and label calls that must run on the app's loop are wrapped in
 * on_loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_app_fixture.hpp"
#include "tray/actions.hpp"
#include "tray/icon.hpp"
#include "tray/labels.hpp"
#include "tray/setup.hpp"
#include "window/actions.hpp"
#include "window/main_window.hpp"

namespace {

using shell_test::ShellApp;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Not;

// The runtime lines written after the start, in order.
std::vector<std::string> runtime_lines_since(const ShellApp& shell, std::size_t from) {
  // Only the runtime channel is read, so lines written to other channels such as shutdown never
  // show up here.
  const auto lines = shell.log("runtime");
  // Clamping from to the current size gives an empty result instead of an iterator past the end:
  // with from 10 and 7 lines, begin plus 7 equals end.
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

// Each case makes the named platform operations fail and runs one window operation. The first case
// shows that unminimize, show and focus are each tried and logged even after an earlier step
// fails.
TEST(MainWindow, FailedStepsAreLoggedAndTheNextStepStillRuns) {
  const struct {
    std::string name;
    std::vector<std::string> failing;
    std::function<void(const framework::AppHandle&)> operation;
    std::vector<std::string> lines;
  } cases[] = {
      {"show, every step failing",
       {"unminimize", "show", "focus"},
       [](const framework::AppHandle& app) {
         window::main_window::show_main_window(app, app_helpers::append_desktop_log);
       },
       {"failed to unminimize main window: boom unminimize", "failed to show main window: boom show",
        "failed to focus main window: boom focus"}},
      {"show, one step failing",
       {"show"},
       [](const framework::AppHandle& app) {
         window::main_window::show_main_window(app, app_helpers::append_desktop_log);
       },
       {"failed to show main window: boom show"}},
      {"hide",
       {"hide"},
       [](const framework::AppHandle& app) {
         window::main_window::hide_main_window(app, app_helpers::append_desktop_log);
       },
       {"failed to hide main window: boom hide"}},
      {"reload",
       {"reload"},
       [](const framework::AppHandle& app) {
         window::main_window::reload_main_window(app, app_helpers::append_desktop_log);
       },
       {"failed to reload main window: boom reload"}},
      {"toggle, visibility unknown",
       {"is_visible"},
       [](const framework::AppHandle& app) {
         window::actions::toggle_main_window(app, "zh-CN", app_helpers::append_desktop_log);
       },
       {"failed to read main window visibility in toggle_main_window: boom is_visible"}},
  };
  // A fresh ShellApp per case keeps one case's injected failures and log lines out of the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellApp shell;
    shell.start();
    // The snapshot is taken before failures are injected, so startup lines are never part of the
    // comparison.
    const auto before = shell.log("runtime").size();
    for (const auto& operation : c.failing) {
      // The message is "boom " plus the operation name, and that is exactly how each expected line
      // ends.
      shell.platform.fail(operation, "boom " + operation);
    }
    c.operation(shell.handle());
    EXPECT_THAT(runtime_lines_since(shell, before), ElementsAreArray(c.lines));
    for (const auto& operation : c.failing) {
      shell.platform.clear_failure(operation);
    }
  }
}

TEST(MainWindow, EveryOperationWithoutTheWindowLogsItsSkippedLine) {
  ShellApp shell;
  shell.start();
  // This removes the main window. ASSERT_NO_FATAL_FAILURE stops the test here if the helper's own
  // assertions failed.
  ASSERT_NO_FATAL_FAILURE(shell.close_main_window_during_quit());
  const auto before = shell.log("runtime").size();
  // Captured before the calls so the check below can show that a toggle without a window leaves
  // the label as it was.
  const auto toggle_text = shell.menu_text("tray_toggle_window");
  const auto& app = shell.handle();
  const app_helpers::Logger log = app_helpers::append_desktop_log;
  window::main_window::hide_main_window(app, log);
  window::main_window::show_main_window(app, log);
  window::main_window::reload_main_window(app, log);
  window::actions::toggle_main_window(app, "zh-CN", log);
  // Each operation writes exactly one skipped line, in call order, and none of them logs a
  // failure.
  EXPECT_THAT(runtime_lines_since(shell, before),
              ElementsAre("hide_main_window skipped: main window not found",
                          "show_main_window skipped: main window not found",
                          "reload_main_window skipped: main window not found",
                          "toggle_main_window skipped: main window not found"));
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), toggle_text);
  // Without a window, the menu offers to hide.
  shell.on_loop([&] {
    // An unknown visibility (nullopt) produces the same text as a visible window, as the
    // left-click test shows with the hide label.
    tray::labels::update_tray_menu_labels_with_visibility(app, "zh-CN", std::nullopt);
  });
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "隐藏 Velmora");
  shell.backend().allow_next_exit_request();
}

TEST(MainWindow, ShowBringsBackAMinimisedHiddenWindowWithoutLogging) {
  ShellApp shell;
  shell.start();
  // An ASSERT inside this lambda returns only from the lambda, not from the test.
  shell.on_loop([&] {
    auto window = *shell.handle().get_window("main");
    ASSERT_TRUE(window.minimize());
    ASSERT_TRUE(window.hide());
  });
  const auto before = shell.log("runtime").size();
  // Called from the test thread rather than through on_loop; the window ends up visible, restored
  // and focused.
  window::main_window::show_main_window(shell.handle(), app_helpers::append_desktop_log);
  const auto window = shell.platform.window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  // A show where every step succeeds writes nothing to the runtime log.
  EXPECT_THAT(runtime_lines_since(shell, before), IsEmpty());
}

TEST(MainWindow, ReloadLoadsThePageAgain) {
  ShellApp shell;
  shell.start();
  // The reload menu item reaches the page reload, and reloads counts page loads since start.
  shell.platform.click_menu_item("tray_reload_window");
  EXPECT_EQ(shell.platform.window("main")->reloads, 1);
}

TEST(TrayMenu, ToggleItemAndLeftClickSwitchTheWindowAndTheText) {
  ShellApp shell;
  shell.start();
  // After start the window is visible, so this first toggle hides it and switches the label to the
  // show text. The left-button release below reverses both.
  ASSERT_TRUE(shell.platform.click_menu_item("tray_toggle_window"));
  EXPECT_FALSE(shell.main_visible());
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "显示 Velmora");

  ASSERT_TRUE(shell.platform.click_tray("velmora-tray", framework::MouseButton::Left,
                                        framework::MouseButtonState::Up));
  EXPECT_TRUE(shell.main_visible());
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "隐藏 Velmora");
}

TEST(TrayMenu, OnlyAReleasedLeftButtonToggles) {
  const struct {
    framework::TrayIconEvent::Kind kind;
    framework::MouseButton button;
    framework::MouseButtonState state;
    bool toggles;
  } cases[] = {
      {framework::TrayIconEvent::Kind::Click, framework::MouseButton::Left,
       framework::MouseButtonState::Up, true},
      {framework::TrayIconEvent::Kind::Click, framework::MouseButton::Left,
       framework::MouseButtonState::Down, false},
      {framework::TrayIconEvent::Kind::Click, framework::MouseButton::Right,
       framework::MouseButtonState::Up, false},
      {framework::TrayIconEvent::Kind::Click, framework::MouseButton::Middle,
       framework::MouseButtonState::Up, false},
      {framework::TrayIconEvent::Kind::DoubleClick, framework::MouseButton::Left,
       framework::MouseButtonState::Up, false},
      {framework::TrayIconEvent::Kind::Enter, framework::MouseButton::Left,
       framework::MouseButtonState::Up, false},
  };
  // One shell serves all cases. Each check compares against the visibility read just before the
  // click, so only the first case changes it (visible to hidden), and every later case must leave
  // it hidden.
  ShellApp shell;
  shell.start();
  for (const auto& c : cases) {
    const bool before = shell.main_visible();
    ASSERT_TRUE(shell.platform.click_tray("velmora-tray", c.button, c.state, c.kind));
    // The cases have no names, so the kind and button are printed as integers to identify a
    // failing case.
    EXPECT_EQ(shell.main_visible(), c.toggles ? !before : before)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.button);
  }
}

TEST(TrayMenu, ReleasedRightButtonRefreshesTheTexts) {
  ShellApp shell;
  shell.start();
  // The locale is written after start, and the right-button release re-reads it, so the reload
  // text turns English. The window stays visible because a right click does not toggle.
  shell_test::write_file(shell.env.state_path(), R"({"locale": "en-US"})");
  ASSERT_TRUE(shell.platform.click_tray("velmora-tray", framework::MouseButton::Right,
                                        framework::MouseButtonState::Up));
  EXPECT_EQ(shell.menu_text("tray_reload_window"), "Reload UI");
  EXPECT_TRUE(shell.main_visible());
}

TEST(TrayMenu, EnglishToggleTextFollowsTheVisibility) {
  ShellApp shell;
  shell.start();
  shell_test::write_file(shell.env.state_path(), R"({"locale": "en-US"})");
  // "zh-CN" is passed, yet the English text appears, so here the label follows the locale in the
  // state file rather than the argument.
  shell.on_loop([&] {
    tray::labels::update_tray_menu_labels_with_visibility(shell.handle(), "zh-CN", false);
  });
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "Show Velmora");
  shell.on_loop([&] {
    tray::labels::update_tray_menu_labels_with_visibility(shell.handle(), "zh-CN", true);
  });
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "Hide Velmora");
}

TEST(TrayMenu, SettingTogglesPersistFlipTheCacheAndSetTheMark) {
  const struct {
    std::string id;
    std::string key;
    bool initial;
  } cases[] = {
      {"tray_silent_launch", "silentLaunch", false},
      {"tray_close_to_tray", "closeToTray", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ShellApp shell;
    // The file is written before start so the initial marks come from it. locale and updateChannel
    // are unrelated keys that must survive the write.
    shell_test::write_file(shell.env.state_path(), R"({"locale": "en-US", "updateChannel": "nightly"})");
    shell.start();
    // With neither key in the file, silentLaunch starts off and closeToTray starts on.
    EXPECT_EQ(shell.menu_checked(c.id), c.initial);
    ASSERT_TRUE(shell.platform.click_menu_item(c.id));
    EXPECT_EQ(shell.menu_checked(c.id), !c.initial);
    auto stored = support::json::parse_strict(shell_test::read_file(shell.env.state_path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[c.key], !c.initial);
    EXPECT_EQ((*stored)["locale"], "en-US");
    EXPECT_EQ((*stored)["updateChannel"], "nightly");
    const auto cached = shell.settings();
    // The in-memory settings are updated along with the file.
    EXPECT_EQ(c.key == "silentLaunch" ? cached.silent_launch : cached.close_to_tray, !c.initial);

    // Flipping again reads the cache, not the mark.
    ASSERT_TRUE(shell.platform.click_menu_item(c.id));
    EXPECT_EQ(shell.menu_checked(c.id), c.initial);
  }
}

TEST(TrayMenu, CloseToTrayChangeAppliesToTheNextClose) {
  ShellApp shell;
  shell.start();
  // closeToTray starts on, so a single click turns it off. The following user close then quits
  // through the tray quit path with exit code 0 instead of hiding the window.
  ASSERT_TRUE(shell.platform.click_menu_item("tray_close_to_tray"));
  ASSERT_TRUE(shell.platform.user_close("main"));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_THAT(shell.log("shutdown"), Contains("tray quit requested, stopping backend asynchronously"));
}

TEST(TrayMenu, ToggleThatCannotBeSavedLogsAndKeepsTheOldValue) {
  ShellApp shell;
  shell.start();
  // The state file's folder is a file: the settings can be neither read nor written.
  shell_test::write_file(shell.env.root() / "data", "not a folder");
  ASSERT_TRUE(shell.platform.click_menu_item("tray_silent_launch"));
  // When saving fails, the mark returns to false and the cache keeps the old value.
  EXPECT_EQ(shell.menu_checked("tray_silent_launch"), false);
  EXPECT_FALSE(shell.settings().silent_launch);
  const auto lines = shell.log("runtime");
  ASSERT_FALSE(lines.empty());
  // The persist error wraps the settings read error, which includes the state path and the
  // operating system's message.
  EXPECT_EQ(lines.back(), "failed to persist tray_silent_launch setting: Failed to read desktop "
                         "settings state " + shell.env.state_path().string() + ": Not a directory");
}

TEST(TrayMenu, LaunchAtLoginFollowsThePlugin) {
  ShellApp shell;
  shell.start();
  EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), false);
  ASSERT_TRUE(shell.platform.click_menu_item("tray_launch_at_login"));
  EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), true);
  // value_or(false) counts a read error as disabled, and the later check uses true, so an error
  // fails both checks.
  EXPECT_TRUE(shell.handle().autostart().is_enabled().value_or(false));
  EXPECT_TRUE(shell.settings().launch_at_login);
  ASSERT_TRUE(shell.platform.click_menu_item("tray_launch_at_login"));
  EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), false);
  EXPECT_FALSE(shell.handle().autostart().is_enabled().value_or(true));
  // Turning the option off is also written to the state file.
  auto stored = support::json::parse_strict(shell_test::read_file(shell.env.state_path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["launchAtLogin"], false);
}

TEST(TrayMenu, LaunchAtLoginFailureRestoresTheMark) {
  ShellApp shell;
  shell.start();
  // The autostart folder cannot be created below a file.
  shell_test::write_file(shell.env.dir() / "config", "a file");
  ASSERT_TRUE(shell.platform.click_menu_item("tray_launch_at_login"));
  // When the plugin call fails, the mark is put back and the cached setting stays off.
  EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), false);
  EXPECT_FALSE(shell.settings().launch_at_login);
  const auto lines = shell.log("runtime");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::StartsWith("failed to enable launch at login: "));
  // The failure happens before anything is saved, so the state file is never created.
  EXPECT_FALSE(std::filesystem::exists(shell.env.state_path()));
}

TEST(TrayMenu, UnreadableLaunchAtLoginFollowsTheCachedSetting) {
  {
    ShellApp shell;
    shell_test::write_file(shell.env.state_path(), R"({"launchAtLogin": true})");
    // The injected failure is set before start, so the initial mark must come from the cached
    // launchAtLogin value, true here.
    shell.platform.fail("autostart_is_enabled", "no autostart here");
    shell.start();
    EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), true);
  }
  {
    ShellApp shell;
    shell.platform.fail("autostart_is_enabled", "no autostart here");
    shell.start();
    // With no cached value, an unreadable plugin state shows the item unchecked.
    EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), false);
    ASSERT_TRUE(shell.platform.click_menu_item("tray_launch_at_login"));
    // The click still enables the option and records it in the cache, while the read failure is
    // logged with the cached fallback.
    EXPECT_EQ(shell.menu_checked("tray_launch_at_login"), true);
    EXPECT_TRUE(shell.settings().launch_at_login);
    EXPECT_THAT(shell.log("runtime"),
                Contains("failed to read launch-at-login state, using cached setting: no autostart here"));
    shell.platform.clear_failure("autostart_is_enabled");
    // Once the read works again, the plugin reports enabled, so the enable call went through
    // despite the failing read.
    EXPECT_TRUE(shell.handle().autostart().is_enabled().value_or(false));
  }
}

TEST(TrayMenu, FailedTextAndMarkChangesAreLoggedPerItem) {
  ShellApp shell;
  shell.start();
  const auto before = shell.log("runtime").size();
  shell.platform.fail("set_menu_item_text", "no text");
  shell.on_loop([&] {
    tray::labels::update_tray_menu_labels_with_visibility(shell.handle(), "zh-CN", true);
  });
  shell.platform.clear_failure("set_menu_item_text");
  // One line per item, in menu order: a failed text update on one item does not stop the update of
  // the remaining items.
  EXPECT_THAT(runtime_lines_since(shell, before),
              ElementsAre("failed to update tray menu text for tray_toggle_window: no text",
                          "failed to update tray menu text for tray_reload_window: no text",
                          "failed to update tray menu text for tray_restart_backend: no text",
                          "failed to update tray menu text for tray_launch_at_login: no text",
                          "failed to update tray menu text for tray_silent_launch: no text",
                          "failed to update tray menu text for tray_close_to_tray: no text",
                          "failed to update tray menu text for tray_quit: no text"));

  const auto before_mark = shell.log("runtime").size();
  shell.platform.fail("set_menu_item_checked", "no mark");
  ASSERT_TRUE(shell.platform.click_menu_item("tray_silent_launch"));
  shell.platform.clear_failure("set_menu_item_checked");
  // Only the mark update failed, so the setting itself was still flipped and cached.
  EXPECT_TRUE(shell.settings().silent_launch);
  EXPECT_THAT(runtime_lines_since(shell, before_mark),
              ElementsAre("failed to update tray menu check state for tray_silent_launch: no mark"));
}

TEST(TrayMenu, ActionIdsMatchExactly) {
  using tray::actions::TrayMenuAction;
  const struct {
    std::string_view id;
    std::optional<TrayMenuAction> action;
  } cases[] = {
      {"tray_toggle_window", TrayMenuAction::ToggleWindow},
      {"tray_reload_window", TrayMenuAction::ReloadWindow},
      {"tray_restart_backend", TrayMenuAction::RestartBackend},
      {"tray_launch_at_login", TrayMenuAction::ToggleLaunchAtLogin},
      {"tray_silent_launch", TrayMenuAction::ToggleSilentLaunch},
      {"tray_close_to_tray", TrayMenuAction::ToggleCloseToTray},
      {"tray_quit", TrayMenuAction::Quit},
      {"TRAY_QUIT", std::nullopt},
      {"tray_quit ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Matching is exact, so a different letter case, a trailing space, or an empty id all give
    // nullopt.
    EXPECT_EQ(tray::actions::action_from_menu_id(c.id), c.action) << c.id;
  }
}

TEST(TrayMenu, SecondSetupKeepsTheFirstMenuState) {
  ShellApp shell;
  shell.start();
  shell.on_loop([&] {
    // The icon id is taken now, so the second build fails after the state step.
    auto again = tray::setup::setup_tray(shell.handle());
    (void)again;
  });
  // The menu state kept from the first setup is logged and left in place.
  EXPECT_THAT(shell.log("runtime"), Contains("tray menu state already exists, skipping manage"));
}

TEST(TrayIcon, OneColourFigureOnATransparentBackground) {
  const auto image = tray::icon::tray_icon_image();
  ASSERT_EQ(image.width, 512u);
  ASSERT_EQ(image.height, 512u);
  // 512 × 512 pixels at 4 bytes each gives 1,048,576 bytes.
  ASSERT_EQ(image.rgba.size(), 1'048'576u);
  std::uint32_t min_x = 512, min_y = 512, max_x = 0, max_y = 0;
  std::size_t partial = 0;
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      // Pixels are stored row by row, 4 bytes each, so pixel (x, y) starts at byte (y × 512 + x) ×
      // 4.
      const auto* p = &image.rgba[(y * 512 + x) * 4];
      // Every pixel, transparent ones included, carries the same three colour bytes; only the
      // alpha byte differs.
      EXPECT_EQ(p[0], 47);
      EXPECT_EQ(p[1], 134);
      EXPECT_EQ(p[2], 189);
      // Any pixel that is not fully transparent widens the bounding box of the figure.
      if (p[3] != 0) {
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
      }
      // Alpha values strictly between 0 and 255 are counted as partially covered edge pixels.
      partial += p[3] != 0 && p[3] != 255;
    }
  }
  // The figure's bounding box must lie within 2 pixels of each expected edge.
  EXPECT_NEAR(min_x, 43, 2);
  EXPECT_NEAR(min_y, 50, 2);
  EXPECT_NEAR(max_x, 465, 2);
  EXPECT_NEAR(max_y, 448, 2);
  EXPECT_GT(partial, 500u) << "anti-aliased edges";
}

}  // namespace
