// The application's start, its windows and their operations, on the headless platform.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <optional>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace framework {
namespace {

using testing::basic_context;
using testing::RunningApp;

TEST(AppStart, CreatesConfiguredWindowsThenRunsSetupOnceOnTheMainThread) {
    std::vector<std::string> seen_windows;
    // This is atomic because setup writes it on the loop thread while the test thread reads it.
    std::atomic<int> setups{0};
    std::thread::id setup_thread;
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Main";
    main.visible = false;
    main.width = 1280;
    main.height = 800;
    WindowConfig side;
    side.label = "side";
    side.url = "https://example.com/side";
    side.visible = true;

    Builder builder;
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        ++setups;
        setup_thread = std::this_thread::get_id();
        for (const Window& window : app.windows()) {
            seen_windows.push_back(window.label());
        }
        return {};
    });
    // The context lists "main" before "side", and that is the order the setup handler is expected
    // to see.
    RunningApp running(std::move(builder), basic_context({main, side}));
    running.start();

    EXPECT_EQ(setups.load(), 1);
    // Comparing with the loop thread's id shows that setup ran there and not on the test thread
    // that called start().
    EXPECT_EQ(setup_thread, running.loop.get_id());
    EXPECT_EQ(seen_windows, (std::vector<std::string>{"main", "side"}));
    auto state = running.platform.window("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->url, "app://localhost/index.html");
    EXPECT_FALSE(state->visible);
    EXPECT_EQ(state->title, "Main");
    EXPECT_EQ(state->config.width, 1280);
    EXPECT_EQ(running.platform.window("side")->url, "https://example.com/side");
    EXPECT_TRUE(running.platform.window("side")->visible);
}

