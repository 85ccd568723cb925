// Page calls through the core: routing, permission checks, replies, and events to pages.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/detail/app_core.hpp"
#include "harness.hpp"

namespace framework {
namespace {

using testing::basic_context;
using testing::RunningApp;

// The two pages the tests treat as covered for window `main`; the refusal test shows that a
// changed scheme, a different loopback address, IPv6 loopback, a look-alike host, or window `side`
// is not covered.
constexpr const char* LOCAL = "app://localhost/index.html";
constexpr const char* DASHBOARD = "http://127.0.0.1:6185/";

// Every call that reaches the handler bumps handler_calls, so tests can prove that refused calls
// never got here. The counter is captured by reference and must outlive the app. Returning true
// means the command was taken; false means the framework answers "command X not found".
Builder echo_builder(std::atomic<int>& handler_calls) {
    Builder builder;
    builder.invoke_handler([&handler_calls](const AppHandle& app, Invoke& invoke) {
        ++handler_calls;
        if (invoke.command == "echo") {
            // On a missing or non-string `text`, the error already carries the full message, e.g.
            // "invalid args `text` for command `echo`: invalid type: number, expected a string".
            auto text = required_string(invoke, "text");
            if (!text) {
                invoke.responder.reject(text.error());
                return true;
            }
            // The window label and page address are echoed back so the test can check that the
            // framework passes the caller's own window and page to the handler.
            invoke.responder.resolve(Json{{"text", *text}, {"window", invoke.window_label}, {"page", invoke.page_url}});
            return true;
        }
        if (invoke.command == "later") {
            // Answered from a worker of the async run time after the handler returned.
            (void)app.runtime().spawn([responder = std::make_shared<Responder>(std::move(invoke.responder))] {
                // The responder is moved out of invoke before the handler returns true, so the
                // worker holds the only answer. The shared_ptr keeps it alive until the worker
                // resolves it.
                responder->resolve(Json{{"from", "worker"}});
            });
            return true;
        }
        // Returning true while the responder still sits in invoke is what makes the framework
        // reply "command forgotten was dropped without an answer".
        if (invoke.command == "forgotten") {
            return true;  // neither answered nor taken: the framework must not leave the page waiting
        }
        // Any other command is left to the framework, which reports it as not found.
        return false;
    });
    return builder;
}

// Folds a reply into one comparable string: "<no reply>" when none came back, the error text on
// failure, and "<resolved …>" with the dumped value on success. A test that expected an error then
// prints the value it got instead.
std::string error_of(const std::optional<InvokeReply>& reply) {
    if (!reply) {
        return "<no reply>";
    }
    return reply->ok ? "<resolved " + reply->value.dump() + ">" : reply->error;
}

TEST(PageCalls, ApplicationCommandsAnswerWithJsonNowOrLater) {
    std::atomic<int> calls{0};
    RunningApp running(echo_builder(calls));
    running.start();

    // The arguments are the calling window's label, the command, its JSON arguments and the page
    // address the call claims to come from.
    auto echo = running.platform.invoke("main", "echo", Json{{"text", "hi"}}, LOCAL);
    ASSERT_TRUE(echo && echo->ok) << error_of(echo);
    EXPECT_EQ(echo->value, (Json{{"text", "hi"}, {"window", "main"}, {"page", LOCAL}}));

    // The value comes from the worker after the handler already returned, so invoke waits for the
    // answer rather than for the handler.
    auto later = running.platform.invoke("main", "later", Json::object(), DASHBOARD);
    ASSERT_TRUE(later && later->ok) << error_of(later);
    EXPECT_EQ(later->value, (Json{{"from", "worker"}}));

    // A number for `text` fails required_string, and the handler rejects with that message
    // unchanged.
    EXPECT_EQ(error_of(running.platform.invoke("main", "echo", Json{{"text", 3}}, LOCAL)),
              "invalid args `text` for command `echo`: invalid type: number, expected a string");
    EXPECT_EQ(error_of(running.platform.invoke("main", "missing_command", Json::object(), LOCAL)),
              "command missing_command not found");
    EXPECT_EQ(error_of(running.platform.invoke("main", "forgotten", Json::object(), LOCAL)),
              "command forgotten was dropped without an answer");
}

// With no invoke handler installed, any command the framework itself lacks is reported as not
// found.
TEST(PageCalls, WithoutAnInvokeHandlerEveryCommandIsNotFound) {
    RunningApp running;
    running.start();
    EXPECT_EQ(error_of(running.platform.invoke("main", "echo", Json::object(), LOCAL)), "command echo not found");
}

TEST(PageCalls, PagesNoCapabilityCoversCannotReachTheBridge) {
    std::atomic<int> calls{0};
    WindowConfig main;
    main.label = "main";
    WindowConfig side;
    side.label = "side";
    // A second window `side` is added; the cases below show that it is covered on neither page.
    RunningApp running(echo_builder(calls), basic_context({main, side}));
    running.start();
    struct Case {
        const char* window;
        const char* page;
        const char* command;
    };
    // Plug-in commands are refused here with the same coverage message as application commands, so
    // coverage is checked before any grant.
    for (const Case& c : {Case{"main", "https://example.com/", "echo"}, Case{"main", "https://127.0.0.1:6185/", "echo"},
                          Case{"main", "http://localhost.evil.example:6185/", "echo"},
                          Case{"main", "http://127.0.0.2:6185/", "plugin:event|listen"},
                          Case{"main", "http://[::1]:6185/", "echo"}, Case{"side", LOCAL, "echo"},
                          Case{"side", DASHBOARD, "plugin:event|listen"}, Case{"main", "about:blank", "echo"}}) {
        std::string error = error_of(running.platform.invoke(c.window, c.command, Json{{"text", "x"}}, c.page));
        EXPECT_EQ(error, fmt::format("command {} not allowed: the page {} is not covered by any capability of window `{}`",
                                     c.command, c.page, c.window));
    }
    // The handler never ran for any refused case.
    EXPECT_EQ(calls.load(), 0);
}

TEST(PageCalls, PluginCommandsNeedAGrant) {
    std::atomic<int> calls{0};
    Context context = basic_context();
    // Grants plugin:menu|new to window `main` for the local context only.
    context.permissions.allow("plugin:menu|new", GrantEntry{LocalContext{}, {"main"}, {}, std::nullopt});
    RunningApp running(echo_builder(calls), std::move(context));
    running.start();

    for (const char* page : {LOCAL, DASHBOARD}) {
        // Ungranted plug-in commands are refused with a message naming both the window and the
        // page.
        EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:autostart|enable", Json::object(), page)),
                  fmt::format("command plugin:autostart|enable not allowed for window `main` and page {} by the permission set", page));
        // Answered with "1.2.3" on both pages, although no grant for it is added here.
        auto version = running.platform.invoke("main", "plugin:app|version", Json::object(), page);
        ASSERT_TRUE(version && version->ok) << error_of(version);
        EXPECT_EQ(version->value, "1.2.3");
    }
    // Granted, but not a command the framework has.
    EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:menu|new", Json::object(), LOCAL)),
              "command plugin:menu|new not found");
    EXPECT_EQ(calls.load(), 0);  // plug-in commands never reach the application's handler
}

