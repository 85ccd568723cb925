// The GTK platform on its own, with a recording stand-in for the framework core: windows, the
// application scheme, the page bridge, events to pages, close requests, menus and signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "common/test_support.hpp"
#include "framework/gtk/compat.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "framework/call_limits.hpp"
#include "gtk_harness.hpp"
#include "held_page_calls.hpp"
#include "loopback_server.hpp"

namespace {

using framework::Json;
using gtk_test::pump_until;

// Address of the embedded index page under the application scheme. `open()`, `loads_of()` and
// several tests compare reported URLs against it verbatim, so the platform must report it in
// exactly this form.
constexpr const char* INDEX_URL = "app://localhost/index.html";

// Each test gets a freshly initialized platform whose core is `answer()`. `events` records what
// the platform reports: loads, close requests, window events, menu activations, signals and
// resource questions. The vectors below record what the pages sent.
class GtkPlatformTest : public ::testing::Test {
protected:
    // `on_call` is set before `initialize()` so that every page call from the first window on
    // reaches `answer()`. A failed `initialize` is fatal here, so no test body runs on a
    // half-built platform.
    void SetUp() override {
        // The lambda keeps `this`. `platform` is declared after `events` and `setup`, so by member
        // destruction order it is destroyed before them, and the pointer stored in `setup.events`
        // stays valid for its whole life.
        events.on_call = [this](framework::Invoke invoke) { answer(std::move(invoke)); };
        setup.events = &events;
        setup.assets = gtk_test::test_assets();
        setup.identifier = "org.example.gtkplatformtest";
        setup.product_name = "GTK platform test";
        auto initialized = platform.initialize(setup);
        ASSERT_TRUE(initialized) << initialized.error();
    }

    // The stand-in core: a few commands with fixed behaviour.
    void answer(framework::Invoke invoke) {
        // Every call is recorded before it is dispatched, unknown commands included. This lets
        // tests check the window label and page URL a call carried, or prove that no call arrived
        // at all.
        calls.push_back({invoke.command, invoke.window_label, invoke.page_url});
        // `echo` answers with the args unchanged, so the page sees exactly what crossed the bridge
        // in both directions.
        if (invoke.command == "echo") {
            invoke.responder.resolve(invoke.args);
        } else if (invoke.command == "fail") {
            // The rejection text is built from `args.why`, or from an empty string when the key is
            // absent. `{why: 'nope'}` gives `it failed: nope`.
            invoke.responder.reject("it failed: " + invoke.args.value("why", std::string()));
        } else if (invoke.command == "report") {
            // Reports are kept in arrival order. `wait_reports()` counts them and tests index them
            // by position.
            reports.push_back(invoke.args);
            invoke.responder.resolve(nullptr);
        } else if (invoke.command == "plugin:event|listen") {
            // Pre-increment makes the first listener id 1, and each later listen gets the next
            // number.
            invoke.responder.resolve(++next_event_id);
        } else if (invoke.command == "plugin:event|unlisten") {
            invoke.responder.resolve(nullptr);
        } else if (invoke.command == "later") {
            // The responder is moved out unanswered. The call stays pending in the page until a
            // test resolves the responder from `held`, moves it to another thread, or destroys it.
            held.push_back(std::move(invoke.responder));
        } else {
            // Any other command is rejected with its name, e.g. `no such command:
            // missing_command`.
            invoke.responder.reject("no such command: " + invoke.command);
        }
    }

    // Fixed 640x480 and a title of `Window <label>`, which `EmbeddedPageLoadsAndScriptsRun`
    // compares. The helper returns only after a finished load of exactly `url` was reported for
    // `label`.
    void open(const std::string& label, const std::string& url = INDEX_URL) {
        framework::WindowConfig config;
        config.label = label;
        config.title = "Window " + label;
        config.width = 640;
        config.height = 480;
        auto created = platform.create_window(config, url);
        ASSERT_TRUE(created) << created.error();
        ASSERT_TRUE(pump_until([&] { return events.finished(label, url); })) << "no finished load of " << url;
    }

    // Evaluates and waits for the JSON result (or the error text, prefixed "error: ").
    std::string eval_json(const std::string& label, const std::string& script) {
        // Stays empty until the platform calls back. The pump below polls it.
        std::optional<std::string> result;
        auto started = platform.eval_with_result(label, script, [&](std::expected<std::string, std::string> value) {
            // Success yields the page's JSON text, so strings keep their quotes, e.g. `"Bridge
            // test"` with the quote marks. Failure is folded into the same string with an `error:
            // ` prefix, so callers compare one value.
            result = value ? *value : "error: " + value.error();
        });
        // When evaluation could not start, no callback will come, so the start error is returned
        // at once instead of pumping.
        if (!started) {
            return "error: " + started.error();
        }
        EXPECT_TRUE(pump_until([&] { return result.has_value(); })) << "the page gave no result for: " << script;
        // `timeout` is returned only when `pump_until` gave up before the callback set `result`.
        return result.value_or("timeout");
    }

    void run_in_page(const std::string& label, const std::string& script) {
        // Wrapping in `void (...)` makes the whole script one expression whose value is undefined.
        // A promise or object the script yields is then not handed back as an evaluation result.
        // For example, `fetch(x)` becomes `void (fetch(x))`.
        auto started = platform.eval(label, "void (" + script + ")");
        ASSERT_TRUE(started) << started.error();
    }

    // The page loads of `label` reported from the `from`-th report on, as "Started <url>" or
    // "Finished <url>".
    std::vector<std::string> loads_of(const std::string& label, std::size_t from) const {
        // Only reports from index `from` on are read, so a test can take `events.loads.size()`
        // before an action and see just the loads that action caused.
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.loads.size(); ++i) {
            const auto& load = events.loads[i];
            // Reports of other windows are skipped. For example, with loads [Started main A,
            // Started second B, Finished main A] and `from` 0, `main` gives ["Started A",
            // "Finished A"].
            if (load.label == label) {
                out.push_back((load.kind == framework::PageLoadEvent::Kind::Started ? "Started " : "Finished ") + load.url);
            }
        }
        return out;
    }

    // Waits until the latest load report of `label` since the `from`-th is a finished load of `url`.
    testing::AssertionResult await_finished(const std::string& label, std::size_t from, const std::string& url) {
        // Only the latest report counts. If another load of the window starts after the wanted one
        // finished, the condition is false again until some load of `url` finishes last.
        if (pump_until([&] {
                auto seen = loads_of(label, from);
                return !seen.empty() && seen.back() == "Finished " + url;
            })) {
            return testing::AssertionSuccess();
        }
        // The failure message lists every load seen since `from`, so a wrong or missing URL shows
        // in the test output.
        return testing::AssertionFailure() << "no finished load of " << url << " in " << label
                                           << "; its loads: " << testing::PrintToString(loads_of(label, from));
    }

