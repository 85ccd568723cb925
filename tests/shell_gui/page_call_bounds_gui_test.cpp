// What a page sends is bounded, in the real shell on GTK: the whole application assembled by
// app_runtime, a demo backend serving a small dashboard on loopback (it grants no desktop login,
// so the dashboard is never reloaded for one), and the calls made from the real WebKit page. Calls
// over the size bound are refused with a short error, page text reaches replies and log lines only
// up to a short length, a document's event listeners are bounded and end with it, and an event
// payload nested beyond the bound is refused rather than lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/app_types.hpp"
#include "bridge_page_fixture.hpp"
#include "common/test_support.hpp"
#include "framework/call_limits.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "gtk/loopback_server.hpp"
#include "page_eval.hpp"
#include "startup/app_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

constexpr std::string_view DASHBOARD = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bounds dashboard</title></head>
<body><main id="app"><h1>Dashboard</h1></main></body></html>
)html";

constexpr std::string_view TOO_MANY_LISTENERS = "too many event listeners: a page may hold at most 256 at a time";

class PageCallBoundsGui : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path& home = m_scratch.path();
    test_support::write_file(home / "webui" / "index.html", DASHBOARD);
    const std::uint16_t port = test_support::free_port();
    backend_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    m_env = bridge_page_gui::shell_environment(
        home, backend_url,
        {{"VELMORA_BACKEND_CMD", "python3 " + test_support::demo_backend_script().string() + " --port " +
                                     std::to_string(port) + " --webui-dir " + (home / "webui").string() +
                                     " --session-http-status 403"}});
  }

  fs::path log_path() const { return m_scratch.path() / "desktop.log"; }

  // Runs the shell until the scenario (on a thread of its own) returns.
  void run(const std::function<void(const framework::AppHandle&)>& scenario) {
    bridge_page_gui::run_shell(platform, std::chrono::seconds(150), scenario);
  }

  // The page's answer to `script`, as its JSON.stringify writes it (null for undefined).
  std::optional<Json> eval(const framework::AppHandle& app, const std::string& script) {
    const auto text = shell_gui_test::eval_in_page(
        *platform, app, "main",
        "(function () { var v = (0, eval)(" + Json(script).dump() + "); return v === undefined ? 'null' : JSON.stringify(v); })()");
    if (!text || !text->is_string()) {
      return std::nullopt;
    }
    return Json::parse(text->get<std::string>(), nullptr, false);
  }

  testing::AssertionResult await_true(const framework::AppHandle& app, const std::string& expression) {
    std::optional<Json> last;
    if (test_support::wait_until(
            [&] {
              last = eval(app, "(function () { try { return (" + expression + ") === true; } catch (e) { return String(e); } })()");
              return last == Json(true);
            },
            shell_gui_test::WAIT_LIMIT)) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the page did not make this true: " << expression
                                       << "; its last answer: " << (last ? last->dump() : "none");
  }

  // What the page's promise resolved with, or {"rejected": text}; the document that runs it must
  // be the one shown to the end.
  Json await_value(const framework::AppHandle& app, const std::string& expression) {
    const std::string slot = "window.__slot" + std::to_string(++m_slots);
    const auto document = eval(app, slot + " = undefined; Promise.resolve().then(() => " + expression + ").then(v => { " +
                                        slot + " = {v: v === undefined ? null : v}; }, e => { " + slot +
                                        " = {rejected: String(e)}; }); String(performance.timeOrigin)");
    if (!document || !await_true(app, slot + " !== undefined || String(performance.timeOrigin) !== " + document->dump())) {
      ADD_FAILURE() << expression.substr(0, 200) << " did not settle";
      return Json();
    }
    const auto value = eval(app, slot);
    if (!value || !value->is_object()) {
      ADD_FAILURE() << expression.substr(0, 200) << " was lost with its document";
      return Json();
    }
    return value->contains("v") ? (*value)["v"] : *value;
  }

  // Waits for the dashboard with its bridge, listening to the tray's restart event (the one
  // listener the bridge holds), and answers the document's time origin.
  std::string await_dashboard(const framework::AppHandle& app) {
    EXPECT_TRUE(await_true(app, "location.href === " + Json(backend_url).dump() +
                                    " && document.readyState === 'complete' && !!window.velmoraDesktop && "
                                    "typeof window.__velmoraDesktopTrayRestartState.unlistenTrayRestartBackendEvent === 'function'"));
    return eval(app, "String(performance.timeOrigin)").value_or(Json("")).get<std::string>();
  }

  // Listens to `event` in the page until the window refuses (at most `attempts` times), keeping
  // the functions that stop each in window.__stops; answers the number accepted and the refusal.
  Json listen_until_refused(const framework::AppHandle& app, const std::string& event, int attempts = 300) {
    return await_value(app, "(async () => { window.__stops = window.__stops || []; let accepted = 0; for (let i = 0; i < " + std::to_string(attempts) +
                                "; ++i) { try { window.__stops.push(await window.__APP_IPC__.event.listen(" + Json(event).dump() +
                                ", () => {})); ++accepted; } catch (e) { return {accepted, refusal: String(e)}; } }"
                                " return {accepted, refusal: null}; })()");
  }

  std::vector<std::string> log_lines() const { return test_support::split_lines(test_support::read_file(log_path())); }

  testing::AssertionResult await_log(const std::string& message) {
    if (test_support::wait_until([&] {
          for (const auto& line : log_lines()) {
            if (auto entry = test_support::parse_log_line(line); entry && entry->message == message) {
              return true;
            }
          }
          return false;
        })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no log line " << message.substr(0, 300);
  }

  test_support::TempDir m_scratch{"velmora-page-bounds"};
  std::string backend_url;
  std::optional<framework::gtk::GtkPlatform> platform;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
  int m_slots = 0;
};

