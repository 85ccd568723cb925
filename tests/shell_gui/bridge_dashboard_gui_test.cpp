// The dashboard's bridge objects in the real shell on GTK (fixture: bridge_page_fixture.hpp): what
// the injected script gives the dashboard and sends at injection, the tray's restart relay, the
// storage it mirrors to the shell with the desktop login, and its pure helpers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/app_types.hpp"
#include "bridge/injection.hpp"
#include "bridge_page_fixture.hpp"
#include "tray/menu_state.hpp"

namespace {

using namespace bridge_page_gui;

TEST_F(BridgePageGui, BridgeObjectsOnTheDashboardOnlyAndTheCallsAtInjection) {
  // The backend starts slowly, so that the startup page is up for a while.
  set_backend_command("--startup-delay-ms 2500");
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_true(app, "location.protocol === 'app:' && document.readyState === 'complete'"));
    // The startup page: the framework's page object, no bridge; the busy check answers from there.
    EXPECT_EQ(eval(app, "typeof window.velmoraDesktop + ' ' + typeof window.velmoraAppUpdater + ' ' + typeof window.__APP_IPC__"),
              Json("undefined undefined object"));
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_restart_backend', {})"),
              (Json{{"ok", false}, {"reason", "Backend action already in progress."}}));
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_stop_backend', {})"),
              (Json{{"ok", false}, {"reason", "Backend action already in progress."}}));

    ASSERT_TRUE(await_dashboard(app)) << eval(app, "location.href").value_or(Json()).dump();
    EXPECT_EQ(eval(app, "typeof window.velmoraDesktop.restartBackend + ' ' + typeof window.velmoraAppUpdater.getUpdateChannel"),
              Json("function function"));
    EXPECT_EQ(eval(app, "[window.velmoraDesktop.__shellBridge, window.velmoraDesktop.isDesktop, "
                        "document.documentElement.dataset.velmoraDesktopPlatform]"),
              (Json{true, true, "linux"}));
    // The startup page never got the script, even while the dashboard's load started from it.
    EXPECT_EQ(eval(app, "typeof window.__velmoraStartupRepairAvailable"), Json("undefined"));

    // The reloaded document's calls at injection, in order, then the login's own.
    const auto commands = sent_commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 4),
                testing::ElementsAre("plugin:event|listen", "desktop_bridge_set_auth_token",
                                     "desktop_bridge_set_shell_locale", "desktop_bridge_get_auth_token"));
    const auto calls = recorder.calls();
    EXPECT_EQ(calls[1]["args"], (Json{{"authToken", "desktop-token"}}));
    EXPECT_EQ(calls[2]["args"], (Json{{"locale", nullptr}}));
    EXPECT_EQ(calls[0]["args"]["event"], Json("velmora://tray-restart-backend"));
    EXPECT_EQ(calls[0]["args"]["target"], (Json{{"kind", "Any"}}));

    // A second evaluation after the first finished listening sends nothing and replaces nothing.
    ASSERT_TRUE(eval(app, "window.__before = window.velmoraDesktop; 1"));
    const auto count = sent_commands().size();
    ASSERT_TRUE(app.run_on_main_thread([app] { app_helpers::inject_desktop_bridge(*app.get_window("main")); }));
    ASSERT_TRUE(app.run_on_main_thread([app] { app_helpers::inject_desktop_bridge(*app.get_window("main")); }));
    // Both evaluations have run once the page answers a script evaluated after them; then the
    // page has the quiet period to send what they must not make it send.
    EXPECT_EQ(eval(app, "window.__before === window.velmoraDesktop"), Json(true));
    wait_quiet_period();
    EXPECT_EQ(sent_commands().size(), count);

    // The bridge's own answer and the state of the backend it started.
    EXPECT_EQ(await_value(app, "window.velmoraDesktop.isDesktopRuntime()"), Json(true));
    EXPECT_EQ(await_value(app, "window.velmoraDesktop.getBackendState()"),
              (Json{{"running", true}, {"spawning", false}, {"restarting", false}, {"canManage", true}}));
    // The chat transport was seeded.
    EXPECT_EQ(eval(app, "localStorage.getItem('chat.transportMode')"), Json("websocket"));
  });
  EXPECT_THAT(log(), testing::Contains("page-load finished: " + backend_url));
}