    // `count` is a running total over the whole test, so a test that already holds `i` reports
    // waits for `i + 1`.
    testing::AssertionResult wait_reports(std::size_t count) {
        if (pump_until([&] { return reports.size() >= count; })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "the pages sent " << reports.size() << " of " << count << " reports";
    }

    // What `answer()` saw of one call: the command, and the window label and page URL the platform
    // attached to it.
    struct Call {
        std::string command, window_label, page_url;
    };

    // Declared before `platform`, so it outlives it, as the comment in `SetUp` relies on.
    gtk_test::RecordingEvents events;
    framework::PlatformSetup setup;
    framework::gtk::GtkPlatform platform;
    std::vector<Json> reports;
    std::vector<Call> calls;
    // Responders of `later` calls, in the order the calls arrived.
    std::vector<framework::Responder> held;
    // Last id handed out for `plugin:event|listen`. It starts at 0 and is only ever incremented.
    int next_event_id = 0;
};

// Sends one call from the page and reports its outcome through "report".
std::string invoke_and_report(const std::string& command, const std::string& args_js) {
    // The command is dumped as a JSON string, which is also a valid JS string literal, while
    // `args_js` is pasted in as raw JS. For example, `("echo", "{n: 3}")` yields
    // `window.__APP_IPC__.invoke("echo", {n: 3}).then(...)`. Each use therefore makes two calls:
    // the command, then `report`.
    return "window.__APP_IPC__.invoke(" + Json(command).dump() + ", " + args_js +
           ").then(v => window.__APP_IPC__.invoke('report', {ok: true, value: v}),"
           " e => window.__APP_IPC__.invoke('report', {ok: false, error: e}))";
}

// Checks that the index page and its own script came through the scheme, that the page object is
// present, and that the platform's URL, title and visibility queries agree with the config
// `open()` used.
TEST_F(GtkPlatformTest, EmbeddedPageLoadsAndScriptsRun) {
    open("main");
    EXPECT_EQ(eval_json("main", "document.title"), R"("Bridge test")");
    EXPECT_EQ(eval_json("main", "document.getElementById('greeting').textContent"), R"("Hello from the embedded page")");
    // The page's own script came through the scheme with a script type.
    EXPECT_EQ(eval_json("main", "window.appScriptRan === true"), "true");
    EXPECT_EQ(eval_json("main", "typeof window.__APP_IPC__.invoke"), R"("function")");
    // The reported URL matches `INDEX_URL` exactly, with no normalization.
    EXPECT_EQ(*platform.url("main"), INDEX_URL);
    EXPECT_EQ(*platform.title("main"), "Window main");
    auto visible = platform.window_query("main", framework::WindowQuery::Visible);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible);
    // A load start came before the finish.
    ASSERT_FALSE(events.loads.empty());
    EXPECT_EQ(events.loads.front().kind, framework::PageLoadEvent::Kind::Started);
    EXPECT_EQ(events.loads.front().label, "main");
}

// Each case names a path under the scheme, the status expected, and the media type without
// parameters. The root path maps to HTML, an unknown file gets 404 as plain text, and a query
// string does not stop `other.html` being found.
TEST_F(GtkPlatformTest, SchemeAnswersWithStatusAndContentType) {
    open("main");
    struct Case {
        std::string path;
        int status;
        std::string type_prefix;
    };
    const std::vector<Case> cases{
        {"/index.html", 200, "text/html"},
        {"/", 200, "text/html"},
        {"/app.js", 200, "application/javascript"},
        {"/missing.css", 404, "text/plain"},
        {"/other.html?x=1", 200, "text/html"},
    };
    // All fetches are started without waiting, so they may be in flight together.
    for (const auto& c : cases) {
        run_in_page("main", "fetch(" + Json(c.path).dump() +
                                ").then(r => window.__APP_IPC__.invoke('report', {status: r.status, type: r.headers.get('content-type')}))");
    }
    ASSERT_TRUE(wait_reports(cases.size()));
    // Fetches may finish in any order: match by the expected pairs as a multiset.
    std::multiset<std::pair<int, std::string>> seen, expected;
    for (const auto& report : reports) {
        // A response without a content type has a null header, and this gives an empty type
        // instead of failing the `get<std::string>()`.
        std::string type = report["type"].is_string() ? report["type"].get<std::string>() : "";
        // Parameters after the first `;` are cut. For example, `text/html; charset=utf-8` becomes
        // `text/html`, which is what `type_prefix` holds.
        seen.insert({report["status"].get<int>(), type.substr(0, type.find(';'))});
    }
    for (const auto& c : cases) {
        expected.insert({c.status, c.type_prefix});
    }
    EXPECT_EQ(seen, expected);
}

// Paths that no file holds are answered by the application, for the scheme's own pages alone: a
// page of another origin in the same view never gets the question asked, whatever it fetches.
TEST_F(GtkPlatformTest, PathsBeyondTheFilesAreAnsweredToTheSchemesOwnPagesOnly) {
    // The application knows only `/state`. Every other path gets no answer and so falls through to
    // a 404.
    events.on_resource = [](std::string_view path) {
        return path == "/state" ? std::optional<std::string>("ready") : std::nullopt;
    };
    open("main");
    // `cache: 'no-store'` makes each fetch reach the scheme handler instead of a cached copy. Both
    // answers arrive as one array in the order of the paths, whatever order the fetches finish in.
    const std::string read_both =
        "Promise.all(['/state', '/nothing'].map(p => fetch(p, {cache: 'no-store'}).then(r => r.text()"
        ".then(t => ({status: r.status, type: r.headers.get('content-type'), text: t})))))"
        ".then(v => window.__APP_IPC__.invoke('report', v))";
    run_in_page("main", read_both);
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0], Json::parse(R"([{"status": 200, "type": "text/plain; charset=utf-8", "text": "ready"},
                                          {"status": 404, "type": "text/plain; charset=utf-8", "text": "Not Found"}])"));
    // Each question is recorded as `<label> <path>`. A multiset is used because the two fetches
    // may reach the handler in either order.
    std::multiset<std::string> asks(events.resource_asks.begin(), events.resource_asks.end());
    EXPECT_EQ(asks, (std::multiset<std::string>{"main /nothing", "main /state"}));

    gtk_test::LoopbackServer server;
    // A port of 0 would mean the server is not listening, and then nothing after this could load.
    ASSERT_NE(server.port(), 0);
    const std::string loopback = fmt::format("http://127.0.0.1:{}/page.html", server.port());
    // Taken before the page navigates, so `await_finished` looks only at the loads of this
    // navigation.
    const std::size_t from = events.loads.size();
    run_in_page("main", "window.location.replace(" + Json(loopback).dump() + ")");
    ASSERT_TRUE(await_finished("main", from, loopback)) << "no finished load of " << loopback;
    // Cleared so the check below counts only questions caused by the loopback page.
    events.resource_asks.clear();
    // A CORS read, an opaque one, and a script element: none gets an answer out of the shell.
    run_in_page("main", R"JS(Promise.all([
        fetch('app://localhost/state').then(r => r.text()).then(t => 'read ' + t, e => 'refused'),
        fetch('app://localhost/state', {mode: 'no-cors'}).then(r => r.text()).then(t => 'opaque ' + t, e => 'refused'),
        new Promise(done => { const s = document.createElement('script'); s.src = 'app://localhost/state';
                              s.onload = () => done('script ran'); s.onerror = () => done('script failed');
                              document.head.appendChild(s); })])
      .then(v => window.__APP_IPC__.invoke('report', v)))JS");
    ASSERT_TRUE(wait_reports(2));
    // The CORS read rejects, the opaque response reads as empty text (hence `opaque ` with nothing
    // after it), and the script element fails to load.
    EXPECT_EQ(reports[1], Json::parse(R"(["refused", "opaque ", "script failed"])"));
    // Not even a question reached the application for the loopback page's three requests.
    EXPECT_EQ(events.resource_asks, std::vector<std::string>{});
}

