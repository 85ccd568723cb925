// The page bridge's round trip (page invoke -> the page channel's module -> native command handler
// -> page promise resolved), through the whole framework on GTK, against a bare user message
// through a minimal web-process module of the benchmark's own, and a bare script message with
// reply, on the same web view, measured in the same run. Needs a display: run under xvfb-run.
//
// The page runs the call and its references in blocks that take turns (see roundtrip_harness.hpp
// for how the time is taken and compared).

#include "roundtrip_harness.hpp"

int main() {
    using namespace roundtrip;
    framework::gtk::GtkPlatform platform;
    Run run({Call{.label = "invoke('ping')",
                  .command = "ping",
                  .statement = "await api.invoke('ping', {i: 1});",
                  .call_object = "{command: 'ping', args: {i: 1}}",
                  .reply = R"({"ok":true,"value":1})",
                  .target = 1.10}});

    framework::Builder builder;
    builder.invoke_handler([&](const framework::AppHandle& app, framework::Invoke& invoke) {
        if (invoke.command == "ping") {
            run.arrive(Channel::Measured, invoke.command);
            invoke.responder.resolve(invoke.args["i"]);
            return true;
        }
        return handle_loop_command(app, invoke, run);
    });
    start_on_first_load(builder, platform, run);
    run.load_before = bench::load_average();
    if (!build_and_run(builder, platform)) {
        return 1;
    }
    return report(run, "framework");
}
