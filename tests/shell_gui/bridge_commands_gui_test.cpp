// The bridge's commands through the dashboard page in the real shell on GTK (fixture:
// bridge_page_fixture.hpp): the update channel and checks, the system browser, the window, the
// folder picker and the backend's stop, and the startup page's repair button.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge_page_fixture.hpp"
#include "framework/process.hpp"
#include "framework/updater_install.hpp"
#include "startup/ui_dispatch.hpp"

namespace {

using namespace bridge_page_gui;

TEST_F(BridgePageGui, CommandsThroughThePage) {
  const fs::path picked = m_scratch.path() / "picked folder";
  fs::create_directories(picked);
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const Json ok{{"ok", true}, {"reason", nullptr}};
    const std::string d = "window.velmoraDesktop.";
    const std::string u = "window.velmoraAppUpdater.";

    // Update channel.
    EXPECT_EQ(await_value(app, u + "getUpdateChannel()"), (Json{{"ok", true}, {"reason", nullptr}, {"channel", "stable"}}));
    EXPECT_EQ(await_value(app, u + "setUpdateChannel(' NIGHTLY ')"), (Json{{"ok", true}, {"reason", nullptr}, {"channel", "nightly"}}));
    EXPECT_EQ(await_value(app, u + "getUpdateChannel()"), (Json{{"ok", true}, {"reason", nullptr}, {"channel", "nightly"}}));
    EXPECT_EQ(await_value(app, u + "setUpdateChannel(null)"),
              (Json{{"ok", false}, {"reason", "Invalid update channel. Expected 'stable' or 'nightly'."}, {"channel", nullptr}}));
    EXPECT_THAT(test_support::read_file(state_path()), testing::StartsWith("{\n  \"updateChannel\": \"nightly\""));
    // The update commands run; the test program lies in the build tree, which holds more than an
    // application folder, so both answer that refusal.
    const std::string refusal =
        "Updates cannot be installed here: " +
        framework::updater::check_application_folder(framework::current_executable()->parent_path().parent_path())
            .error() +
        ".";
    EXPECT_EQ(await_value(app, u + "checkForAppUpdate()"),
              (Json{{"ok", false}, {"reason", refusal}, {"currentVersion", "4.29.3"}, {"latestVersion", "4.29.3"},
                    {"hasUpdate", false}, {"manualDownloadRequired", false}}));
    EXPECT_EQ(await_value(app, u + "installAppUpdate(() => {})"), (Json{{"ok", false}, {"reason", refusal}}));
    // Wrong argument types sent past the page objects are rejected without running the command.
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_set_app_update_channel', {channel: 1})"),
              (Json{{"rejected", "invalid args `channel` for command `desktop_bridge_set_app_update_channel`: "
                                 "invalid type: number, expected a string"}}));
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('Desktop_bridge_stop_backend', {})"),
              (Json{{"rejected", "command Desktop_bridge_stop_backend not found"}}));

    // External addresses and the repair page go to the system browser.
    EXPECT_EQ(await_value(app, d + "openExternalUrl('  https://example.com/a b ')"), ok);
    EXPECT_EQ(await_value(app, d + "openExternalUrl('mailto:a@example.com')"),
              (Json{{"ok", false}, {"reason", "Unsupported URL scheme 'mailto', only http/https are allowed."}}));
    EXPECT_EQ(await_value(app, d + "openExternalUrl('/docs')"),
              (Json{{"ok", false}, {"reason", "Invalid URL: relative URL without a base"}}));
    EXPECT_EQ(await_value(app, d + "openRepairInstall()"), ok);
    // An argument whose conversion to text throws: a failure record, no call, no exception.
    recorder.clear();
    ASSERT_TRUE(eval(app, "window.__textless = { toString() { throw new Error('no text'); } }; 1"));
    EXPECT_EQ(eval(app, "[typeof " + d + "openExternalUrl(window.__textless).then, typeof " + u +
                            "setUpdateChannel(window.__textless).then]"),
              (Json{"function", "function"}));
    EXPECT_EQ(await_value(app, d + "openExternalUrl(window.__textless)"), (Json{{"ok", false}, {"reason", "no text"}}));
    EXPECT_EQ(await_value(app, u + "setUpdateChannel(window.__textless)"),
              (Json{{"ok", false}, {"reason", "no text"}, {"channel", nullptr}}));
    EXPECT_TRUE(sent_commands().empty());
    ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == 2; })) << "xdg-open was not run twice; it got: " << testing::PrintToString(opened());
    // Each opener runs detached and is never waited for: the two may record in either order.
    EXPECT_THAT(opened(), testing::UnorderedElementsAre("https://example.com/a%20b", "https://downloads.example/velmora"));

    // The window: theme, maximise and restore (back to the size before), minimise, close to tray.
    EXPECT_EQ(await_value(app, d + "setWindowTheme('dark')"), ok);
    EXPECT_EQ(await_value(app, d + "setWindowTheme(42)"), ok);
    const auto window = *app.get_window("main");
    ASSERT_TRUE(test_support::wait_until([&] { return window.is_focused().value_or(false); })) << "no focus";
    const auto size = eval(app, "[window.outerWidth, window.outerHeight]");
    EXPECT_EQ(await_value(app, d + "toggleMaximizeWindow()"), ok);
    ASSERT_TRUE(test_support::wait_until([&] { return window.is_maximized().value_or(false); })) << "the window was not maximised";
    EXPECT_TRUE(await_true(app, "window.outerWidth > " + std::to_string((*size)[0].get<int>())));
    EXPECT_EQ(await_value(app, d + "toggleMaximizeWindow()"), ok);
    ASSERT_TRUE(test_support::wait_until([&] { return !window.is_maximized().value_or(true); })) << "the window stayed maximised";
    EXPECT_TRUE(await_true(app, "window.outerWidth === " + std::to_string((*size)[0].get<int>()) +
                                    " && window.outerHeight === " + std::to_string((*size)[1].get<int>())))
        << eval(app, "[window.outerWidth, window.outerHeight]").value_or(Json()).dump() << " before " << size->dump();

    // The folder picker: chosen with the keyboard, then cancelled.
    ASSERT_TRUE(eval(app, "window.__picked = undefined; " + d + "pickDirectory(" + Json(m_scratch.path().string()).dump() +
                              ").then(v => { window.__picked = v; }); 1"));
    const auto dialog = [&] {
      std::optional<std::string> id;
      (void)test_support::wait_until([&] {
        id = desktop->xdotool("search --onlyvisible --name 'Select Folder'");
        return id && !id->empty();
      });
      return id ? id->substr(0, id->find('\n')) : std::string();
    };
    std::string id = dialog();
    ASSERT_FALSE(id.empty()) << "no folder picker appeared";
    ASSERT_TRUE(desktop->xdotool("windowactivate --sync " + id));
    ASSERT_TRUE(desktop->xdotool("key --clearmodifiers ctrl+l"));
    ASSERT_TRUE(desktop->xdotool("type --delay 5 " + std::string("'") + picked.string() + "/'"));
    ASSERT_TRUE(desktop->xdotool("key Return"));
    if (!await_true(app, "window.__picked !== undefined", 3s)) {
      // Return may first open the folder the location names; the next one chooses it.
      (void)desktop->xdotool("key Return");
    }
    ASSERT_TRUE(await_true(app, "window.__picked !== undefined"));
    EXPECT_EQ(eval(app, "window.__picked"), Json(picked.string()));

    ASSERT_TRUE(eval(app, "window.__picked = undefined; " + d + "pickDirectory('   ').then(v => { window.__picked = v; }); 1"));
    id = dialog();
    ASSERT_FALSE(id.empty()) << "no folder picker appeared";
    ASSERT_TRUE(desktop->xdotool("windowactivate --sync " + id));
    ASSERT_TRUE(desktop->xdotool("key Escape"));
    ASSERT_TRUE(await_true(app, "window.__picked !== undefined"));
    EXPECT_EQ(eval(app, "window.__picked"), Json(nullptr));

    // Minimising iconifies the window; losing the focus then hides it (the shell's rule).
    EXPECT_EQ(await_value(app, d + "minimizeWindow()"), ok);
    EXPECT_TRUE(test_support::wait_until([&] {
      return window.is_minimized().value_or(false) || !window.is_visible().value_or(true);
    })) << "the window was neither minimised nor hidden";
    // The focus loss that hides a minimised window may be delivered after a restore that came
    // first (the iconify state arrives before it); restore until the window stays shown, each
    // time after the window manager has had a moment to act on the restore before.
    constexpr auto RESTORE_INTERVAL = 300ms;
    auto restored_at = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(test_support::wait_until([&] {
      if (window.is_visible().value_or(false) && !window.is_minimized().value_or(true)) {
        return true;
      }
      if (std::chrono::steady_clock::now() - restored_at > RESTORE_INTERVAL) {
        EXPECT_TRUE(window.show());
        EXPECT_TRUE(window.unminimize());
        restored_at = std::chrono::steady_clock::now();
      }
      return false;
    })) << "the restored window did not stay shown";
    // Close with close-to-tray on (the default) hides the window; the process and backend stay.
    EXPECT_EQ(await_value(app, d + "closeWindow()"), ok);
    EXPECT_TRUE(test_support::wait_until([&] { return !window.is_visible().value_or(true); })) << "the closed window stayed visible";
    EXPECT_TRUE(app.get_window("main").has_value());
    EXPECT_EQ(await_value(app, d + "getBackendState()"),
              (Json{{"running", true}, {"spawning", false}, {"restarting", false}, {"canManage", true}}));

    // Stopping the backend.
    EXPECT_EQ(await_value(app, d + "stopBackend()"), ok);
    EXPECT_EQ(await_value(app, d + "getBackendState()"),
              (Json{{"running", false}, {"spawning", false}, {"restarting", false}, {"canManage", true}}));
  });
}