// Each case is one call from the page and the report it must produce. A missing argument
// (`undefined`) arrives as an empty object, plain values come back as the whole answer, and quotes
// and escapes survive the round trip.
TEST_F(GtkPlatformTest, InvokeResolvesAndRejects) {
    open("main");
    struct Case {
        std::string command;
        std::string args_js;
        Json expected;
    };
    const std::vector<Case> cases{
        {"echo", "{a: [1, 2], b: 'x', c: null}", Json{{"ok", true}, {"value", Json{{"a", {1, 2}}, {"b", "x"}, {"c", nullptr}}}}},
        {"echo", "undefined", Json{{"ok", true}, {"value", Json::object()}}},
        // Plain values as the whole answer.
        {"echo", "true", Json{{"ok", true}, {"value", true}}},
        {"echo", "false", Json{{"ok", true}, {"value", false}}},
        {"echo", "null", Json{{"ok", true}, {"value", nullptr}}},
        {"echo", "'a \"quoted\"\\n text'", Json{{"ok", true}, {"value", "a \"quoted\"\n text"}}},
        {"echo", "1.5", Json{{"ok", true}, {"value", 1.5}}},
        {"fail", "{why: 'nope'}", Json{{"ok", false}, {"error", "it failed: nope"}}},
        {"missing_command", "{}", Json{{"ok", false}, {"error", "no such command: missing_command"}}},
    };
    // The cases run one at a time, each waiting for its report before the next starts, so
    // `reports[i]` always belongs to case `i`.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        run_in_page("main", invoke_and_report(cases[i].command, cases[i].args_js));
        ASSERT_TRUE(wait_reports(i + 1)) << cases[i].command;
        EXPECT_EQ(reports[i], cases[i].expected) << cases[i].command << " " << cases[i].args_js;
    }
}

// Twenty `echo` calls are pending together, and a twenty-first is started from inside the first
// one's handler. The report lists every answer's `n` in call order, with the nested one last, so a
// lost, crossed or duplicated reply shows up.
TEST_F(GtkPlatformTest, CallsMadeTogetherAreEachAnswered) {
    open("main");
    // Twenty calls wait together; one more is made from the first answer's handler.
    run_in_page("main", R"((() => {
      const api = window.__APP_IPC__;
      let nested = null;
      const calls = [];
      for (let i = 0; i < 20; i++) calls.push(api.invoke('echo', {n: i}));
      calls[0].then(() => { nested = api.invoke('echo', {n: 'nested'}); });
      Promise.all(calls).then((values) => nested.then((last) => api.invoke('report', {values: [...values, last].map((v) => v.n)})),
                              (error) => api.invoke('report', {error: String(error)}));
    })())");
    ASSERT_TRUE(wait_reports(1));
    // The expected report is `[0, 1, ..., 19, "nested"]`.
    Json expected = Json::array();
    for (int i = 0; i < 20; ++i) {
        expected.push_back(i);
    }
    expected.push_back("nested");
    EXPECT_EQ(reports[0], (Json{{"values", expected}}));
}

// Two windows exist, and the call is made in the second. The platform must attach that window's
// label and its view's current URL, not those of `main`.
TEST_F(GtkPlatformTest, CallsCarryTheWindowLabelAndTheViewsUrl) {
    open("main");
    open("second", "app://localhost/other.html");
    run_in_page("second", invoke_and_report("echo", "{}"));
    ASSERT_TRUE(wait_reports(1));
    // `calls.front()` is the `echo`, because `invoke_and_report` only sends `report` after the
    // echo is answered.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().command, "echo");
    EXPECT_EQ(calls.front().window_label, "second");
    EXPECT_EQ(calls.front().page_url, "app://localhost/other.html");
}

TEST_F(GtkPlatformTest, OnlyThePageObjectReachesTheNativeSide) {
    open("main");
    // The page object took the native call function before the page's scripts ran: they find no
    // trace of it, and there is no script message handler to post to.
    run_in_page("main",
                "window.__APP_IPC__.invoke('report', {handler: typeof (window.webkit && window.webkit.messageHandlers &&"
                " window.webkit.messageHandlers.appIpc), native: typeof window.__APP_IPC_NATIVE__,"
                " found: Object.getOwnPropertyNames(window).filter((name) => /NATIVE/i.test(name))})");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0], (Json{{"handler", "undefined"}, {"native", "undefined"}, {"found", Json::array()}}));
    // A function the page puts under that name answers nothing in the page object's place.
    run_in_page("main",
                "(window.__APP_IPC_NATIVE__ = (text, answer) => answer('{\"ok\":true,\"value\":\"forged\"}'),"
                " window.__APP_IPC__.invoke('echo', {n: 'real'}).then((v) => window.__APP_IPC__.invoke('report', {echo: v})))");
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports[1], (Json{{"echo", Json{{"n", "real"}}}}));
    // Only the page object's genuine calls reached the core.
    for (const auto& call : calls) {
        EXPECT_TRUE(call.command == "report" || call.command == "echo") << call.command;
    }
}