TEST(PageCalls, WindowPluginCommandsActOnTheCallingWindow) {
    std::atomic<bool> veto{true};
    Builder builder;
    // While veto is set, each close request is cancelled.
    builder.on_window_event([&](const Window&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && veto) {
            event.prevent_close();
        }
    });
    RunningApp running(std::move(builder));
    // Prevents exit on every run event, so the run goes on and the platform stays queryable after
    // `main` closes.
    running.start([](const AppHandle&, RunEvent& event) { event.prevent_exit(); });

    // No label is passed, so the command acts on the window the call came from.
    auto maximized = running.platform.invoke("main", "plugin:window|is_maximized", Json::object(), LOCAL);
    ASSERT_TRUE(maximized && maximized->ok);
    EXPECT_EQ(maximized->value, false);
    // A change made through the native window handle is visible to the page's next query.
    ASSERT_TRUE(running.main().maximize());
    EXPECT_EQ(running.platform.invoke("main", "plugin:window|is_maximized", Json::object(), LOCAL)->value, true);

    // The close call resolves even though the close will be vetoed; its answer only confirms the
    // request.
    auto close = running.platform.invoke("main", "plugin:window|close", Json::object(), DASHBOARD);
    ASSERT_TRUE(close && close->ok) << error_of(close);
    // Draining runs the queued CloseRequested event, where the veto takes effect.
    ASSERT_TRUE(running.platform.drain());
    EXPECT_TRUE(running.platform.window("main"));  // the close request was held back
    veto = false;
    // With veto cleared, the same request now removes the window.
    ASSERT_TRUE(running.platform.invoke("main", "plugin:window|close", Json::object(), DASHBOARD));
    ASSERT_TRUE(running.platform.drain());
    EXPECT_FALSE(running.platform.window("main"));
}