// An error returned by setup ends the loop with exit code 1. The text of the error is not checked
// here.
TEST(AppStart, SetupFailureEndsTheLoopWithCodeOne) {
    Builder builder;
    builder.setup([](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no tray"); });
    RunningApp running(std::move(builder));
    running.start();
    EXPECT_EQ(running.wait_for_exit(), 1);
}

// fail("initialize", ...) makes the headless platform's initialisation report that text, and
// build() is expected to return it unchanged as its error and produce no App.
TEST(AppStart, PlatformInitialisationFailureFailsTheBuild) {
    headless::HeadlessPlatform platform;
    platform.fail("initialize", "cannot open display");
    auto built = Builder().executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "cannot open display");
}

// Each getter is checked straight after the setter from the test thread, so the test relies on
// every carried-over call having finished on the loop before it returns.
TEST(Windows, OperationsChangeTheWindowFromAnyThread) {
    RunningApp running;
    running.start();
    Window main = running.main();  // used from the test thread: every call is carried over

    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    EXPECT_EQ(main.is_visible(), true);
    EXPECT_EQ(main.is_focused(), true);
    ASSERT_TRUE(main.minimize());
    EXPECT_EQ(main.is_minimized(), true);
    ASSERT_TRUE(main.unminimize());
    EXPECT_EQ(main.is_minimized(), false);
    ASSERT_TRUE(main.maximize());
    EXPECT_EQ(main.is_maximized(), true);
    ASSERT_TRUE(main.unmaximize());
    EXPECT_EQ(main.is_maximized(), false);
    ASSERT_TRUE(main.set_title("Renamed"));
    EXPECT_EQ(main.title(), "Renamed");
    ASSERT_TRUE(main.set_theme(Theme::Dark));
    ASSERT_TRUE(main.eval("window.x = 1;"));
    ASSERT_TRUE(main.navigate("http://127.0.0.1:6185/"));
    EXPECT_EQ(main.url(), "http://127.0.0.1:6185/");
    ASSERT_TRUE(main.reload());
    ASSERT_TRUE(main.hide());
    EXPECT_EQ(main.is_visible(), false);

    // set_theme, eval and reload have no getter on Window, so their effects are read from the
    // state the headless platform records.
    auto state = running.platform.window("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Renamed");
    EXPECT_EQ(state->theme, Theme::Dark);
    EXPECT_EQ(state->scripts, std::vector<std::string>{"window.x = 1;"});
    EXPECT_EQ(state->reloads, 1);
}

TEST(Windows, MainThreadCallsRunDirectly) {
    RunningApp running;
    running.start();
    // This starts as an error, so a job that never ran shows up as "not run" rather than as a
    // pass.
    std::expected<bool, std::string> visible = std::unexpected("not run");
    ASSERT_TRUE(running.platform.run_on_loop([&] {
        Window main = running.main();
        (void)main.show();
        visible = main.is_visible();
    }));
    EXPECT_EQ(visible, true);
}

// Each case injects a failure under the platform's operation name (for example "focus" for
// set_focus) and expects exactly that text back. It then clears the failure and expects success,
// so a failure left set would spoil every later case.
TEST(Windows, InjectedFailuresCarryTheirText) {
    RunningApp running;
    running.start();
    Window main = running.main();
    struct Case {
        const char* operation;
        std::function<std::string(const Window&)> call;
    };
    // Success is mapped to "succeeded", so both outcomes compare as strings. The lambda is generic
    // because the results carry different value types (void, bool, string).
    auto error_of = [](auto result) { return result ? std::string("succeeded") : result.error(); };
    std::vector<Case> cases{
        {"show", [&](const Window& w) { return error_of(w.show()); }},
        {"hide", [&](const Window& w) { return error_of(w.hide()); }},
        {"focus", [&](const Window& w) { return error_of(w.set_focus()); }},
        {"unminimize", [&](const Window& w) { return error_of(w.unminimize()); }},
        {"reload", [&](const Window& w) { return error_of(w.reload()); }},
        {"is_visible", [&](const Window& w) { return error_of(w.is_visible()); }},
        {"is_minimized", [&](const Window& w) { return error_of(w.is_minimized()); }},
        {"eval", [&](const Window& w) { return error_of(w.eval("1")); }},
        {"navigate", [&](const Window& w) { return error_of(w.navigate("about:blank")); }},
        {"set_title", [&](const Window& w) { return error_of(w.set_title("t")); }},
        {"url", [&](const Window& w) { return error_of(w.url()); }},
    };
    for (const Case& c : cases) {
        running.platform.fail(c.operation, std::string("broken ") + c.operation);
        EXPECT_EQ(c.call(main), std::string("broken ") + c.operation);
        running.platform.clear_failure(c.operation);
        EXPECT_EQ(c.call(main), "succeeded") << c.operation;
    }
}

// Two windows are made so that destroying "other" still leaves "main" open. The kept Window value
// stays usable, but get_window no longer finds the label and every operation, queries included,
// fails with "window not found: other".
TEST(Windows, GoneWindowFailsEveryOperation) {
    // The immediately invoked lambdas build configs in which only the label is set.
    RunningApp running(Builder(), basic_context({[] {
                           WindowConfig a;
                           a.label = "main";
                           return a;
                       }(),
                                                 [] {
                                                     WindowConfig b;
                                                     b.label = "other";
                                                     return b;
                                                 }()}));
    running.start();
    Window other = *running.handle().get_window("other");
    ASSERT_TRUE(other.destroy());
    EXPECT_FALSE(running.handle().get_window("other"));
    for (auto result : {other.show(), other.hide(), other.eval("1"), other.close(), other.reload()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "window not found: other");
    }
    EXPECT_EQ(other.is_visible().error(), "window not found: other");
}

// A Window is built straight from the core before any loop runs, so show() reports that the loop
// has not started. After the App is reset, the same Window and a copied AppHandle are expected to
// return errors instead of running anything.
TEST(Windows, OperationsBeforeTheLoopAndAfterTheAppFail) {
    headless::HeadlessPlatform platform;
    auto built = Builder().executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
    ASSERT_TRUE(built);
    std::optional<App> app(std::move(*built));
    Window early(app->handle().core(), "main");
    EXPECT_EQ(early.show().error(), "the event loop has not started yet");
    AppHandle handle = app->handle();
    app.reset();
    EXPECT_EQ(early.show().error(), "the application has ended");
    EXPECT_FALSE(handle.run_on_main_thread([] {}));
}

// Only "main" events are recorded. The first user close and the programmatic close() are both
// vetoed. With the veto lifted, the third request goes through and is followed by Destroyed, which
// gives three CloseRequested kinds and then one Destroyed.
TEST(Windows, CloseRequestRunsTheHandlerWhichMayHoldItBack) {
    // This is atomic because the handler reads it on the loop thread while the test thread turns
    // it off.
    std::atomic<bool> veto{true};
    std::vector<WindowEvent::Kind> kinds;
    Builder builder;
    builder.on_window_event([&](const Window& window, WindowEvent& event) {
        if (window.label() != "main") {
            return;
        }
        kinds.push_back(event.kind);
        if (event.kind == WindowEvent::Kind::CloseRequested && veto) {
            event.prevent_close();
        }
    });
    RunningApp running(std::move(builder));
    running.start();

    ASSERT_TRUE(running.platform.user_close("main"));
    // close() reports success even though the handler held the close back, so success means that
    // the request was delivered, not that the window is gone.
    auto closed = running.main().close();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(running.platform.window("main"));
    veto = false;
    ASSERT_TRUE(running.platform.user_close("main"));
    // The last window is gone: the exit request that follows passes, as no handler holds it back.
    EXPECT_EQ(running.wait_for_exit(), 0);
    EXPECT_FALSE(running.platform.window("main"));
    EXPECT_EQ(kinds, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::CloseRequested,
                                                     WindowEvent::Kind::CloseRequested,
                                                     WindowEvent::Kind::CloseRequested,
                                                     WindowEvent::Kind::Destroyed}));
}