// A call over the size bound is refused in the web process with the window's own refusal, and is
// never copied to the window; one of the largest size is answered. The bound counts bytes of UTF-8:
// a text of two-byte characters passes it at half the length.
TEST_F(GtkPlatformTest, CallsOverTheSizeBoundNeverLeaveTheWebProcess) {
    // `Seen` counts the two-string user messages the web process sends, and keeps the largest call
    // text among them.
    open("main");
    struct Seen {
        std::size_t messages = 0;
        std::size_t largest = 0;
    } seen;
    // An emission hook on the web view class sees `user-message-received` for every view. That
    // covers what actually crossed from the web process, whatever the platform then does with it.
    const guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
            // `values[0]` holds the emitting view and `values[1]` the first signal argument, the
            // message. A shorter argument list is ignored.
            auto* message = count > 1 ? WEBKIT_USER_MESSAGE(g_value_get_object(&values[1])) : nullptr;
            GVariant* parameters = message != nullptr ? webkit_user_message_get_parameters(message) : nullptr;
            // Only messages whose parameters are two strings are counted, and the call text is the
            // second of them.
            if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
                GVariant* text = g_variant_get_child_value(parameters, 1);
                auto* seen = static_cast<Seen*>(data);
                seen->messages += 1;
                // The serialized size of a string variant includes its trailing NUL. Subtracting
                // one gives the text's UTF-8 byte length.
                seen->largest = std::max(seen->largest, g_variant_get_size(text) - 1);
                g_variant_unref(text);
            }
            // Returning TRUE keeps the hook installed for later emissions. It is removed
            // explicitly after the cases.
            return TRUE;
        },
        &seen, nullptr);
    // {"command":"echo","args":"<text>"} has 28 bytes around the text.
    const std::size_t largest_text = framework::MAX_CALL_TEXT_BYTES - 28;
    struct Case {
        std::string name;
        std::string text_js;
        Json expected;
    };
    // `é` is two bytes in UTF-8, so `largest_text / 2 + 1` of them is `largest_text + 2` bytes
    // when `largest_text` is even and `+ 1` when it is odd. Either is over the bound, though the
    // JS length is about half.
    const Case cases[] = {
        {"the largest call", fmt::format("'x'.repeat({})", largest_text), Json{{"ok", true}, {"length", largest_text}}},
        {"one byte more", fmt::format("'x'.repeat({})", largest_text + 1),
         Json{{"ok", false}, {"error", framework::CALL_TOO_LARGE_ERROR}}},
        {"two-byte characters", fmt::format("'\u00e9'.repeat({})", largest_text / 2 + 1),
         Json{{"ok", false}, {"error", framework::CALL_TOO_LARGE_ERROR}}},
        {"sixteen megabytes", "'x'.repeat(16 * 1024 * 1024)", Json{{"ok", false}, {"error", framework::CALL_TOO_LARGE_ERROR}}},
    };
    // Each case reports either the length of the echoed string or the rejection text, and waits
    // for its report before the next case starts.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        run_in_page("main", "window.__APP_IPC__.invoke('echo', " + cases[i].text_js +
                                ").then(v => window.__APP_IPC__.invoke('report', {ok: true, length: v.length}),"
                                " e => window.__APP_IPC__.invoke('report', {ok: false, error: e}))");
        ASSERT_TRUE(wait_reports(i + 1)) << cases[i].name;
        EXPECT_EQ(reports[i], cases[i].expected) << cases[i].name;
    }
    g_signal_remove_emission_hook(signal, hook);
    // The biggest text that crossed is exactly the bound, so the largest allowed call was sent
    // whole, and nothing larger was.
    EXPECT_EQ(seen.largest, framework::MAX_CALL_TEXT_BYTES);
    // The largest call and its report, and one report for each refused call.
    EXPECT_EQ(seen.messages, std::size(cases) + 1);
    // The core saw exactly one `echo`, the largest allowed call.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& call) { return call.command == "echo"; }), 1);
}

// A document whose address has no origin to write (data:, about:blank) shares the committed
// origin of no other: its calls are refused, even where every page gets the page object.
TEST_F(GtkPlatformTest, CallsOfADocumentWithoutAnOriginAreRefused) {
    open("main");
    // Each URL replaces the page in the same window. The loop checks each one independently.
    for (const std::string url : {"data:text/html,<title>data</title>", "about:blank"}) {
        const std::size_t from = events.loads.size();
        ASSERT_TRUE(platform.navigate("main", url));
        ASSERT_TRUE(await_finished("main", from, url));
        // The page object is injected into these documents too, so the refusal must come from the
        // origin check, not from a missing object.
        ASSERT_EQ(eval_json("main", "typeof window.__APP_IPC__"), R"("object")") << url;
        // The script ends in `1`, so the evaluation answers at once with `1` instead of waiting on
        // the promise. The outcome is left in `window.__outcome` for polling.
        ASSERT_EQ(eval_json("main", "window.__outcome = null; window.__APP_IPC__.invoke('echo', {n: 1})"
                                    ".then(v => { window.__outcome = 'answered'; }, e => { window.__outcome = e; }); 1"),
                  "1");
        std::string outcome;
        // Polls the page until the handler has run. `eval_json` returns the text `null` while
        // nothing has arrived yet.
        ASSERT_TRUE(pump_until([&] {
            outcome = eval_json("main", "window.__outcome");
            return outcome != "null";
        })) << url;
        EXPECT_EQ(outcome, R"("the calling document is not the page the window shows")") << url;
    }
    // The streamed message, with its `calls.front()`, is only evaluated when the assertion fails,
    // which means `calls` is not empty.
    EXPECT_TRUE(calls.empty()) << calls.front().command << " from " << calls.front().page_url;
}

// A page that goes on calling while the window loads the next page, of another origin on the same
// site (so the same web process, whose page already names the next address while it loads): each
// call names the document that made it, and a call still on its way when the next document has
// committed is refused, never taken for the next document's. The calls are held back until then,
// as if each had been on its way that long; the next page is answered only after the old one has
// made calls during its load.
TEST_F(GtkPlatformTest, CallsOfAPageLeftBehindAreNeverTakenForTheNextPages) {
    gtk_test::LoopbackServer first;
    // This server holds its answer until `answer()` is called, which keeps the window in the
    // middle of loading the next page for as long as the test needs.
    gtk_test::LoopbackServer next("<!doctype html><title>Next</title>", gtk_test::LoopbackServer::Answer::Held);
    open("main", first.page_url());
    // `HeldPageCalls` intercepts the page's calls on this view and keeps them back. It reports how
    // many were made and which document each one named.
    gtk_test::HeldPageCalls held(platform.window("main")->web_view());
    // A call every 2 ms. Rejections are swallowed, so refused calls raise no unhandled-rejection
    // noise.
    run_in_page("main", "setInterval(() => window.__APP_IPC__.invoke('echo', {}).catch(() => {}), 2)");
    ASSERT_TRUE(pump_until([&] { return held.count() >= 5; })) << "the page made no calls";
    const std::size_t from = events.loads.size();
    ASSERT_TRUE(platform.navigate("main", next.page_url()));
    // The next page's request has come: the web process is loading it.
    ASSERT_TRUE(pump_until([&] { return next.requests() == 1; })) << "the next page was not asked for";
    // Twenty more calls made after this point were made while the next page was loading.
    const std::size_t asked_at = held.count();
    ASSERT_TRUE(pump_until([&] { return held.count() >= asked_at + 20; }))
        << "the page made no calls while the next one loaded";
    next.answer();
    ASSERT_TRUE(await_finished("main", from, next.page_url()));
    EXPECT_EQ(eval_json("main", "document.title"), R"("Next")");
    // Every held call must name the first page, including those made while the next page's address
    // was already the view's.
    const auto documents = held.documents();
    EXPECT_EQ(std::count(documents.begin(), documents.end(), first.page_url()), std::ssize(documents))
        << "a call named another document than the one that made it: " << testing::PrintToString(documents);
    // The held calls are delivered only now, after the next document has committed. All must be
    // refused, so none reaches `answer()`.
    held.release();
    // `calls.front()` in the message runs only on failure, when `calls` is not empty.
    EXPECT_TRUE(calls.empty()) << calls.size() << " calls taken, the first as from " << calls.front().page_url;
    // The next page's own calls go through.
    run_in_page("main", invoke_and_report("echo", "{n: 2}"));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0], (Json{{"ok", true}, {"value", {{"n", 2}}}}));
    // The last recorded call is this test's `report`, made by the new page, so it carries the next
    // page's URL.
    EXPECT_EQ(calls.back().page_url, next.page_url());
}

