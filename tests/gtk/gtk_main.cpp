// The suite's entry point. With GTK_TEST_CHILD set, the executable runs one child scenario instead
// of the tests: the process tests start it as a separate process and check its output and exit code.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "child_process.hpp"
#include "gtk_harness.hpp"

namespace {

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

framework::Context child_context() {
    framework::Context context;
    context.config.product_name = "GTK child";
    const char* id = std::getenv("GTK_TEST_ID");
    context.config.identifier = id != nullptr ? id : "org.example.gtk.child";
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.width = 400;
    window.height = 300;
    context.config.windows.push_back(window);
    context.assets = gtk_test::test_assets();
    return context;
}

// Says "ready" once the first page load has finished, so the parent knows the loop runs.
void say_ready_after_first_load(framework::Builder& builder) {
    builder.on_page_load([ready = false](const framework::Window&, const framework::PageLoadEvent& event) mutable {
        if (event.kind == framework::PageLoadEvent::Kind::Finished && !ready) {
            ready = true;
            say("ready");
        }
    });
}

// Builds the plain application on `platform` and runs it, saying each exit request with its code,
// the exit, and the code the run returned (2 when it cannot be built).
int run_reporting_exit(framework::gtk::GtkPlatform& platform) {
    framework::Builder builder;
    auto app = builder.build(child_context(), platform);
    if (!app) {
        say("build failed: " + app.error());
        return 2;
    }
    int code = app->run([](const framework::AppHandle&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested) {
            say("exit-requested " + (event.code ? std::to_string(*event.code) : std::string("none")));
        } else if (event.kind == framework::RunEvent::Kind::Exit) {
            say("exit");
        }
    });
    say("run returned " + std::to_string(code));
    return code;
}

// "ready" once the page is up; the first exit request (the parent's SIGTERM) is held back, then
// the application asks to exit itself with code 3, which passes and must end the process with 0.
int exit_veto_scenario() {
    framework::gtk::GtkPlatform platform;
    framework::Builder builder;
    say_ready_after_first_load(builder);
    auto app = builder.build(child_context(), platform);
    if (!app) {
        say("build failed: " + app.error());
        return 2;
    }
    int requests = 0;
    int code = app->run([&](const framework::AppHandle& handle, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested) {
            ++requests;
            say("exit-requested " + (event.code ? std::to_string(*event.code) : std::string("none")));
            if (requests == 1) {
                event.prevent_exit();
                say("vetoed");
                // Runs only if the loop is still alive after the veto.
                auto posted = handle.run_on_main_thread([handle] {
                    say("alive");
                    handle.exit(3);
                });
                if (!posted) {
                    say("post failed: " + posted.error());
                }
            }
        } else if (event.kind == framework::RunEvent::Kind::Exit) {
            say("exit");
        }
    });
    say("run returned " + std::to_string(code));
    return code;
}

// A SIGTERM that arrives while the application is still being assembled, before its loop runs:
// it is held until the loop runs and then asks for the exit like any other, so the process ends
// through its exit handling with 0 instead of by the signal.
int early_signal_scenario() {
    framework::gtk::GtkPlatform platform;
    ::raise(SIGTERM);
    say("raised");
    return run_reporting_exit(platform);
}

// The first launch reports each hand-over and exits after the first one; a later launch of the
// same identifier hands over and ends inside build() with exit code 0.
int single_instance_scenario() {
    framework::gtk::GtkPlatform platform;
    framework::Builder builder;
    builder.plugin(framework::SingleInstancePlugin{[](const framework::AppHandle& handle, std::vector<std::string> args, std::string cwd) {
        say("second-launch " + framework::Json{{"args", args}, {"cwd", cwd}}.dump());
        handle.exit(0);
    }});
    say_ready_after_first_load(builder);
    auto app = builder.build(child_context(), platform);
    if (!app) {
        say("build failed: " + app.error());
        return 2;
    }
    int code = app->run();
    say("run returned " + std::to_string(code));
    return code;
}

