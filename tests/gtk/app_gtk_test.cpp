// Whole applications on the GTK platform: the core's routing and permission checks with real
// pages, events to page listeners, and the launch-at-login entry.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#include "app_harness.hpp"
#include "loopback_server.hpp"

namespace {

using framework::Json;
using gtk_test::AppTest;
using gtk_test::LoopbackServer;

// Puts the process id into the application identifier so that separate test processes never share
// it. For example, name "invoke" in process 4321 gives "org.example.gtk.invoke.4321". The
// autostart test also uses it as the entry's file name.
std::string unique_identifier(std::string_view name) { return fmt::format("org.example.gtk.{}.{}", name, getpid()); }

// Unwraps a result in an assertion, with the error text as the message.
#define ASSERT_OK(expr)                                                   \
    do {                                                                  \
        auto result_ = (expr);                                            \
        ASSERT_TRUE(result_.has_value()) << #expr << ": " << result_.error(); \
    } while (false)

// Sends a call from the page and reports the outcome through the "report" command.
std::string invoke_and_report(const std::string& command, const std::string& args_js) {
    // The command goes through Json::dump, so it arrives as a quoted JavaScript string, while
    // `args_js` is pasted in raw as a JavaScript expression. Both the reply and the rejection come
    // back through "report", which the harness pushes into `reports`. For example, ("greet",
    // "{name: 'Ada'}") reports {ok: true, value: "Hello, Ada!"}.
    return "void window.__APP_IPC__.invoke(" + Json(command).dump() + ", " + args_js +
           ").then(v => window.__APP_IPC__.invoke('report', {ok: true, value: v}),"
           " e => window.__APP_IPC__.invoke('report', {ok: false, error: e}))";
}

// Each case is evaluated only after the previous one has reported, so report number i always
// belongs to case i.
TEST_F(AppTest, CommandsRoundTripThroughTheCoreWithRepliesAndRejections) {
    struct Case {
        std::string command;
        std::string args_js;
        Json expected;
    };
    // The rejection texts come from the core and from `required_string` in the harness's greet
    // handler, and are compared whole, so any change to their wording fails this test.
    const std::vector<Case> cases{
        {"greet", "{name: 'Ada'}", Json{{"ok", true}, {"value", "Hello, Ada!"}}},
        {"greet", "{}",
         Json{{"ok", false}, {"error", "invalid args `name` for command `greet`: command greet missing required key name"}}},
        {"greet", "{name: 42}", Json{{"ok", false}, {"error", "invalid args `name` for command `greet`: invalid type: number, expected a string"}}},
        {"no_such_command", "{}", Json{{"ok", false}, {"error", "command no_such_command not found"}}},
    };
    // The harness answers greet and report itself, so a default builder suffices. The scenario's
    // return makes the harness call exit(0), which is the code checked after the run.
    int code = run(framework::Builder(), base_context(unique_identifier("invoke")), [&](const framework::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_OK(window->eval(invoke_and_report(cases[i].command, cases[i].args_js)));
            // Reports accumulate across cases, so the wait is for a running total: the third case
            // waits until three reports exist, not one new one.
            ASSERT_TRUE(reports.wait(i + 1)) << cases[i].command;
            EXPECT_EQ(reports.at(i), cases[i].expected) << cases[i].command << " " << cases[i].args_js;
        }
    });
    EXPECT_EQ(code, 0);
}