TEST_F(GtkPlatformTest, EmittedEventReachesTheListenerUntilUnlisten) {
    open("main");
    // `listen` goes through `plugin:event|listen`, which `answer()` resolves with an id. The
    // resolved unlisten function is kept on `window.stopTick` for later.
    run_in_page("main", R"(window.__APP_IPC__.event.listen('tick', (e) => window.__APP_IPC__.invoke('report', {event: e.event, payload: e.payload}))
        .then((unlisten) => { window.stopTick = unlisten; return window.__APP_IPC__.invoke('report', {listening: true}); }))");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0], (Json{{"listening", true}}));

    // The payload contains quotes and `</script>`, text that must reach the listener unchanged, as
    // the comparison below checks.
    auto emitted = platform.emit_to_page("main", "tick", Json{{"n", 1}, {"text", "a \"quoted\" </script>"}});
    ASSERT_TRUE(emitted) << emitted.error();
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports[1], (Json{{"event", "tick"}, {"payload", {{"n", 1}, {"text", "a \"quoted\" </script>"}}}}));

    // An event of another name reaches nobody; after unlisten, "tick" reaches nobody either.
    EXPECT_EQ(eval_json("main", "window.__APP_IPC__.__internals.dispatchEvent('tock', 1)"), "0");
    run_in_page("main", "window.stopTick().then(() => window.__APP_IPC__.invoke('report', {stopped: true}))");
    ASSERT_TRUE(wait_reports(3));
    // After `stopTick` resolved, the same event name reaches no listener either.
    EXPECT_EQ(eval_json("main", "window.__APP_IPC__.__internals.dispatchEvent('tick', 2)"), "0");
    ASSERT_GE(calls.size(), 2U);
    // Unlistening must also have been reported to the core, not only dropped in the page.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.command == "plugin:event|unlisten"; }));
}

TEST_F(GtkPlatformTest, ReplyFromAnotherThreadReachesThePage) {
    open("main");
    run_in_page("main", invoke_and_report("later", "{}"));
    ASSERT_TRUE(pump_until([&] { return held.size() == 1; })) << "the call was not held";
    // The responder is moved into the worker and resolved there. The reply must still reach the
    // page through the main loop.
    std::thread worker([responder = std::move(held.front())]() mutable { responder.resolve(Json{{"from", "worker"}}); });
    // Drops the moved-from entry so `held` holds nothing live.
    held.clear();
    ASSERT_TRUE(wait_reports(1));
    // Joined only after the report arrived, which means the worker's reply was delivered.
    worker.join();
    EXPECT_EQ(reports[0], (Json{{"ok", true}, {"value", {{"from", "worker"}}}}));
}

TEST_F(GtkPlatformTest, DroppedResponderRejectsTheCall) {
    open("main");
    run_in_page("main", invoke_and_report("later", "{}"));
    ASSERT_TRUE(pump_until([&] { return held.size() == 1; })) << "the call was not held";
    // Destroying the only responder without answering must reject the page's pending call with
    // some error text.
    held.clear();
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0]["ok"], false);
    EXPECT_TRUE(reports[0]["error"].is_string());
}

TEST_F(GtkPlatformTest, ReplyForADestroyedWindowGoesNowhere) {
    open("main");
    run_in_page("main", invoke_and_report("later", "{}"));
    ASSERT_TRUE(pump_until([&] { return held.size() == 1; })) << "the call was not held";
    // The window goes away while its call is still held.
    ASSERT_TRUE(platform.destroy_window("main"));
    ASSERT_TRUE(pump_until([&] { return !events.destroyed.empty(); })) << "the window was not destroyed";
    EXPECT_EQ(events.destroyed, std::vector<std::string>{"main"});
    // The label is gone from the platform once destruction was reported.
    EXPECT_EQ(platform.eval("main", "1").error(), "window not found: main");

    // Resolving after the window is destroyed must not crash, and must not reach another window.
    std::thread worker([responder = std::move(held.front())]() mutable { responder.resolve("too late"); });
    held.clear();
    worker.join();
    // Posting a task and waiting for it gives the main loop turns after the late reply, so any
    // work that reply queued is handled before the test goes on.
    bool drained = false;
    ASSERT_TRUE(platform.post([&] { drained = true; }));
    ASSERT_TRUE(pump_until([&] { return drained; })) << "the main loop did not drain";

    // The bridge still works for a new window.
    open("again");
    run_in_page("again", invoke_and_report("echo", "{n: 3}"));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports[0], (Json{{"ok", true}, {"value", {{"n", 3}}}}));
}

TEST_F(GtkPlatformTest, CloseRequestCanBeHeldBack) {
    open("main");
    // With `allow_close` false, the recording core refuses the close request.
    events.allow_close = false;
    // Goes through GTK's own close, as a user closing the window would.
    gtk_window_close(platform.window("main")->gtk_window());
    ASSERT_TRUE(pump_until([&] { return events.close_requests.size() == 1; })) << "no close request arrived";
    EXPECT_TRUE(events.destroyed.empty());
    // The refused close left the window and its page working.
    ASSERT_NE(platform.window("main"), nullptr);
    EXPECT_EQ(eval_json("main", "1 + 1"), "2");

    events.allow_close = true;
    gtk_window_close(platform.window("main")->gtk_window());
    ASSERT_TRUE(pump_until([&] { return !events.destroyed.empty(); })) << "the window was not destroyed";
    // Both requests were reported, and only the allowed one destroyed the window.
    EXPECT_EQ(events.close_requests.size(), 2U);
    EXPECT_EQ(platform.window_query("main", framework::WindowQuery::Visible).error(), "window not found: main");
}