// Once the page is up, it writes to the console and throws an error nobody catches; the lines
// are for the parent to find on this process's standard error. Runs until it is told to end.
int console_scenario() {
    framework::gtk::GtkPlatform platform;
    framework::Builder builder;
    bool ready = false;
    builder.on_page_load([&](const framework::Window& window, const framework::PageLoadEvent& event) {
        if (event.kind != framework::PageLoadEvent::Kind::Finished || ready) {
            return;
        }
        ready = true;
        auto evaluated = window.eval("console.error('page said: ' + 'hello'); console.log('page logged', 42);"
                                     "setTimeout(() => { throw new Error('thrown by the page'); }, 0);");
        if (!evaluated) {
            say("eval failed: " + evaluated.error());
        }
    });
    auto app = builder.build(child_context(), platform);
    if (!app) {
        say("build failed: " + app.error());
        return 2;
    }
    return app->run();
}

// The first run asks for a restart once its page is up (and tries to hold the request back, which
// must not work); the run that the restart starts says so, with its arguments, and exits. With
// GTK_TEST_QUIT_DURING_RESTART the first run sends itself SIGTERM while the restart is under way:
// while its request is handled ("request") or once the loop has ended ("loop-ended").
int restart_scenario(int argc, char** argv) {
    const bool restarted = std::getenv("GTK_TEST_RESTARTED") != nullptr;
    const char* quit_moment = restarted ? nullptr : std::getenv("GTK_TEST_QUIT_DURING_RESTART");
    auto quit_at = [quit_moment](std::string_view moment) {
        if (quit_moment != nullptr && moment == quit_moment) {
            ::raise(SIGTERM);
        }
    };
    framework::gtk::GtkPlatform platform;
    framework::Builder builder;
    bool ready = false;
    builder.on_page_load([&](const framework::Window& window, const framework::PageLoadEvent& event) {
        if (event.kind != framework::PageLoadEvent::Kind::Finished || ready) {
            return;
        }
        ready = true;
        if (restarted) {
            std::string args;
            for (int i = 1; i < argc; ++i) {
                args += std::string(" ") + argv[i];
            }
            say("ready after restart:" + args);
            window.app_handle().exit(0);
        } else {
            say("ready");
            ::setenv("GTK_TEST_RESTARTED", "1", 1);
            window.app_handle().request_restart();
        }
    });
    auto app = builder.build(child_context(), platform);
    if (!app) {
        say("build failed: " + app.error());
        return 2;
    }
    int code = app->run([&](const framework::AppHandle&, framework::RunEvent& event) {
        if (event.kind == framework::RunEvent::Kind::ExitRequested) {
            say(event.restart ? "restart requested" : "exit requested");
            if (event.restart) {
                event.prevent_exit(); // has no effect on a restart
                quit_at("request");
            }
        } else if (event.kind == framework::RunEvent::Kind::Exit) {
            say("exit");
            quit_at("loop-ended");
        }
    });
    say("run returned " + std::to_string(code));
    return code;
}

// Started with the termination signals blocked and SIGTERM pending, as a restart hands over a quit
// that arrived while it started the program again: the quit is taken up once the loop runs.
int handed_over_scenario() {
    framework::gtk::GtkPlatform platform;
    return run_reporting_exit(platform);
}

} // namespace

int main(int argc, char** argv) {
    if (const char* scenario = std::getenv(gtk_test::CHILD_SCENARIO_VARIABLE)) {
        const std::string_view name = scenario;
        if (name == "exit_veto") {
            return exit_veto_scenario();
        }
        if (name == "early_signal") {
            return early_signal_scenario();
        }
        if (name == "single_instance") {
            return single_instance_scenario();
        }
        if (name == "console") {
            return console_scenario();
        }
        if (name == "restart") {
            return restart_scenario(argc, argv);
        }
        if (name == "handed_over") {
            return handed_over_scenario();
        }
        say("unknown scenario");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