TEST_F(BridgePageGui, RepairButtonOfAStartupErrorOpensTheDownloadPage) {
  // The backend never answers in time: the startup page stays, and the shell shows an error that
  // offers the repair, as the start-up task does for a bundle that cannot be used.
  set_backend_command("--startup-delay-ms 120000");
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_true(app, "location.protocol === 'app:' && document.readyState === 'complete' && "
                                "typeof window.__velmoraShowStartupError === 'function'"));
    ui_dispatch::show_startup_error_on_main_thread(
        app, "Packaged resources are unavailable for Velmora Desktop 4.29.3. the bundle is damaged");
    ASSERT_TRUE(await_true(app, "!document.getElementById('startup-repair-install').hidden"));
    EXPECT_EQ(eval(app, "typeof window.velmoraDesktop"), Json("undefined"));
    ASSERT_TRUE(eval(app, "document.getElementById('startup-repair-install').click(); 1"));
    ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == 1; })) << "xdg-open was not run once; it got: " << testing::PrintToString(opened());
    EXPECT_THAT(opened(), testing::ElementsAre("https://downloads.example/velmora"));
    EXPECT_TRUE(await_true(app, "document.getElementById('startup-repair-install').disabled === true && "
                                "document.getElementById('startup-status').textContent !== ''"));
  });
}

// A quit while the folder picker is open ends the program: the blocking call that waits for the
// picker's answer is let go when the event loop ends.
TEST_F(BridgePageGui, AQuitWhileTheFolderPickerIsOpenEndsTheProgram) {
  const auto started = std::chrono::steady_clock::now();
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    ASSERT_TRUE(eval(app, "window.velmoraDesktop.pickDirectory(); 1"));
    ASSERT_TRUE(test_support::wait_until([&] {
      const auto id = desktop->xdotool("search --onlyvisible --name 'Select Folder'");
      return id && !id->empty();
    })) << "no folder picker appeared";
  });
  // Not held until the watchdog ends the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, test_support::scaled(60s));
}

}  // namespace
