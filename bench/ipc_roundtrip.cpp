// The page bridge's round trip (page invoke -> native command handler -> page promise resolved),
// through the whole framework on GTK, against a bare WebKit script message with reply on the same
// web view, measured in the same run. Needs a display: run under xvfb-run.
//
// The page runs both loops in alternating blocks (see roundtrip_harness.hpp for how the time is
// taken and compared).

#include "roundtrip_harness.hpp"

int main() {
    using namespace roundtrip;
    framework::gtk::GtkPlatform platform;
    Arrivals bridge;
    Bare bare{{}, R"({"ok":true,"value":1})"};

    framework::Builder builder;
    builder.invoke_handler([&](const framework::AppHandle& app, framework::Invoke& invoke) {
        if (invoke.command == "ping") {
            bridge.arrive();
            invoke.responder.resolve(invoke.args["i"]);
            return true;
        }
        return handle_loop_command(app, invoke, bridge);
    });
    start_on_first_load(builder, platform, bare,
                        page_loop("await api.invoke('ping', {i: 1});", "{command: 'ping', args: {i: 1}}"));
    const double load_before = bench::load_average();
    if (!build_and_run(builder, platform)) {
        return 1;
    }
    return report(bridge, bare, "framework invoke (page->core->page)", "framework invoke round trip", load_before,
                  1.10);
}