TEST_F(GtkPlatformTest, WindowOperationsChangeRealState) {
    open("main");
    using framework::WindowOp;
    using framework::WindowQuery;
    // Each operation is checked through a query, not just through its return value.
    ASSERT_TRUE(platform.window_do("main", WindowOp::Hide));
    EXPECT_FALSE(*platform.window_query("main", WindowQuery::Visible));
    ASSERT_TRUE(platform.window_do("main", WindowOp::Show));
    EXPECT_TRUE(*platform.window_query("main", WindowQuery::Visible));
    ASSERT_TRUE(platform.set_title("main", "Renamed"));
    EXPECT_EQ(*platform.title("main"), "Renamed");
    // Navigating replaces the document, so the page object must be injected into the new one as
    // well, as checked below.
    ASSERT_TRUE(platform.navigate("main", "app://localhost/other.html"));
    ASSERT_TRUE(pump_until([&] { return events.finished("main", "app://localhost/other.html"); })) << "no finished load of app://localhost/other.html";
    EXPECT_EQ(eval_json("main", "document.title"), R"("Other")");
    // The page object is injected again into the new document.
    EXPECT_EQ(eval_json("main", "typeof window.__APP_IPC__.event.listen"), R"("function")");
    // An unknown label is an error carrying that label.
    EXPECT_EQ(platform.window_do("nobody", WindowOp::Show).error(), "window not found: nobody");

    // A size change made through the window system comes back as a Resized event.
    gtk_window_resize(platform.window("main")->gtk_window(), 700, 520);
    auto resized_to = [&](std::uint32_t w, std::uint32_t h) {
        // Searches every recorded window event, so earlier `Resized` events with other sizes do
        // not matter.
        return std::any_of(events.window_events.begin(), events.window_events.end(), [&](const auto& entry) {
            return entry.first == "main" && entry.second.kind == framework::WindowEvent::Kind::Resized &&
                   entry.second.width == w && entry.second.height == h;
        });
    };
    EXPECT_TRUE(pump_until([&] { return resized_to(700, 520); })) << "the window was not resized to 700x520";
}

// A navigation that the page starts itself: the view's URI stays on the old page until the new one
// commits, but the load start already names the page being loaded.
TEST_F(GtkPlatformTest, ScriptNavigationStartReportsTheUrlBeingLoaded) {
    gtk_test::LoopbackServer server;
    ASSERT_NE(server.port(), 0);
    const std::string loopback = fmt::format("http://127.0.0.1:{}/page.html", server.port());
    open("main");

    // The loads are counted before the page navigates itself, so only this navigation's reports
    // are compared.
    std::size_t from = events.loads.size();
    run_in_page("main", "window.location.replace(" + Json(loopback).dump() + ")");
    ASSERT_TRUE(await_finished("main", from, loopback)) << "no finished load of " << loopback;
    // Exactly two reports, and the start already names the loopback address, although the view
    // still showed the index page then.
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{"Started " + loopback, "Finished " + loopback}));
    EXPECT_EQ(eval_json("main", "document.title"), R"("Loopback")");

    // Back to an application page, by a link-like assignment this time.
    const std::string other = "app://localhost/other.html";
    from = events.loads.size();
    // An assignment to `href`, unlike `replace`, keeps the old entry in history. It must report
    // its loads the same way.
    run_in_page("main", "window.location.href = " + Json(other).dump());
    ASSERT_TRUE(await_finished("main", from, other)) << "no finished load of " << other;
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{"Started " + other, "Finished " + other}));
}

// Loads requested from the native side report their URL as well: a navigation and two reloads
// (one from the window, one from the page).
TEST_F(GtkPlatformTest, NavigationAndReloadStartsReportTheUrlBeingLoaded) {
    gtk_test::LoopbackServer server;
    ASSERT_NE(server.port(), 0);
    const std::string loopback = fmt::format("http://127.0.0.1:{}/page.html", server.port());
    open("main");

    // Three native-side loads follow: a navigation, a window reload, and a page reload. Each must
    // report a start and a finish of the loopback URL, with nothing between them.
    std::size_t from = events.loads.size();
    ASSERT_TRUE(platform.navigate("main", loopback));
    ASSERT_TRUE(await_finished("main", from, loopback));
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{"Started " + loopback, "Finished " + loopback}));

    from = events.loads.size();
    ASSERT_TRUE(platform.window_do("main", framework::WindowOp::Reload));
    ASSERT_TRUE(await_finished("main", from, loopback));
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{"Started " + loopback, "Finished " + loopback}));

    from = events.loads.size();
    run_in_page("main", "window.location.reload()");
    ASSERT_TRUE(await_finished("main", from, loopback));
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{"Started " + loopback, "Finished " + loopback}));

    // And from a loopback page back to the application's own page, by the page.
    from = events.loads.size();
    // `INDEX_URL` is wrapped in `std::string` so that `Json` dumps it as a string, making it a
    // quoted JS literal.
    run_in_page("main", "window.location.replace(" + Json(std::string(INDEX_URL)).dump() + ")");
    ASSERT_TRUE(await_finished("main", from, INDEX_URL));
    EXPECT_EQ(loads_of("main", from), (std::vector<std::string>{std::string("Started ") + INDEX_URL, std::string("Finished ") + INDEX_URL}));
}