// A call over the size bound is refused in the page with a short error and changes nothing (the
// token the shell keeps for a restart stays); long page text below the bound is quoted in replies
// and log lines up to a short length with a mark that it was cut, and every log line stays short.
TEST_F(PageCallBoundsGui, OversizedCallsAreRefusedAndPageTextIsQuotedShort) {
  run([&](const framework::AppHandle& app) {
    const std::string document = await_dashboard(app);
    const auto kept_token = [&] { return *app.state<BackendState>().restart_auth_token.lock(); };
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_set_auth_token', {authToken: 'token-1'})"),
              (Json{{"ok", true}, {"reason", nullptr}}));
    ASSERT_EQ(kept_token(), std::optional<std::string>("token-1"));

    const std::string megabytes = "'t'.repeat(" + std::to_string(2 * framework::MAX_CALL_TEXT_BYTES) + ")";
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_set_auth_token', {authToken: " + megabytes + "})"),
              (Json{{"rejected", framework::CALL_TOO_LARGE_ERROR}}));
    EXPECT_EQ(kept_token(), std::optional<std::string>("token-1"));
    // The dashboard's bridge mirrors a token it stores, and meets the same refusal (the call that
    // follows is answered after it).
    EXPECT_EQ(eval(app, "localStorage.setItem('token', 'u'.repeat(" + std::to_string(2 * framework::MAX_CALL_TEXT_BYTES) +
                            ")); localStorage.getItem('token').length"),
              Json(2 * framework::MAX_CALL_TEXT_BYTES));
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('desktop_bridge_is_desktop_runtime', {})"), Json(true));
    EXPECT_EQ(kept_token(), std::optional<std::string>("token-1"));

    // A name of half a megabyte: the refusal quotes its start.
    const std::size_t name_size = framework::MAX_CALL_TEXT_BYTES / 2;
    EXPECT_EQ(await_value(app, "window.__APP_IPC__.invoke('n'.repeat(" + std::to_string(name_size) + "), {})"),
              (Json{{"rejected", "command " + std::string(200, 'n') + "...[cut, " + std::to_string(name_size) + " bytes] not found"}}));

    // A locale of half a megabyte, as the dashboard mirrors it.
    ASSERT_TRUE(eval(app, "localStorage.setItem('velmora-locale', 'l'.repeat(" + std::to_string(name_size) + ")); 1"));
    EXPECT_TRUE(await_log("unsupported shell locale '" + std::string(200, 'l') + "...[cut, " + std::to_string(name_size) +
                          " bytes]'; clearing cached locale"));
    // A navigation away from the covered pages to a long address, and a long address of the
    // dashboard's own.
    ASSERT_TRUE(eval(app, "location.href = 'data:text/html,' + 'd'.repeat(100000); 1"));
    EXPECT_TRUE(await_log("navigation of window main away from the covered pages refused: data:text/html," +
                          std::string(185, 'd') + "...[cut, 100015 bytes]"));
    EXPECT_EQ(eval(app, "String(performance.timeOrigin)"), Json(document));
    const std::string long_address = backend_url + "?" + std::string(50000, 'q');
    ASSERT_TRUE(app.get_window("main")->navigate(long_address));
    EXPECT_TRUE(await_log("page-load finished: " + long_address.substr(0, 200) + "...[cut, " +
                          std::to_string(long_address.size()) + " bytes]"));
  });
  for (const auto& line : log_lines()) {
    EXPECT_LT(line.size(), 1024U) << line.substr(0, 300);
  }
}