// Page text in an answer is quoted only up to a short length: a page may send a name or have an
// address of a megabyte, and an answer that repeated it whole would cost as much again.
TEST(PageCalls, PageTextIsQuotedShortInRefusals) {
    std::atomic<int> calls{0};
    Context context = basic_context();
    context.permissions.allow("plugin:event|emit", GrantEntry{LocalContext{}, {"main"}, {}, std::nullopt});
    Builder builder = echo_builder(calls);
    builder.native_event_prefix("app://");
    RunningApp running(std::move(builder), std::move(context));
    running.start();
    const std::string long_text(1 << 20, 'n');
    // A quote keeps the first 200 bytes, then "...[cut, N bytes]" with the full length N.
    const std::string quoted = std::string(200, 'n') + "...[cut, 1048576 bytes]";
    const std::string long_page = std::string(DASHBOARD) + long_text;
    // The cut counts the whole address: DASHBOARD is 22 bytes, so N = 22 + 1048576 = 1048598.
    const std::string quoted_page = long_page.substr(0, 200) + "...[cut, " + std::to_string(long_page.size()) + " bytes]";
    struct Case {
        std::string command;
        Json args;
        std::string page;
        std::string error;
    };
    const Case cases[] = {
        {long_text, Json::object(), LOCAL, "command " + quoted + " not found"},
        {"plugin:" + long_text, Json::object(), LOCAL,
         "command plugin:" + long_text.substr(0, 193) + "...[cut, 1048583 bytes] not allowed for window `main` and page " +
             LOCAL + " by the permission set"},
        {"echo", Json{{"text", "x"}}, "https://example.com/" + long_text,
         "command echo not allowed: the page https://example.com/" + long_text.substr(0, 180) +
             "...[cut, 1048596 bytes] is not covered by any capability of window `main`"},
        {"plugin:autostart|enable", Json::object(), long_page,
         "command plugin:autostart|enable not allowed for window `main` and page " + quoted_page + " by the permission set"},
        {"plugin:event|emit", Json{{"event", "app://" + long_text}}, LOCAL,
         "event `app://" + long_text.substr(0, 194) + "...[cut, 1048582 bytes]` is sent by the application only"},
        {"plugin:event|listen", Json{{"event", long_text}, {"handler", 1}}, LOCAL,
         "invalid event name `" + quoted + "`: longer than 256 bytes"},
        {"plugin:window|is_maximized", Json{{"label", long_text}}, LOCAL, "window not found: " + quoted},
    };
    for (const Case& c : cases) {
        // Only 40 bytes of the command are printed on a failure, keeping a megabyte out of the
        // test log.
        EXPECT_EQ(error_of(running.platform.invoke("main", c.command, c.args, c.page)), c.error)
            << c.command.substr(0, 40);
    }
}

// Listens with target Any and the given handler id. Returns the event id from the reply, or 0
// after a failed expectation if the call was refused.
std::uint64_t listen(RunningApp& running, const std::string& event, std::uint64_t handler,
                     const std::string& page = DASHBOARD) {
    auto reply = running.platform.invoke("main", "plugin:event|listen",
                                         Json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}}, page);
    EXPECT_TRUE(reply && reply->ok) << error_of(reply);
    return reply && reply->ok ? reply->value.get<std::uint64_t>() : 0;
}

// Flattens each recorded delivery into "window event payload", with the payload as dumped JSON.
std::vector<std::string> delivered(const RunningApp& running) {
    std::vector<std::string> out;
    for (const auto& e : running.platform.emitted_events()) {
        out.push_back(e.window_label + " " + e.event + " " + e.payload.dump());
    }
    return out;
}

TEST(PageEvents, EmitReachesListeningPagesOnly) {
    RunningApp running;
    running.start();
    // Nobody listens yet: nothing is delivered.
    ASSERT_TRUE(running.handle().emit("app://progress", Json{{"done", 1}}));
    // Two listeners on the same event in the same page get distinct ids.
    std::uint64_t first = listen(running, "app://progress", 11);
    std::uint64_t second = listen(running, "app://progress", 12);
    EXPECT_NE(first, second);
    listen(running, "other", 13);

    // From a worker thread and from the main thread.
    std::thread worker([handle = running.handle()] { ASSERT_TRUE(handle.emit("app://progress", 42)); });
    worker.join();
    // emit_to is called on the loop thread and targets window `main` alone.
    ASSERT_TRUE(running.platform.run_on_loop([&] { ASSERT_TRUE(running.handle().emit_to("main", "app://progress", "x")); }));
    ASSERT_TRUE(running.platform.drain());
    // The emit made before anyone listened left nothing behind. Two listeners in one page still
    // give one delivery per emit.
    EXPECT_EQ(delivered(running), (std::vector<std::string>{"main app://progress 42", "main app://progress \"x\""}));

    // Unlisten both: the event no longer goes to the page.
    for (std::uint64_t id : {first, second}) {
        // Unlisten names both the event and the id that listen returned.
        auto reply = running.platform.invoke("main", "plugin:event|unlisten", Json{{"event", "app://progress"}, {"eventId", id}}, DASHBOARD);
        ASSERT_TRUE(reply && reply->ok) << error_of(reply);
    }
    ASSERT_TRUE(running.handle().emit("app://progress", 43));
    ASSERT_TRUE(running.handle().emit("other", nullptr));
    ASSERT_TRUE(running.platform.drain());
    // The record is cumulative. 43 is absent because its listeners are gone, while "other" kept
    // its listener and is delivered.
    EXPECT_EQ(delivered(running), (std::vector<std::string>{"main app://progress 42", "main app://progress \"x\"",
                                                            "main other null"}));
}