// Minimising the focused window is expected to emit Focused with focused=false after the true from
// set_focus. drain() comes before the check so that both queued events have reached the handler.
TEST(Windows, MinimisingAFocusedWindowReportsTheFocusLoss) {
    std::vector<bool> focus_changes;
    Builder builder;
    builder.on_window_event([&](const Window&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::Focused) {
            focus_changes.push_back(event.focused);
        }
    });
    RunningApp running(std::move(builder));
    running.start();
    Window main = running.main();
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    ASSERT_TRUE(main.minimize());
    ASSERT_TRUE(running.platform.drain());
    EXPECT_EQ(focus_changes, (std::vector<bool>{true, false}));
}

// The start page's own load supplies the first two entries, before the test's navigation adds the
// second pair. Both window.label() and event.window_label are expected to read "main".
TEST(PageLoads, ReachTheHandlerWithUrlAndLabel) {
    std::vector<std::string> loads;
    Builder builder;
    builder.on_page_load([&](const Window& window, const PageLoadEvent& event) {
        loads.push_back(fmt::format("{} {} {} {}", window.label(), event.window_label,
                                    event.kind == PageLoadEvent::Kind::Started ? "started" : "finished", event.url));
    });
    RunningApp running(std::move(builder));
    running.start();  // the start page loads by itself
    ASSERT_TRUE(running.platform.start_page_load("main", "http://127.0.0.1:6185/"));
    ASSERT_TRUE(running.platform.finish_page_load("main"));
    EXPECT_EQ(loads, (std::vector<std::string>{"main main started app://localhost/index.html",
                                               "main main finished app://localhost/index.html",
                                               "main main started http://127.0.0.1:6185/",
                                               "main main finished http://127.0.0.1:6185/"}));
}

// Five jobs posted from the test thread are expected to run in posting order on the loop thread.
// After exit(0), posting fails with a fixed message and the job is never run, because ADD_FAILURE
// would flag it if it were.
TEST(MainThread, JobsRunInOrderOnTheLoopAndFailOnceItHasEnded) {
    RunningApp running;
    running.start();
    std::vector<int> order;
    std::thread::id ran_on;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value so that each job records its own index, not the loop variable's
        // final value.
        ASSERT_TRUE(running.handle().run_on_main_thread([&, i] {
            order.push_back(i);
            ran_on = std::this_thread::get_id();
        }));
    }
    // drain() runs before reading order and ran_on, because the jobs write them on the loop
    // thread.
    ASSERT_TRUE(running.platform.drain());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ran_on, running.loop.get_id());

    running.handle().exit(0);
    ASSERT_EQ(running.wait_for_exit(), 0);
    auto late = running.handle().run_on_main_thread([] { ADD_FAILURE() << "ran after the loop ended"; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the event loop is not running any more");
}

// A posting failure surfaces both from run_on_main_thread and from a Window call made off the
// loop, which shows that such calls go through the same posting. The failure is cleared at the end
// so it does not reach teardown.
TEST(MainThread, PostingFailureIsReported) {
    RunningApp running;
    running.start();
    running.platform.fail("post", "queue refused");
    auto posted = running.handle().run_on_main_thread([] {});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), "queue refused");
    EXPECT_EQ(running.main().show().error(), "queue refused");
    running.platform.clear_failure("post");
}