// A document holds at most 256 listeners, with a clear refusal past that. They are the
// document's: a load that starts but commits no document (an answer without content) leaves them
// all working, and the next document that commits starts without any, also without those the old
// document added while the next one was loading.
TEST_F(PageCallBoundsGui, ListenersAreBoundedAndEndWithTheirDocument) {
  gtk_test::LoopbackServer next("<!doctype html><title>Next</title>", gtk_test::LoopbackServer::Answer::Held);
  run([&](const framework::AppHandle& app) {
    const auto requests = [&] {
      std::atomic<int> seen{-1};
      EXPECT_TRUE(app.run_on_main_thread([&] { seen = next.requests(); }));
      (void)test_support::wait_until([&] { return seen.load() >= 0; });
      return seen.load();
    };
    const std::string document = await_dashboard(app);
    // The bridge holds one listener of its own, the tray's restart.
    EXPECT_EQ(listen_until_refused(app, "dashboard://tick"), (Json{{"accepted", 255}, {"refusal", TOO_MANY_LISTENERS}}));

    // An answer without content: the load starts and ends, no document commits, and the dashboard
    // keeps its listeners, the bridge's among them.
    const auto finished = [&] {
      return std::ranges::count_if(log_lines(), [&](const std::string& line) {
        const auto entry = test_support::parse_log_line(line);
        return entry && entry->message == "page-load finished: " + next.origin() + "/empty";
      });
    };
    const auto finished_before = finished();
    ASSERT_TRUE(app.get_window("main")->navigate(next.origin() + "/empty"));
    ASSERT_TRUE(test_support::wait_until([&] { return requests() == 1 && finished() > finished_before; }))
        << "the load of the empty answer did not end";
    ASSERT_TRUE(app.run_on_main_thread([app] { (void)app.emit("velmora://tray-restart-backend", 41); }));
    EXPECT_TRUE(await_true(app, "window.__velmoraDesktopTrayRestartState.lastToken === 41"));
    EXPECT_EQ(listen_until_refused(app, "dashboard://tick"), (Json{{"accepted", 0}, {"refusal", TOO_MANY_LISTENERS}}));
    EXPECT_EQ(eval(app, "String(performance.timeOrigin)"), Json(document));

    // The dashboard makes room for ten; the next page, of another port, is asked for and held
    // back while the dashboard listens ten times more.
    EXPECT_EQ(await_value(app, "Promise.all(window.__stops.splice(0, 10).map(stop => stop())).then(done => done.length)"), Json(10));
    ASSERT_TRUE(app.get_window("main")->navigate(next.page_url()));
    ASSERT_TRUE(test_support::wait_until([&] { return requests() == 2; })) << "the next page was not asked for";
    EXPECT_EQ(listen_until_refused(app, "dashboard://late", 10), (Json{{"accepted", 10}, {"refusal", nullptr}}));
    ASSERT_TRUE(app.run_on_main_thread([&] { next.answer(); }));
    ASSERT_TRUE(await_true(app, "document.title === 'Next' && document.readyState === 'complete'"));
    EXPECT_EQ(listen_until_refused(app, "next://tick"), (Json{{"accepted", 256}, {"refusal", TOO_MANY_LISTENERS}}));
  });
}

// An event payload nested as deep as a call may carry reaches the listener; one nested deeper
// (10,000 levels among them) is refused with the bound's error, not lost without a word.
TEST_F(PageCallBoundsGui, DeepEventPayloadsAreDeliveredOrRefused) {
  run([&](const framework::AppHandle& app) {
    (void)await_dashboard(app);
    ASSERT_TRUE(eval(app, "window.__depths = []; 1"));
    ASSERT_EQ(await_value(app, "window.__APP_IPC__.event.listen('dashboard://deep', (e) => {"
                               " let depth = 0; for (let v = e.payload; Array.isArray(v); v = v[0]) { ++depth; }"
                               " window.__depths.push(depth); }).then(() => 1)"),
              Json(1));
    // The call's object and its arguments' object take two of the levels.
    const std::size_t deepest = framework::MAX_CALL_NESTING - 2;
    const struct {
      std::size_t depth;
      Json reply;
    } rows[] = {
        {deepest, Json()},
        {deepest + 1, Json{{"rejected", framework::CALL_TOO_DEEP_ERROR}}},
        {10'000, Json{{"rejected", framework::CALL_TOO_DEEP_ERROR}}},
    };
    for (const auto& row : rows) {
      EXPECT_EQ(await_value(app, "(() => { let v = []; for (let i = 1; i < " + std::to_string(row.depth) +
                                     "; ++i) { v = [v]; } return window.__APP_IPC__.invoke('plugin:event|emit',"
                                     " {event: 'dashboard://deep', payload: v}); })()"),
                row.reply)
          << row.depth;
    }
    EXPECT_TRUE(await_true(app, "window.__depths.length === 1"));
    EXPECT_EQ(eval(app, "window.__depths"), (Json{deepest}));
  });
}

}  // namespace