TEST(PageEvents, ANewDocumentStartsWithoutListeners) {
    RunningApp running;
    running.start();
    listen(running, "tick", 1);
    // Loading a new document in `main` drops the listeners registered by the previous one.
    ASSERT_TRUE(running.platform.load_page("main", "http://127.0.0.1:6185/next"));
    ASSERT_TRUE(running.handle().emit("tick", 1));
    ASSERT_TRUE(running.platform.drain());
    EXPECT_TRUE(delivered(running).empty());
}

// A document holds a bounded number of listeners, each until it is removed or the document goes:
// a page that listens in a loop is refused past the bound, and the next document starts afresh.
TEST(PageEvents, ADocumentHoldsABoundedNumberOfListeners) {
    RunningApp running;
    running.start();
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < detail::MAX_LISTENERS_PER_DOCUMENT; ++i) {
        // Listeners on "tick" and "tock" alternate, so the bound covers all events of a document
        // together. The refusal message below shows the bound is 256.
        ids.push_back(listen(running, i % 2 == 0 ? "tick" : "tock", i));
    }
    const Json one_more{{"event", "tick"}, {"target", {{"kind", "Any"}}}, {"handler", 9}};
    EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:event|listen", one_more, DASHBOARD)),
              "too many event listeners: a page may hold at most 256 at a time");
    // Removing one makes room for one.
    ASSERT_TRUE(running.platform.invoke("main", "plugin:event|unlisten", Json{{"event", "tock"}, {"eventId", ids[1]}},
                                        DASHBOARD));
    // The freed slot takes exactly one listener; the next listen is refused again.
    listen(running, "tick", 10);
    EXPECT_FALSE(running.platform.invoke("main", "plugin:event|listen", one_more, DASHBOARD)->ok);
    // Every one of them still hears its event.
    ASSERT_TRUE(running.handle().emit("tick", 1));
    ASSERT_TRUE(running.platform.drain());
    // Every "tick" listener is still in place, yet the page gets one delivery for one emit.
    EXPECT_EQ(delivered(running), std::vector<std::string>{"main tick 1"});

    // The next document starts again from zero and can hold the full bound.
    ASSERT_TRUE(running.platform.load_page("main", "http://127.0.0.1:6185/next"));
    for (std::size_t i = 0; i < detail::MAX_LISTENERS_PER_DOCUMENT; ++i) {
        listen(running, "tick", i);
    }
    EXPECT_FALSE(running.platform.invoke("main", "plugin:event|listen", one_more, DASHBOARD)->ok);
}

TEST(PageEvents, BadNamesAndBadListenArgumentsAreRefused) {
    RunningApp running;
    running.start();
    // A name of exactly MAX_EVENT_NAME_BYTES is allowed; the last case adds one byte to it.
    const std::string longest(detail::MAX_EVENT_NAME_BYTES, 'e');
    for (const std::string& name : {std::string(), std::string("has space"), std::string("quote\""),
                                   std::string("semi;colon"), longest + "e"}) {
        auto sent = running.handle().emit(name, 1);
        ASSERT_FALSE(sent) << name;
        // Listening under a name fails with the same text as emitting under it.
        EXPECT_TRUE(sent.error().starts_with("invalid event name")) << sent.error();
        // Nothing can be emitted under such a name, so none is listened to either.
        EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:event|listen", Json{{"event", name}, {"handler", 1}},
                                                   DASHBOARD)),
                  sent.error());
    }
    EXPECT_TRUE(running.handle().emit(longest, 1));
    listen(running, longest, 1);
    // A listen without `handler`, or with a negative one, fails while reading its arguments.
    EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:event|listen", Json{{"event", "x"}}, DASHBOARD)),
              "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler");
    EXPECT_EQ(error_of(running.platform.invoke("main", "plugin:event|listen", Json{{"event", "x"}, {"handler", -1}}, DASHBOARD)),
              "invalid args `handler` for command `plugin:event|listen`: invalid type: number, expected an unsigned integer");
    // Makes every later delivery to a page fail with "page gone".
    running.platform.fail("emit_to_page", "page gone");
    listen(running, "tick", 1);
    // Emitted on the loop thread, the failed delivery comes back as emit's own error.
    ASSERT_TRUE(running.platform.run_on_loop([&] {
        auto sent = running.handle().emit("tick", 1);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "page gone");
    }));
}

}  // namespace
}  // namespace framework
