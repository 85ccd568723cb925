// A page bridge command's round trip as the dashboard makes it: window.velmoraDesktop's
// isDesktopRuntime() in the injected bridge script -> the framework -> the shell's command handler
// ("desktop_bridge_is_desktop_runtime") -> the page promise resolved, against a bare WebKit script
// message with reply on the same web view, measured in the same run. Needs a display: run under
// xvfb-run.
//
// The page runs both loops in alternating blocks (see roundtrip_harness.hpp for how the time is
// taken and compared).

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "app_types.hpp"
#include "bridge/commands.hpp"
#include "bridge/desktop.hpp"
#include "roundtrip_harness.hpp"

int main() {
    using namespace roundtrip;
    // The bridge script's start-up commands write the shell locale: keep them in a scratch home.
    char home_template[] = "/tmp/velmora-bench-home-XXXXXX";
    if (::mkdtemp(home_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("HOME", home_template, 1);
    ::unsetenv("VELMORA_ROOT");
    // Nothing answers here: the bridge's desktop login fails at once instead of reaching a backend.
    ::setenv("VELMORA_BACKEND_URL", "http://127.0.0.1:9/", 1);

    framework::gtk::GtkPlatform platform;
    Arrivals bridge;
    // The native side's answer to the command.
    Bare bare{{}, R"({"ok":true,"value":true})"};

    framework::Builder builder;
    builder.emplace_state<BackendState>();
    builder.invoke_handler([&](const framework::AppHandle& app, framework::Invoke& invoke) {
        if (invoke.command == "desktop_bridge_is_desktop_runtime") {
            bridge.arrive();
            return bridge::commands::invoke_handler(app, invoke);
        }
        return handle_loop_command(app, invoke, bridge) || bridge::commands::invoke_handler(app, invoke);
    });
    start_on_first_load(
        builder, platform, bare,
        page_loop("if ((await desktop.isDesktopRuntime()) !== true) { throw new Error('unexpected answer'); }",
                  "{command: 'desktop_bridge_is_desktop_runtime', args: {}}"),
        [](const framework::Window& w) {
            // The page bridge script, as the shell evaluates it in the dashboard.
            return eval_or_exit(w, bridge::desktop::desktop_bridge_bootstrap_script(), "inject the bridge script");
        });
    const double load_before = bench::load_average();
    const bool ran = build_and_run(builder, platform);
    const int status = ran ? report(bridge, bare, "bridge isDesktopRuntime() round trip",
                                    "bridge isDesktopRuntime() round trip", load_before, 1.10)
                           : 1;
    std::filesystem::remove_all(home_template);
    return status;
}