// base_context grants only the event plug-in's listen and unlisten commands, so the two calls
// below sit on opposite sides of that grant.
TEST_F(AppTest, PluginCommandsNeedAGrant) {
    int code = run(framework::Builder(), base_context(unique_identifier("grant")), [&](const framework::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        // Granted: the event plug-in's listen command answers an event id.
        ASSERT_OK(window->eval(invoke_and_report("plugin:event|listen", "{event: 'x', target: {kind: 'Any'}, handler: 1}")));
        ASSERT_TRUE(reports.wait(1));
        EXPECT_EQ(reports.at(0)["ok"], true);
        EXPECT_TRUE(reports.at(0)["value"].is_number());
        // Not granted to anyone: refused by the permission set.
        ASSERT_OK(window->eval(invoke_and_report("plugin:app|version", "{}")));
        ASSERT_TRUE(reports.wait(2));
        EXPECT_EQ(reports.at(1), (Json{{"ok", false},
                                       {"error", "command plugin:app|version not allowed for window `main` and page "
                                                 "app://localhost/index.html by the permission set"}}));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppTest, EmittedEventsReachPageListeners) {
    int code = run(framework::Builder(), base_context(unique_identifier("events")), [&](const framework::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        // The page reports "listening" only after the listen call has resolved. Emitting before
        // that report arrived could race the registration and lose the event.
        ASSERT_OK(window->eval(R"(void window.__APP_IPC__.event.listen('app://status', (e) =>
              window.__APP_IPC__.invoke('report', {event: e.event, payload: e.payload}))
            .then(() => window.__APP_IPC__.invoke('report', {listening: true}),
                  (e) => window.__APP_IPC__.invoke('report', {listenFailed: e})))"));
        ASSERT_TRUE(reports.wait(1));
        ASSERT_EQ(reports.at(0), (Json{{"listening", true}}));
        // From a worker thread, like the application's background jobs.
        auto emitted = app.emit("app://status", Json{{"step", 2}, {"text", "ready"}});
        ASSERT_TRUE(emitted) << emitted.error();
        ASSERT_TRUE(reports.wait(2));
        EXPECT_EQ(reports.at(1), (Json{{"event", "app://status"}, {"payload", {{"step", 2}, {"text", "ready"}}}}));
        // A bare number as payload arrives as a number.
        ASSERT_TRUE(app.emit("app://status", 7));
        ASSERT_TRUE(reports.wait(3));
        EXPECT_EQ(reports.at(2)["payload"], 7);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(AppTest, PagesOfForeignOriginsCannotReachTheBridge) {
    // The server's port is built into two of the URLs below, so a port of zero stops the test
    // here.
    LoopbackServer server;
    ASSERT_NE(server.port(), 0);
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"data:text/html,<title>data page</title><p>inline</p>", false},
        {fmt::format("http://localhost:{}/page.html", server.port()), false},  // not the granted host pattern
        {fmt::format("http://127.0.0.1:{}/page.html", server.port()), true},   // "http://127.0.0.1:*"
        {"app://localhost/other.html", true},
    };
    std::vector<std::string> outcomes;
    int code = run(framework::Builder(), base_context(unique_identifier("origins")), [&](const framework::AppHandle& app) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Counting loads before navigating makes await_load look only at loads after this
            // point, so an earlier load with the same prefix cannot satisfy it.
            const std::size_t loads_before = loads.size();
            ASSERT_OK(window->navigate(cases[i].url));
            ASSERT_TRUE(await_load("main", cases[i].url.substr(0, 10), loads_before)) << cases[i].url;
            // A page no capability covers gets no page object, no script message handler and no
            // native call function.
            ASSERT_OK(window->eval("if (typeof window.__APP_IPC__ === 'undefined') { window.outcome = 'no page object, handler: ' +"
                                     " typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.appIpc) +"
                                     " ', native: ' + typeof window.__APP_IPC_NATIVE__; }"
                                     " else { void window.__APP_IPC__.invoke('greet', {name: 'page'})"
                                     ".then(v => { window.outcome = 'ok: ' + v; }, e => { window.outcome = 'refused: ' + e; }); }"));
            outcomes.push_back(await_page_value(app, "main", "window.outcome"));
        }
    });
    // The outcomes are checked after run returns, so a failing case does not cut the scenario
    // short for the cases after it.
    EXPECT_EQ(code, 0);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].accepted) {
            EXPECT_EQ(outcomes[i], "ok: Hello, page!") << cases[i].url;
        } else {
            EXPECT_EQ(outcomes[i], "no page object, handler: undefined, native: undefined") << cases[i].url;
        }
    }
}

