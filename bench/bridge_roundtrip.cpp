// A page bridge command's round trip as the dashboard makes it: window.velmoraDesktop's
// isDesktopRuntime() in the injected bridge script -> the framework -> the shell's command handler
// ("desktop_bridge_is_desktop_runtime") -> the page promise resolved, against a bare WebKit script
// message with reply on the same web view, measured in the same run. Needs a display: run under
// xvfb-run.
//
// The page runs both loops back to back, in alternating blocks. Time is taken on the native side
// (performance.now() is coarse in the page): each sequential call arrives when the previous one has
// been answered and its promise continuation has run, so the gap between two arrivals is one full
// round trip. The figure is the ratio of the two medians.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "app_types.hpp"
#include "bridge/commands.hpp"
#include "bridge/desktop.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/platform_gtk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 20;
constexpr int CALLS_PER_BLOCK = 250;

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Arrival times of one kind of call, in blocks; gaps are taken within a block only.
struct Arrivals {
    std::vector<std::vector<Clock::time_point>> blocks;
    void start_block() { blocks.emplace_back(); }
    void arrive() {
        if (!blocks.empty()) {
            blocks.back().push_back(Clock::now());
        }
    }
    [[nodiscard]] std::vector<double> gaps_us() const {
        std::vector<double> gaps;
        for (const auto& block : blocks) {
            for (std::size_t i = 1; i < block.size(); ++i) {
                gaps.push_back(std::chrono::duration<double, std::micro>(block[i] - block[i - 1]).count());
            }
        }
        return gaps;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

constexpr std::string_view PAGE_LOOP = R"((async () => {
  const api = window.__APP_IPC__;
  const desktop = window.velmoraDesktop;
  const bare = window.webkit.messageHandlers.bareBench;
  for (let round = 0; round < @ROUNDS@; round++) {
    await bare.postMessage('block');
    for (let i = 0; i < @CALLS@; i++) { await bare.postMessage('x'); }
    await api.invoke('block', {});
    for (let i = 0; i < @CALLS@; i++) {
      if ((await desktop.isDesktopRuntime()) !== true) { throw new Error('unexpected answer'); }
    }
  }
  await api.invoke('done', {});
})())";

} // namespace

int main() {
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

    framework::Context context;
    context.config.product_name = "IPC bench";
    context.config.identifier = "org.example.ipcbench";
    framework::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    context.config.windows.push_back(window);
    auto assets = std::make_shared<framework::AssetProvider>();
    assets->insert("/index.html", brotli("<!doctype html><title>bench</title>"), "text/html");
    context.assets = assets;
    // Application commands are accepted from pages a capability covers: one for the app's pages.
    context.permissions.allow("plugin:event|listen", framework::GrantEntry{framework::LocalContext{}, {"main"}, {}, {}});

    framework::gtk::GtkPlatform platform;
    Arrivals bridge, bare;
    bool started = false;

    framework::Builder builder;
    builder.emplace_state<BackendState>();
    builder.invoke_handler([&](const framework::AppHandle& app, framework::Invoke& invoke) {
        if (invoke.command == "desktop_bridge_is_desktop_runtime") {
            bridge.arrive();
            return bridge::commands::invoke_handler(app, invoke);
        }
        if (invoke.command == "block") {
            bridge.start_block();
            invoke.responder.resolve(nullptr);
        } else if (invoke.command == "done") {
            invoke.responder.resolve(nullptr);
            app.exit(0);
        } else {
            return bridge::commands::invoke_handler(app, invoke);
        }
        return true;
    });
    builder.on_page_load([&](const framework::Window& w, const framework::PageLoadEvent& event) {
        if (event.kind != framework::PageLoadEvent::Kind::Finished || started) {
            return;
        }
        started = true;
        // The reference: a script message handler with reply that answers at once with a string,
        // like the bridge does.
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(platform.window(w.label())->web_view());
        g_signal_connect(manager, "script-message-with-reply-received::bareBench",
                         framework::gtk::to_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                                         gpointer data) -> gboolean {
                             auto* arrivals = static_cast<Arrivals*>(data);
                             char* text = jsc_value_to_string(value);
                             if (std::string_view(text) == "block") {
                                 arrivals->start_block();
                             } else {
                                 arrivals->arrive();
                             }
                             g_free(text);
                             JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "x");
                             webkit_script_message_reply_return_value(reply, answer);
                             g_object_unref(answer);
                             return TRUE;
                         }),
                         &bare);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bareBench", nullptr);
        std::string script(PAGE_LOOP);
        script.replace(script.find("@ROUNDS@"), 8, std::to_string(ROUNDS));
        for (auto at = script.find("@CALLS@"); at != std::string::npos; at = script.find("@CALLS@")) {
            script.replace(at, 7, std::to_string(CALLS_PER_BLOCK));
        }
        // The page bridge script, as the shell evaluates it in the dashboard.
        if (auto injected = w.eval(bridge::desktop::desktop_bridge_bootstrap_script()); !injected) {
            std::fprintf(stderr, "cannot inject the bridge script: %s\n", injected.error().c_str());
            w.app_handle().exit(0);
            return;
        }
        if (auto run = w.eval("void " + script); !run) {
            std::fprintf(stderr, "cannot start the page loop: %s\n", run.error().c_str());
            w.app_handle().exit(0);
        }
    });
    auto app = builder.build(std::move(context), platform);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 1;
    }
    app->run();

    const auto ours = bridge.gaps_us();
    const auto reference = bare.gaps_us();
    if (ours.empty() || reference.empty()) {
        std::fprintf(stderr, "no samples (bridge %zu, bare %zu)\n", ours.size(), reference.size());
        return 1;
    }
    const double ours_median = percentile(ours, 0.5);
    const double reference_median = percentile(reference, 0.5);
    std::printf("%-36s %8s %10s %10s %10s\n", "round trip", "samples", "p10 us", "median us", "p90 us");
    std::printf("%-36s %8zu %10.1f %10.1f %10.1f\n", "bare WebKit message with reply", reference.size(),
                percentile(reference, 0.1), reference_median, percentile(reference, 0.9));
    std::printf("%-36s %8zu %10.1f %10.1f %10.1f\n", "bridge isDesktopRuntime() round trip", ours.size(),
                percentile(ours, 0.1), ours_median, percentile(ours, 0.9));
    std::printf("median ratio (bridge command / bare): %.3f  (target <= 1.3)\n", ours_median / reference_median);
    std::filesystem::remove_all(home_template);
    return 0;
}