struct Counter {
    int value = 0;
};
struct Unplaced {};
// Pinned cannot be copied, so it can only be placed in place by emplace_state or through a shared
// pointer.
struct Pinned {
    explicit Pinned(int v) : value(v) {}
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    int value;
};

// For each type the first value wins: Counter keeps 41 and 99 is dropped. manage returns true the
// first time and false for a type already present, and manage_shared with Pinned(8) is refused
// while 7 stays. The window's app_handle reaches the same Counter, which shows the 42.
TEST(ManagedState, OneValuePerTypeReachableFromEveryHandle) {
    Builder builder;
    builder.manage(Counter{41}).manage(Counter{99}).emplace_state<Pinned>(7);
    RunningApp running(std::move(builder));
    running.start();
    AppHandle handle = running.handle();
    EXPECT_EQ(handle.state<Counter>().value, 41);  // the second value of a type is dropped
    handle.state<Counter>().value += 1;
    EXPECT_EQ(running.main().app_handle().state<Counter>().value, 42);
    EXPECT_EQ(handle.state<Pinned>().value, 7);
    EXPECT_EQ(handle.try_state<Unplaced>(), nullptr);
    EXPECT_TRUE(handle.manage(Unplaced{}));
    EXPECT_FALSE(handle.manage(Unplaced{}));
    EXPECT_NE(handle.try_state<Unplaced>(), nullptr);
    EXPECT_FALSE(handle.manage_shared(std::make_shared<Pinned>(8)));
    EXPECT_EQ(handle.state<Pinned>().value, 7);
}

// shared_state points at the same object that state<> returns. Once the App and platform leave the
// block, try_state gives null, but the shared pointer still holds the value 7.
TEST(ManagedState, SharedStateOutlivesTheApp) {
    std::shared_ptr<Pinned> kept;
    std::optional<AppHandle> handle;
    {
        headless::HeadlessPlatform platform;
        Builder builder;
        builder.emplace_state<Pinned>(7);
        auto app = builder.executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
        ASSERT_TRUE(app);
        handle = app->handle();
        kept = handle->shared_state<Pinned>();
        EXPECT_EQ(kept.get(), &handle->state<Pinned>());
    }
    // The App dropped its managed state; the shared holder still reaches the value.
    EXPECT_EQ(handle->try_state<Pinned>(), nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, 7);
}

// state<T>() for a type that was never placed ends the process with a message naming the type and
// .manage(). The parentheses in the expected text are escaped because EXPECT_DEATH matches a
// regex.
TEST(ManagedStateDeathTest, StateUsedBeforeItWasPlacedStopsTheProcess) {
    headless::HeadlessPlatform platform;
    auto app = Builder().executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
    ASSERT_TRUE(app);
    AppHandle handle = app->handle();
    EXPECT_DEATH((void)handle.state<Unplaced>(),
                 "state not managed for field `framework::\\(anonymous namespace\\)::Unplaced`; call .manage\\(\\) before using it");
}

}  // namespace
}  // namespace framework

namespace framework {
namespace {

// A value in managed state that holds a handle (as an application keeps menu items or windows)
// must not keep the application alive after the App is gone.
struct HoldsHandles {
    Window window;
    AppHandle app;
    std::shared_ptr<int> witness;
};

// The managed value holds a Window and an AppHandle of the same app. After exit and the
// destruction of RunningApp, the witness is freed and the core has expired, so handles kept in
// state do not keep the core alive through a cycle.
TEST(AppLifetime, StateAndHandlersThatHoldHandlesAreReleasedWithTheApp) {
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    std::weak_ptr<detail::AppCore> core;
    {
        testing::RunningApp running;
        running.start();
        AppHandle app = running.handle();
        core = app.core();
        EXPECT_TRUE(app.manage(HoldsHandles{running.main(), app, std::move(witness)}));
        app.exit(0);
        ASSERT_EQ(running.wait_for_exit(), 0);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(core.expired());
}

}  // namespace
}  // namespace framework