TEST_F(AppTest, LaunchAtLoginEntryIsWrittenAndRemoved) {
    const std::string identifier = unique_identifier("autostart");
    framework::Builder builder;
    // "--hidden" is an argument the entry must carry; the file text read below is searched for it.
    builder.plugin(framework::AutostartPlugin{{"--hidden"}});
    std::filesystem::path entry;
    std::string text;
    std::vector<bool> states;
    int code = run(std::move(builder), base_context(identifier), [&](const framework::AppHandle& app) {
        const auto& autostart = app.autostart();
        auto path = autostart.entry_path();
        ASSERT_TRUE(path) << path.error();
        entry = *path;
        // An error from is_enabled falls back to the opposite of the expected state, so a failed
        // query fails the check on `states`. The same holds for the two later value_or calls.
        states.push_back(autostart.is_enabled().value_or(true));
        ASSERT_OK(autostart.enable());
        states.push_back(autostart.is_enabled().value_or(false));
        // The file is read while the entry is enabled, because disable() removes it.
        std::ifstream file(entry);
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
        ASSERT_OK(autostart.disable());
        states.push_back(autostart.is_enabled().value_or(true));
    });
    EXPECT_EQ(code, 0);
    // The entry path is compared with XDG_CONFIG_HOME/autostart/<identifier>.desktop, so that
    // variable must be set in the test's environment.
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config_home, nullptr);
    EXPECT_EQ(entry, std::filesystem::path(config_home) / "autostart" / (identifier + ".desktop"));
    EXPECT_EQ(states, (std::vector<bool>{false, true, false}));
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
    EXPECT_NE(text.find("--hidden"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// Plays the user at the folder picker: waits (on the main thread) for the picker's dialog to show
// and to have opened `folder`, then accepts that folder, or cancels.
void answer_folder_picker(const framework::AppHandle& app, bool accept, const std::filesystem::path& folder) {
    // GTK widgets may only be touched on the main thread, so the answerer is posted there. It
    // returns at once and leaves a 20 ms timer behind that watches for the dialog the next
    // blocking_pick_folder call opens.
    auto posted = app.run_on_main_thread([accept, folder] {
        struct Play {
            bool accept;
            std::filesystem::path folder;
            int ticks = 0;
            // A dialog that never shows, or never opens the folder, ends the play after 20 s.
            int tick_limit = static_cast<int>(test_support::scaled(std::chrono::seconds(20)) / std::chrono::milliseconds(20));
        };
        // Ownership of Play passes to the GLib source. The destroy callback wraps it back into a
        // unique_ptr, which deletes it when the source is removed.
        auto play = std::make_unique<Play>(Play{accept, folder});
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) -> gboolean {
                auto* play = static_cast<Play*>(data);
                GList* toplevels = gtk_window_list_toplevels();
                GtkWidget* dialog = nullptr;
                // If several visible file choosers exist, the last one in the toplevel list is the
                // one answered.
                for (GList* it = toplevels; it != nullptr; it = it->next) {
                    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                        dialog = GTK_WIDGET(it->data);
                    }
                }
                // Only the list is freed; the windows in it are not released here.
                g_list_free(toplevels);
                if (dialog == nullptr) {
                    return ++play->ticks < play->tick_limit ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                }
                if (play->accept) {
                    // The chooser opens its start folder asynchronously; choose once it is there.
                    char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
                    // The caller passes a canonical path, so the comparison does not depend on
                    // symbolic links in the temporary directory.
                    const bool there = current != nullptr && std::filesystem::path(current) == play->folder;
                    g_free(current);
                    if (!there) {
                        return ++play->ticks < play->tick_limit ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                    }
                    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), play->folder.c_str());
                }
                // Cancel skips the folder wait and answers as soon as the dialog is visible.
                gtk_dialog_response(GTK_DIALOG(dialog), play->accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
                return G_SOURCE_REMOVE;
            },
            play.release(), [](gpointer data) { std::unique_ptr<Play>(static_cast<Play*>(data)); });
    });
    ASSERT_TRUE(posted) << posted.error();
}

TEST_F(AppTest, FolderPickerReturnsTheChosenFolderAndNothingOnCancel) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / fmt::format("gtk-picker-{}", getpid());
    std::filesystem::create_directories(folder);
    framework::Builder builder;
    builder.plugin(framework::DialogPlugin{});
    // Each result is an error, a chosen folder, or an empty optional for a cancel.
    std::vector<std::expected<std::optional<std::filesystem::path>, std::string>> choices;
    int code = run(std::move(builder), base_context(unique_identifier("picker")), [&](const framework::AppHandle& app) {
        // Each round arms the answerer before the blocking pick, which holds the scenario thread
        // until the dialog has been answered. Accept comes first, then cancel.
        for (bool accept : {true, false}) {
            answer_folder_picker(app, accept, std::filesystem::canonical(folder));
            framework::FolderPickerOptions options;
            options.start_folder = folder;
            options.title = "Pick a folder";
            options.parent_window = "main";
            choices.push_back(app.dialog().blocking_pick_folder(options));
        }
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(choices.size(), 2U);
    ASSERT_TRUE(choices[0]) << choices[0].error();
    ASSERT_TRUE(choices[0]->has_value());
    EXPECT_EQ(std::filesystem::canonical(**choices[0]), std::filesystem::canonical(folder));
    ASSERT_TRUE(choices[1]) << choices[1].error();
    EXPECT_FALSE(choices[1]->has_value());
    // The folder is removed only after both picks and the checks, since the picker opens it as its
    // start folder.
    std::filesystem::remove_all(folder);
}

TEST_F(AppTest, ClosingTheLastWindowAsksToExitWithoutACode) {
    std::vector<std::optional<int>> requests;
    std::vector<std::string> window_events;
    framework::Builder builder;
    builder.on_window_event([&](const framework::Window& window, framework::WindowEvent& event) {
        if (event.kind == framework::WindowEvent::Kind::CloseRequested) {
            window_events.push_back("close requested " + window.label());
        } else if (event.kind == framework::WindowEvent::Kind::Destroyed) {
            window_events.push_back("destroyed " + window.label());
        }
    });
    int code = run(std::move(builder), base_context(unique_identifier("lastwindow")),
                   [&](const framework::AppHandle& app) {
                       auto window = app.get_window("main");
                       ASSERT_TRUE(window);
                       // "main" is the only window, so closing it is what leads to the exit
                       // request.
                       ASSERT_OK(window->close());
                   },
                   [&](const framework::AppHandle&, framework::RunEvent& event) {
                       if (event.kind == framework::RunEvent::Kind::ExitRequested) {
                           requests.push_back(event.code);
                       }
                   });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(window_events, (std::vector<std::string>{"close requested main", "destroyed main"}));
    // Only the first request is checked. When the scenario returns, the harness's exit(0) can add
    // a later request, and that one carries code 0.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), std::nullopt);
}

} // namespace