TEST_F(BridgePageGui, TrayRestartRelay) {
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const auto emit = [&](const Json& payload) {
      ASSERT_TRUE(app.run_on_main_thread([app, payload] { (void)app.emit("velmora://tray-restart-backend", payload); }));
    };
    const auto state = [&] { return eval(app, "[window.__velmoraDesktopTrayRestartState.pending, window.__velmoraDesktopTrayRestartState.lastToken]"); };
    // No handler yet: signals queue; stale and repeated tokens are dropped.
    emit(3);
    ASSERT_TRUE(await_true(app, "window.__velmoraDesktopTrayRestartState.lastToken === 3"));
    emit(2);
    emit(3);
    emit("soon");
    ASSERT_TRUE(await_true(app, "window.__velmoraDesktopTrayRestartState.lastToken === 4"));
    EXPECT_EQ(state(), (Json{2, 4}));
    // A handler drains the queue at once, called without arguments; a later one gets nothing.
    EXPECT_EQ(eval(app, "window.__first = []; window.__second = [];"
                        "window.__stopFirst = window.velmoraDesktop.onTrayRestartBackend(function () { window.__first.push(arguments.length); });"
                        "window.velmoraDesktop.onTrayRestartBackend(function () { window.__second.push(arguments.length); });"
                        "[window.__first, window.__second]"),
              (Json{Json{0, 0}, Json::array()}));
    EXPECT_EQ(state(), (Json{0, 4}));
    emit(7);
    ASSERT_TRUE(await_true(app, "window.__second.length === 1"));
    EXPECT_EQ(eval(app, "[window.__first.length, window.__velmoraDesktopTrayRestartState.lastToken]"), (Json{3, 7}));
    // A handler that throws does not keep the signal from the others; removal works.
    ASSERT_TRUE(eval(app, "window.velmoraDesktop.onTrayRestartBackend(function () { throw new Error('x'); }); window.__stopFirst(); 1"));
    emit(nullptr);
    ASSERT_TRUE(await_true(app, "window.__second.length === 2"));
    EXPECT_EQ(eval(app, "[window.__first.length, window.__velmoraDesktopTrayRestartState.lastToken]"), (Json{3, 8}));
    EXPECT_EQ(eval(app, "typeof window.velmoraDesktop.onTrayRestartBackend(5)"), Json("function"));
    EXPECT_EQ(eval(app, "window.__velmoraDesktopTrayRestartState.handlers.size"), Json(2));
  });
}