TEST_F(GtkPlatformTest, MenuTextsAndMarksChangeAndOnlyUserChoicesAreReported) {
    using Kind = framework::MenuItemOptions::Kind;
    // Items are created by id before the tray that lists them. Item 2 is a check item that starts
    // checked, and item 3 is a separator.
    ASSERT_TRUE(platform.create_menu_item(1, {Kind::Item, "open", "Open", true, false}));
    ASSERT_TRUE(platform.create_menu_item(2, {Kind::Check, "autostart", "Start at login", true, true}));
    ASSERT_TRUE(platform.create_menu_item(3, {Kind::Separator, "", "", true, false}));
    ASSERT_TRUE(platform.create_menu_item(4, {Kind::Item, "quit", "Quit", true, false}));
    framework::TrayOptions tray;
    tray.id = "main-tray";
    // 16x16 RGBA, every byte 0x80, so the written image's alpha can be checked at the end.
    tray.icon = framework::Icon{std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16};
    tray.tooltip = "Test tray";
    tray.menu = {1, 2, 3, 4};
    auto created = platform.create_tray(tray);
    ASSERT_TRUE(created) << created.error();

    GtkMenu* menu = platform.status_icons()->menu("main-tray");
    ASSERT_NE(menu, nullptr);
    // Menu children in order, with separators shown as `---` and a missing label as an empty
    // string.
    auto labels = [&] {
        std::vector<std::string> out;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* it = children; it != nullptr; it = it->next) {
            const char* label = GTK_IS_SEPARATOR_MENU_ITEM(it->data) ? "---" : gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
            out.emplace_back(label != nullptr ? label : "");
        }
        g_list_free(children);
        return out;
    };
    // The second child is item 2, the check item. It is looked up again each time, never cached.
    auto check_widget = [&] {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        auto* widget = GTK_CHECK_MENU_ITEM(g_list_nth_data(children, 1));
        g_list_free(children);
        return widget;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Open", "Start at login", "---", "Quit"}));
    EXPECT_TRUE(gtk_check_menu_item_get_active(check_widget()));

    // Changes from a worker thread, carried over like the core does, while the main thread pumps.
    std::atomic<bool> done = false;
    // The worker does not touch GTK itself. It posts a closure, and both changes run on the main
    // thread while `pump_until` turns the loop.
    std::thread worker([&] {
        (void)platform.post([&] {
            (void)platform.set_menu_item_text(1, "Show window");
            (void)platform.set_menu_item_checked(2, false);
            done = true;
        });
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); })) << "the work posted to the main thread did not run";
    worker.join();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Show window", "Start at login", "---", "Quit"}));
    EXPECT_FALSE(gtk_check_menu_item_get_active(check_widget()));
    EXPECT_EQ(*platform.menu_item_text(1), "Show window");
    EXPECT_FALSE(*platform.menu_item_checked(2));
    // Setting the text and the mark from code must not fire an activation event.
    EXPECT_TRUE(events.activated.empty()) << "a programmatic change was reported as a menu event";

    // A user's choice: the check mark flips and the event names the item.
    gtk_menu_item_activate(GTK_MENU_ITEM(check_widget()));
    // Not asserted; the `EXPECT_EQ` below reports a missing event.
    gtk_test::pump_until([&] { return !events.activated.empty(); });
    EXPECT_EQ(events.activated, std::vector<framework::MenuItemId>{2});
    EXPECT_TRUE(*platform.menu_item_checked(2));

    // Changing the mark on a plain item, or the text of an unknown id, is refused with these
    // texts.
    EXPECT_EQ(platform.set_menu_item_checked(1, true).error(), "menu item 1 is not a check item");
    EXPECT_EQ(platform.set_menu_item_text(99, "x").error(), "menu item not found: 99");
    // The icon image was written for the indicator (off the main thread), which then appears.
    ASSERT_TRUE(pump_until([&] { return platform.status_icons()->indicator("main-tray") != nullptr; })) << "the tray indicator main-tray did not appear";
    // The indicator names the image by its absolute path and has no icon theme path: with one, the
    // library's fallback without a StatusNotifierWatcher (this test has none) reads out of bounds
    // (see compat::new_indicator).
    AppIndicator* indicator = platform.status_icons()->indicator("main-tray");
    // The image is named `<tray id>-1.png` under the runtime directory's `icons` folder.
    const std::filesystem::path image_file = platform.runtime_dir() / "icons" / "main-tray-1.png";
    EXPECT_TRUE(image_file.is_absolute());
    // Read as properties: the program calls the indicator library only through its loaded table.
    gchar* icon_name = nullptr;
    gchar* icon_theme_path = nullptr;
    // Both properties are copied out and must be freed with `g_free`.
    g_object_get(indicator, "icon-name", &icon_name, "icon-theme-path", &icon_theme_path, nullptr);
    EXPECT_STREQ(icon_name, image_file.c_str());
    EXPECT_EQ(icon_theme_path, nullptr);
    g_free(icon_name);
    g_free(icon_theme_path);
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(image_file.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 16);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    // The first pixel's alpha is still 0x80, so transparency survived the written PNG.
    EXPECT_EQ(gdk_pixbuf_get_pixels(image)[3], 0x80);
    g_object_unref(image);
}

TEST_F(GtkPlatformTest, TerminationSignalsAreReportedInsteadOfEndingTheProcess) {
    // The process must survive `SIGTERM` and `SIGINT`. Each is reported to the core, in the order
    // raised.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_TRUE(pump_until([&] { return !events.signals.empty(); })) << "no signal was reported";
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(pump_until([&] { return events.signals.size() == 2; })) << "the second signal was not reported; seen: " << events.signals.size();
    EXPECT_EQ(events.signals, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST_F(GtkPlatformTest, EvaluationWithoutAPageFails) {
    framework::WindowConfig config;
    config.label = "blank";
    // An empty URL gives a window with no page. Evaluation must then fail with this text instead
    // of waiting for a result.
    ASSERT_TRUE(platform.create_window(config, ""));
    EXPECT_EQ(platform.eval("blank", "1").error(), "the web view of window blank has no page yet");
}

TEST_F(GtkPlatformTest, SnapshotShowsThePage) {
    open("main");
    // The process id in the name keeps concurrent test runs from writing the same file.
    const std::filesystem::path file = std::filesystem::path(g_get_tmp_dir()) / fmt::format("gtk-snapshot-{}.png", getpid());
    std::optional<std::expected<void, std::string>> outcome;
    auto started = platform.snapshot_png("main", file, [&](std::expected<void, std::string> result) { outcome = std::move(result); });
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(pump_until([&] { return outcome.has_value(); })) << "no outcome arrived";
    ASSERT_TRUE(*outcome) << outcome->error();
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    EXPECT_GT(gdk_pixbuf_get_width(image), 100);
    EXPECT_GT(gdk_pixbuf_get_height(image), 100);
    // The heading's dark text is somewhere on the white page.
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    bool dark = false;
    // Stops at the first pixel whose red, green and blue are all below 80.
    for (int y = 0; y < gdk_pixbuf_get_height(image) && !dark; ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(image) && !dark; ++x) {
            // Rows are addressed by rowstride, because rows may be padded beyond `width *
            // channels` bytes.
            const guchar* p = pixels + y * stride + x * channels;
            dark = p[0] < 80 && p[1] < 80 && p[2] < 80;
        }
    }
    EXPECT_TRUE(dark) << "the snapshot is blank";
    g_object_unref(image);
    std::filesystem::remove(file);
}

TEST_F(GtkPlatformTest, ThemeReachesThePagesColourScheme) {
    open("main");
    const std::string query = "window.matchMedia('(prefers-color-scheme: dark)').matches";
    ASSERT_TRUE(platform.set_theme("main", framework::Theme::Dark));
    // Each wait allows 10 seconds, scaled as the message shows, since the page's media query can
    // lag behind the theme change.
    EXPECT_TRUE(pump_until([&] { return eval_json("main", query) == "true"; }, std::chrono::seconds(10)))
        << "the page did not report true within " << test_support::scaled(std::chrono::seconds(10)) << ": " << query;
    ASSERT_TRUE(platform.set_theme("main", framework::Theme::Light));
    EXPECT_TRUE(pump_until([&] { return eval_json("main", query) == "false"; }, std::chrono::seconds(10)))
        << "the page did not report false within " << test_support::scaled(std::chrono::seconds(10)) << ": " << query;
    EXPECT_EQ(platform.set_theme("nobody", framework::Theme::Dark).error(), "window not found: nobody");
}

// Min size 300x200. The window starts hidden but must still load its page, and it stays hidden
// until shown.
TEST_F(GtkPlatformTest, WindowHiddenAtStartLoadsItsPageUnseen) {
    framework::WindowConfig config;
    config.label = "hidden";
    config.visible = false;
    config.min_width = 300;
    config.min_height = 200;
    ASSERT_TRUE(platform.create_window(config, INDEX_URL));
    ASSERT_TRUE(pump_until([&] { return events.finished("hidden", INDEX_URL); })) << "no finished load of the hidden window";
    EXPECT_FALSE(*platform.window_query("hidden", framework::WindowQuery::Visible));
    EXPECT_EQ(eval_json("hidden", "document.title"), R"("Bridge test")");
    GtkWindow* window = platform.window("hidden")->gtk_window();
    ASSERT_TRUE(platform.window_do("hidden", framework::WindowOp::Show));
    EXPECT_TRUE(*platform.window_query("hidden", framework::WindowQuery::Visible));

    // The minimum size holds against a smaller request.
    gtk_window_resize(window, 100, 100);
    // Walks the events from newest to oldest, so the result is the latest `Resized` size of
    // `hidden`.
    auto last_size = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        for (auto it = events.window_events.rbegin(); it != events.window_events.rend(); ++it) {
            if (it->first == "hidden" && it->second.kind == framework::WindowEvent::Kind::Resized) {
                return std::pair{it->second.width, it->second.height};
            }
        }
        return std::nullopt;
    };
    // Asking GTK for 100x100 must end at the minimum 300x200.
    ASSERT_TRUE(pump_until([&] { return last_size() == std::pair<std::uint32_t, std::uint32_t>{300, 200}; }))
        << (last_size() ? fmt::format("{}x{}", last_size()->first, last_size()->second) : "no resize");
}

