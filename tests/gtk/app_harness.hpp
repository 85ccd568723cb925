#pragma once
// Runs a whole framework application on the GTK platform in the test process: the loop runs on
// the test's thread, the scenario on a worker thread that talks to the application through its
// handle (every call carried to the main thread) and ends it with an exit request.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "gtk_harness.hpp"

namespace gtk_test {

// The bound of one wait for the page or the application (scaled where it is waited for).
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// Values handed from the main thread to the scenario thread.
class Mailbox {
public:
    void push(framework::Json value) {
        {
            std::lock_guard lock(m_mutex);
            m_values.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    // Waits (bounded, scaled) until at least `count` values came; an expiry says how many did.
    testing::AssertionResult wait(std::size_t count) {
        std::unique_lock lock(m_mutex);
        const auto limit = test_support::scaled(WAIT_LIMIT);
        if (m_changed.wait_for(lock, limit, [&] { return m_values.size() >= count; })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << m_values.size() << " of " << count << " values came within " << limit;
    }
    framework::Json at(std::size_t index) const {
        std::lock_guard lock(m_mutex);
        return index < m_values.size() ? m_values[index] : framework::Json();
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<framework::Json> m_values;
};

class AppTest : public ::testing::Test {
protected:
    using Scenario = std::function<void(const framework::AppHandle&)>;

    // The context of the suite: one window "main" on the embedded index page; the event plug-in's
    // commands granted to "main" for the application's pages and http://127.0.0.1:*.
    static framework::Context base_context(const std::string& identifier) {
        framework::Context context;
        context.config.product_name = "GTK app test";
        context.config.identifier = identifier;
        context.config.version = "1.0.0";
        framework::WindowConfig window;
        window.label = "main";
        window.title = "GTK app test";
        window.url = "index.html";
        window.width = 640;
        window.height = 480;
        context.config.windows.push_back(window);
        context.assets = test_assets();
        auto loopback = framework::UrlPattern::parse("http://127.0.0.1:*");
        EXPECT_TRUE(loopback) << loopback.error();
        for (const char* command : {"plugin:event|listen", "plugin:event|unlisten"}) {
            context.permissions.allow(command, framework::GrantEntry{framework::LocalContext{}, {"main"}, {}, {}});
            context.permissions.allow(command, framework::GrantEntry{framework::RemoteContext{*loopback}, {"main"}, {}, {}});
        }
        return context;
    }

    // Builds and runs; the scenario starts on a worker once "main" finished its first load, and the
    // application is asked to exit when the scenario returns. Answers App::run's exit code.
    int run(framework::Builder builder, framework::Context context, Scenario scenario,
            framework::RunEventHandler on_run_event = {}) {
        std::thread worker;
        bool started = false;
        builder.invoke_handler([this](const framework::AppHandle& app, framework::Invoke& invoke) {
            if (invoke.command == "report") {
                reports.push(invoke.args);
                invoke.responder.resolve(nullptr);
                return true;
            }
            if (invoke.command == "greet") {
                auto name = framework::required_string(invoke, "name");
                if (!name) {
                    invoke.responder.reject(name.error());
                } else {
                    invoke.responder.resolve("Hello, " + *name + "!");
                }
                return true;
            }
            return extra_commands && extra_commands(app, invoke);
        });
        builder.on_page_load([&](const framework::Window& window, const framework::PageLoadEvent& event) {
            if (event.kind != framework::PageLoadEvent::Kind::Finished) {
                return;
            }
            loads.push(framework::Json{{"label", event.window_label}, {"url", event.url}});
            if (!started && window.label() == "main") {
                started = true;
                worker = std::thread([scenario, app = window.app_handle()] {
                    scenario(app);
                    app.exit(0);
                });
            }
        });
        auto app = builder.build(std::move(context), platform);
        if (!app) {
            ADD_FAILURE() << "build failed: " << app.error();
            return -1;
        }
        // A scenario that never starts must not hang the suite.
        struct Watchdog {
            framework::AppHandle app;
            bool fired = false;
        } watchdog{app->handle()};
        const auto watchdog_limit = test_support::scaled(std::chrono::seconds(60));
        guint timer = g_timeout_add(static_cast<guint>(watchdog_limit.count()), [](gpointer data) -> gboolean {
            auto* dog = static_cast<Watchdog*>(data);
            dog->fired = true;
            dog->app.exit(0);
            return G_SOURCE_REMOVE;
        }, &watchdog);
        int code = app->run(std::move(on_run_event));
        if (watchdog.fired) {
            ADD_FAILURE() << "the scenario did not finish in time";
        } else {
            g_source_remove(timer);
        }
        if (worker.joinable()) {
            worker.join();
        }
        return code;
    }

    // Evaluates in a window's page from the scenario thread and waits for the JSON result.
    std::string eval_result(const framework::AppHandle& app, const std::string& label, const std::string& script) {
        Mailbox answer;
        auto posted = app.run_on_main_thread([&] {
            auto started = platform.eval_with_result(label, script, [&](std::expected<std::string, std::string> value) {
                answer.push(value ? framework::Json(*value) : framework::Json{{"error", value.error()}});
            });
            if (!started) {
                answer.push(framework::Json{{"error", started.error()}});
            }
        });
        if (!posted || !answer.wait(1)) {
            return "no answer";
        }
        auto value = answer.at(0);
        return value.is_string() ? value.get<std::string>() : "error: " + value["error"].get<std::string>();
    }

    // Polls a page expression (every 20 ms, bounded) until it is not null; its JSON text. For pages
    // that cannot report through the bridge (foreign origins), where only polling can observe them.
    std::string await_page_value(const framework::AppHandle& app, const std::string& label, const std::string& expression) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(WAIT_LIMIT);
        while (std::chrono::steady_clock::now() < deadline) {
            // The script's result is JSON text of the expression's JSON text.
            std::string value = eval_result(app, label, "JSON.stringify((" + expression + ") ?? null)");
            if (value != R"("null")" && value != "no answer" && !value.starts_with("error: ")) {
                auto inner = framework::Json::parse(framework::Json::parse(value).get<std::string>());
                return inner.is_string() ? inner.get<std::string>() : inner.dump();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "timeout";
    }

    // Waits until a page of `label` finished loading a URL starting with `prefix`.
    bool await_load(const std::string& label, const std::string& prefix, std::size_t after = 0) {
        for (std::size_t seen = after;; ++seen) {
            if (!loads.wait(seen + 1)) {
                return false;
            }
            auto load = loads.at(seen);
            if (load["label"] == label && load["url"].get<std::string>().starts_with(prefix)) {
                return true;
            }
        }
    }

    framework::gtk::GtkPlatform platform;
    Mailbox reports;
    Mailbox loads;
    std::function<bool(const framework::AppHandle&, framework::Invoke&)> extra_commands;
};

} // namespace gtk_test