TEST_F(BridgePageGui, StorageMirroringAndTheDesktopLogin) {
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    // The first login reloaded the page once; the user and token are stored.
    EXPECT_EQ(eval(app, "[localStorage.getItem('user'), localStorage.getItem('token')]"),
              (Json{"velmora", "desktop-token"}));
    ASSERT_TRUE(test_support::wait_until([&] {
      return *app.state<BackendState>().restart_auth_token.lock() == std::optional<std::string>("desktop-token");
    })) << "the shell did not keep the token desktop-token for the restart";
    const auto mark = eval(app, "window.__documentMark");

    // The locale reaches the state file and the menu texts.
    ASSERT_TRUE(eval(app, "localStorage.setItem('velmora-locale', 'en-US'); 1"));
    const auto quit_text = [&] {
      // Menu items carry a call from another thread to the main thread and wait for it.
      auto* menu = app.try_state<TrayMenuState>();
      return menu != nullptr ? menu->quit.text().value_or("") : std::string("<no menu>");
    };
    EXPECT_TRUE(test_support::wait_until([&] { return quit_text() == "Quit"; })) << quit_text();
    EXPECT_THAT(test_support::read_file(state_path()), testing::HasSubstr("\"locale\": \"en-US\""));
    ASSERT_TRUE(eval(app, "localStorage.removeItem('velmora-locale'); 1"));
    EXPECT_TRUE(test_support::wait_until([&] { return quit_text() == "退出"; }))
        << quit_text() << " " << test_support::read_file(state_path()) << " " << recorder.calls().dump();
    // Other keys and the session storage send nothing.
    recorder.clear();
    ASSERT_TRUE(eval(app, "localStorage.setItem('other', 'x'); sessionStorage.setItem('token', 'y'); 1"));
    wait_quiet_period();
    EXPECT_TRUE(sent_commands().empty());

    // The token reaches the restart, which uses the stored token when given none.
    ASSERT_TRUE(eval(app, "localStorage.setItem('token', 'tok-1'); 1"));
    ASSERT_TRUE(test_support::wait_until([&] {
      return *app.state<BackendState>().restart_auth_token.lock() == std::optional<std::string>("tok-1");
    })) << "the shell did not keep the token tok-1 for the restart";
    recorder.clear();
    EXPECT_EQ(await_value(app, "window.velmoraDesktop.restartBackend()"), (Json{{"ok", true}, {"reason", nullptr}}));
    EXPECT_EQ(recorder.calls(), Json::array({Json{{"command", "desktop_bridge_set_auth_token"}, {"args", Json{{"authToken", "tok-1"}}}},
                                             Json{{"command", "desktop_bridge_restart_backend"}, {"args", Json{{"authToken", "tok-1"}}}}}));

    // Removing the token clears it in the shell and logs in again, which writes it back.
    recorder.clear();
    ASSERT_TRUE(eval(app, "localStorage.removeItem('token'); 1"));
    ASSERT_TRUE(await_true(app, "localStorage.getItem('token') === 'desktop-token'"));
    const auto login_calls = recorder.calls();
    ASSERT_GE(login_calls.size(), 2u) << login_calls.dump();
    EXPECT_EQ(Json::array({login_calls[0], login_calls[1]}),
              Json::array({Json{{"command", "desktop_bridge_set_auth_token"}, {"args", Json{{"authToken", nullptr}}}},
                           Json{{"command", "desktop_bridge_get_auth_token"}, {"args", Json::object()}}}));
    // The token is stored in the middle of that login, which then still hands it to the shell:
    // wait for the login itself to end, so that the next one is a login of its own. (The bridge
    // hands back the login that runs; one asked for after it ended changes nothing.)
    ASSERT_EQ(await_value(app, "window.velmoraDesktop.refreshAuthSession().then((reply) => reply.ok)"), Json(true));

    // A later login does not reload; it moves a rendered dashboard off the login route and drops
    // the password hints. Two at once share one request.
    recorder.clear();
    ASSERT_TRUE(eval(app, "localStorage.setItem('change_pwd_hint', '1'); localStorage.setItem('md5_pwd_hint', '1');"
                          "localStorage.setItem('password_upgrade_required', '1'); location.hash = '#/auth/login?next=1';"
                          "window.__both = [window.velmoraDesktop.refreshAuthSession(), window.velmoraDesktop.refreshAuthSession()];"
                          "window.__both[0] === window.__both[1]"));
    EXPECT_EQ(await_value(app, "window.__both[0]"),
              (Json{{"ok", true}, {"token", "desktop-token"}, {"username", "velmora"}, {"reason", nullptr}}));
    EXPECT_EQ(eval(app, "[location.hash, localStorage.getItem('change_pwd_hint'), localStorage.getItem('md5_pwd_hint'),"
                        " localStorage.getItem('password_upgrade_required')]"),
              (Json{"#/welcome", nullptr, nullptr, nullptr}));
    EXPECT_EQ(std::ranges::count(recorder.commands(), std::string("desktop_bridge_get_auth_token")), 1);
    ASSERT_TRUE(eval(app, "location.hash = '#/auth/loginx'; 1"));
    EXPECT_EQ(await_value(app, "window.velmoraDesktop.refreshAuthSession().then(() => location.hash)"), Json("#/auth/loginx"));
    EXPECT_EQ(eval(app, "window.__documentMark"), mark);

    // An empty chat transport value stays.
    ASSERT_TRUE(app.get_window("main")->navigate(backend_url + "?seed=empty"));
    ASSERT_TRUE(await_true(app, "location.search === '?seed=empty' && !!window.velmoraDesktop && document.readyState === 'complete'"));
    // The shell evaluates the bridge script (which seeds the transport) once more when the load
    // finishes, right after it logs so: the page answers the next script after that evaluation.
    ASSERT_TRUE(await_log("page-load finished: " + backend_url + "?seed=empty"));
    EXPECT_EQ(eval(app, "localStorage.getItem('chat.transportMode')"), Json(""));
  });
}