// A platform of its own, with a policy and a core that records every call's args as a report.
TEST(GtkPlatformScheme, ContentSecurityPolicyIsSentWithPages) {
    gtk_test::RecordingEvents events;
    std::vector<Json> reports;
    events.on_call = [&](framework::Invoke invoke) {
        reports.push_back(invoke.args);
        invoke.responder.resolve(nullptr);
    };
    framework::PlatformSetup setup;
    setup.events = &events;
    setup.assets = gtk_test::test_assets();
    setup.identifier = "org.example.gtkcsp";
    setup.content_security_policy = "default-src 'self'; img-src 'self' data:";
    framework::gtk::GtkPlatform platform;
    ASSERT_TRUE(platform.initialize(setup));
    framework::WindowConfig config;
    // The config is left default; the window is then addressed as `main`.
    ASSERT_TRUE(platform.create_window(config, INDEX_URL));
    ASSERT_TRUE(pump_until([&] { return events.finished("main", INDEX_URL); })) << "no finished load of the main window";
    ASSERT_TRUE(platform.eval("main", R"(void Promise.all(['/index.html', '/app.js'].map((p) => fetch(p)))
        .then((rs) => window.__APP_IPC__.invoke('report', {html: rs[0].headers.get('content-security-policy'),
                                                         script: rs[1].headers.get('content-security-policy'),
                                                         ownScriptRan: window.appScriptRan === true})))"));
    ASSERT_TRUE(pump_until([&] { return !reports.empty(); })) << "the page sent no report";
    // The policy header is sent with the HTML page but not with the script, and the page's own
    // script still ran under the policy.
    EXPECT_EQ(reports[0], (Json{{"html", "default-src 'self'; img-src 'self' data:"}, {"script", nullptr}, {"ownScriptRan", true}}));
}

} // namespace

namespace {

// A w x h RGBA image in one colour.
framework::Icon plain_icon(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
    // The width is cast to `size_t` before multiplying, so the byte count is computed in `size_t`.
    // For example, `(2, 1, {1, 2, 3, 4})` gives 8 bytes: 1,2,3,4,1,2,3,4.
    framework::Icon icon{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), width, height};
    // Steps one pixel (4 bytes) at a time, copying the same RGBA into each.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        std::copy(rgba.begin(), rgba.end(), icon.rgba.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return icon;
}

// The window icon and the indicator's image are stored no larger than they are ever shown, in
// their proportions and colour; smaller images are kept as they are.
TEST(GtkIcons, LargeImagesAreScaledDownForTheWindowAndTheIndicator) {
    gtk_test::RecordingEvents events;
    framework::PlatformSetup setup;
    setup.events = &events;
    setup.assets = gtk_test::test_assets();
    setup.identifier = "org.example.gtkicons";
    // A 512x512 window icon, larger than the window icon bound.
    setup.window_icon = plain_icon(512, 512, {47, 134, 189, 255});
    framework::gtk::GtkPlatform platform;
    ASSERT_TRUE(platform.initialize(setup));
    framework::WindowConfig config;
    config.label = "main";
    config.width = 320;
    config.height = 240;
    ASSERT_TRUE(platform.create_window(config, INDEX_URL));
    framework::gtk::WebWindow* window = platform.window("main");
    ASSERT_NE(window, nullptr);
    GdkPixbuf* shown = gtk_window_get_icon(window->gtk_window());
    ASSERT_NE(shown, nullptr);
    // Both sides come out at `WINDOW_ICON_MAX_SIDE`, keeping the square proportions.
    EXPECT_EQ(gdk_pixbuf_get_width(shown), framework::gtk::compat::WINDOW_ICON_MAX_SIDE);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), framework::gtk::compat::WINDOW_ICON_MAX_SIDE);

    test_support::TempDir folder("gtk-icons");
    struct Case {
        std::uint32_t width, height;
        int written_width, written_height;
    };
    // Judging by the cases, the longer side is capped at 128 and the other is scaled by the same
    // ratio. For example, 100x400 becomes 32x128, since 100 * 128 / 400 = 32. Images of 128 or
    // less stay as they are.
    for (const Case& c : {Case{512, 256, 128, 64}, Case{100, 400, 32, 128}, Case{128, 128, 128, 128}, Case{22, 22, 22, 22}}) {
        const auto file = folder.path() / fmt::format("{}x{}.png", c.width, c.height);
        ASSERT_TRUE(framework::gtk::write_png(plain_icon(c.width, c.height, {200, 10, 20, 128}), file,
                                              framework::gtk::compat::INDICATOR_IMAGE_MAX_SIDE));
        GError* error = nullptr;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(image, nullptr) << (error ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(image), c.written_width) << file;
        EXPECT_EQ(gdk_pixbuf_get_height(image), c.written_height) << file;
        const guchar* pixel = gdk_pixbuf_get_pixels(image);
        // Colour and alpha 128 survive writing and scaling, checked on the first pixel.
        EXPECT_EQ((std::array<int, 4>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::array<int, 4>{200, 10, 20, 128})) << file;
        g_object_unref(image);
    }
}

} // namespace
