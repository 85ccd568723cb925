// A headless application running its event loop on a thread of its own, for the framework tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_support.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"
#include "framework/platform.hpp"

namespace framework::testing {

inline Context basic_context(std::vector<WindowConfig> windows = {}) {
    Context context;
    context.config.product_name = "Demo";
    context.config.identifier = "org.example.demo";
    context.config.version = "1.2.3";
    context.package = PackageInfo{"Demo", "1.2.3", "Example", "A demo"};
    if (windows.empty()) {
        WindowConfig main;
        main.label = "main";
        main.title = "Demo";
        main.visible = false;
        windows.push_back(main);
    }
    context.config.windows = std::move(windows);
    // The application's own pages and loopback HTTP pages may call the event plug-in, in "main".
    for (const char* command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_maximized",
                                "plugin:window|close", "plugin:app|version"}) {
        context.permissions.allow(command, GrantEntry{LocalContext{}, {"main"}, {}, std::nullopt});
        context.permissions.allow(
            command, GrantEntry{RemoteContext{*UrlPattern::parse("http://127.0.0.1:*")}, {"main"}, {}, std::nullopt});
    }
    return context;
}

// Waits for `condition` with a deadline (scaled: it only guards against a hang); true when it
// held in time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + test_support::scaled(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RunningApp {
public:
    explicit RunningApp(Builder builder = Builder(), Context context = basic_context(),
                        std::filesystem::path executable = "/opt/demo/bin/demo") {
        auto built = builder.executable_path(std::move(executable)).build(std::move(context), platform);
        if (!built) {
            ADD_FAILURE() << "build failed: " << built.error();
            return;
        }
        app.emplace(std::move(*built));
    }
    ~RunningApp() {
        if (loop.joinable()) {
            if (!platform.wait_until_stopped(std::chrono::milliseconds(0))) {
                (void)platform.run_on_loop([this] { platform.quit(); });
            }
            loop.join();
        }
    }

    // Starts the loop on its own thread and waits until it runs.
    void start(RunEventHandler handler = {}) {
        ASSERT_TRUE(app.has_value());
        loop = std::thread([this, handler = std::move(handler)]() mutable {
            int code = app->run(std::move(handler));
            std::lock_guard lock(m_mutex);
            m_code = code;
        });
        ASSERT_TRUE(platform.wait_until_running()) << "the platform's main loop did not start running";
        // Lets the jobs of the start run; a loop that ended meanwhile is the test's business.
        if (!platform.drain()) {
            ASSERT_FALSE(platform.running()) << "the loop did not run its jobs";
        }
    }

    // Waits for the loop to end (at most `deadline`, scaled) and returns App::run's result.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        if (!platform.wait_until_stopped(test_support::scaled(deadline))) {
            return std::nullopt;
        }
        loop.join();
        std::lock_guard lock(m_mutex);
        return m_code;
    }

    AppHandle handle() const { return app->handle(); }
    Window main() const { return *app->handle().get_window("main"); }

    headless::HeadlessPlatform platform;
    std::optional<App> app;
    std::thread loop;

private:
    std::mutex m_mutex;
    std::optional<int> m_code;
};

}  // namespace framework::testing