TEST_F(BridgePageGui, RuntimeQueryFallbackAndDetailSummaries) {
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const std::string t = "window.velmoraDesktop.__testing.";
    // A rejected command falls back to the normalised fallback after the warning.
    ASSERT_TRUE(eval(app, "window.__warnings = []; 1"));
    EXPECT_EQ(await_value(app, t + "isRuntimeBridgeEnabled('desktop_bridge_no_such_command', true)"), Json(true));
    EXPECT_EQ(eval(app, "window.__warnings"),
              Json::array({Json::array({"[velmoraDesktop] desktop_bridge_no_such_command fallback to true",
                                        "non-boolean result: [object Object]"})}));
    ASSERT_TRUE(eval(app, "window.__warnings = []; 1"));
    EXPECT_EQ(await_value(app, t + "isRuntimeBridgeEnabled('desktop_bridge_no_such_command', 'maybe')"), Json(false));
    EXPECT_EQ(eval(app, "window.__warnings"),
              Json::array({Json::array({"[velmoraDesktop] desktop_bridge_no_such_command fallback to false",
                                        "invalid string fallback (maybe), force false"}),
                           Json::array({"[velmoraDesktop] desktop_bridge_no_such_command fallback to false",
                                        "non-boolean result: [object Object]"})}));
    EXPECT_EQ(eval(app, "[" + t + "getStrictBooleanFallback('c', 1), " + t + "getStrictBooleanFallback('c', ' YES '), " + t +
                            "getStrictBooleanFallback('c', null), " + t + "getStrictBooleanFallback('c', 'off')]"),
              (Json{true, true, false, false}));
    ASSERT_TRUE(eval(app, "window.__warnings = []; " + t + "getStrictBooleanFallback('c', 2); " + t + "getStrictBooleanFallback('c', {}); 1"));
    EXPECT_EQ(eval(app, "window.__warnings.map(w => w[1])"),
              (Json{"invalid numeric fallback (2), force false", "invalid fallback type (object), force false"}));

    // Summaries: eight keys at most, sensitive keys redacted, long texts cut.
    EXPECT_EQ(eval(app, t + "summarizeRuntimeBridgeValue({a: 1, accessKey: 'k', refresh_token: 't', b: [1, 2], c: {d: 1},"
                            " e: undefined, f: () => 1, g: null, h: 'x', i: 2})"),
              (Json{{"a", 1}, {"accessKey", "[redacted]"}, {"refresh_token", "[redacted]"}, {"b", "[array:2]"},
                    {"c", "[object]"}, {"e", "[undefined]"}, {"f", "[function]"}, {"g", nullptr}, {"__omittedKeys", 2}}));
    EXPECT_EQ(eval(app, t + "summarizeRuntimeBridgeValue([1, [2], {}, 4, 5, 6, 7, 8, 9, 10])"),
              (Json{1, "[array:1]", "[object]", 4, 5, 6, 7, 8, "[+2 items]"}));
    const std::string long_reason(300, 'r');
    EXPECT_EQ(eval(app, t + "sanitizeRuntimeBridgeDetail({ok: false, reason: " + Json(long_reason).dump() + "})"),
              Json("ok=false reason=" + std::string(224, 'r') + "..."));
    EXPECT_EQ(eval(app, t + "sanitizeRuntimeBridgeDetail({password: 'p', x: 1})"), Json(R"({"password":"[redacted]","x":1})"));
    EXPECT_EQ(eval(app, t + "sanitizeRuntimeBridgeDetail(new TypeError('bad'))"), Json("TypeError: bad"));
    EXPECT_EQ(eval(app, t + "sanitizeRuntimeBridgeDetail(" + Json(long_reason).dump() + ").length"), Json(243));
  });
}

}  // namespace
