#pragma once
// What the page round trip benchmarks share: the page that runs the measured loop and the bare
// WebKit reference loop back to back in alternating blocks, the arrival times taken on the native
// side, the reference's script message handler with reply, and the report of both medians.
//
// Time is taken on the native side (performance.now() is coarse in the page): each sequential call
// arrives when the previous one has been answered and its promise continuation has run, so the gap
// between two arrivals is one full round trip. The figure is the ratio of the two medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "framework/framework.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/platform_gtk.hpp"

namespace roundtrip {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 20;
constexpr int CALLS_PER_BLOCK = 250;

inline std::vector<std::uint8_t> brotli(std::string_view text) {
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

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The page loop: each round a block of bare WebKit messages, then a block of the measured calls
// (`measured_call`, a statement awaiting one call), then 'done'.
inline std::string page_loop(std::string_view measured_call) {
    std::string script = R"((async () => {
  const api = window.__APP_IPC__;
  const desktop = window.velmoraDesktop;
  const bare = window.webkit.messageHandlers.bareBench;
  for (let round = 0; round < )" + std::to_string(ROUNDS) +
                         R"(; round++) {
    await bare.postMessage('block');
    for (let i = 0; i < )" + std::to_string(CALLS_PER_BLOCK) +
                         R"(; i++) { await bare.postMessage('x'); }
    await api.invoke('block', {});
    for (let i = 0; i < )" + std::to_string(CALLS_PER_BLOCK) +
                         R"(; i++) { )" + std::string(measured_call) + R"( }
  }
  await api.invoke('done', {});
})())";
    return script;
}

// The context of the benchmark window: one page from the embedded assets, with a capability for it
// (application commands are accepted from pages a capability covers).
inline framework::Context bench_context() {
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
    context.permissions.allow("plugin:event|listen", framework::GrantEntry{framework::LocalContext{}, {"main"}, {}, {}});
    return context;
}

// The page loop's own commands: 'block' starts a block of the measured calls, 'done' ends the run.
// False for any other command.
inline bool handle_loop_command(const framework::AppHandle& app, framework::Invoke& invoke, Arrivals& measured) {
    if (invoke.command == "block") {
        measured.start_block();
        invoke.responder.resolve(nullptr);
        return true;
    }
    if (invoke.command == "done") {
        invoke.responder.resolve(nullptr);
        app.exit(0);
        return true;
    }
    return false;
}

// The reference: a script message handler with reply on the window's web view that answers at once
// with a string, like the bridge does.
inline void register_bare_handler(framework::gtk::GtkPlatform& platform, const framework::Window& w, Arrivals& bare) {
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
}

// Evaluates `script` in the page; on failure says what could not be done and ends the run.
inline bool eval_or_exit(const framework::Window& w, const std::string& script, const char* what) {
    if (auto run = w.eval(script); !run) {
        std::fprintf(stderr, "cannot %s: %s\n", what, run.error().c_str());
        w.app_handle().exit(0);
        return false;
    }
    return true;
}

// Once the page has first finished loading: registers the reference handler, runs `prepare` (a
// false return ends the run) and starts `loop` in the page.
inline void start_on_first_load(framework::Builder& builder, framework::gtk::GtkPlatform& platform, Arrivals& bare,
                                std::string loop, std::function<bool(const framework::Window&)> prepare = {}) {
    auto started = std::make_shared<bool>(false);
    builder.on_page_load([&platform, &bare, started, loop = std::move(loop), prepare = std::move(prepare)](
                             const framework::Window& w, const framework::PageLoadEvent& event) {
        if (event.kind != framework::PageLoadEvent::Kind::Finished || *started) {
            return;
        }
        *started = true;
        register_bare_handler(platform, w, bare);
        if (prepare && !prepare(w)) {
            return;
        }
        eval_or_exit(w, "void " + loop, "start the page loop");
    });
}

// Builds the application on the benchmark context and runs it until the page loop is done.
inline bool build_and_run(framework::Builder& builder, framework::gtk::GtkPlatform& platform) {
    auto app = builder.build(bench_context(), platform);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return false;
    }
    app->run();
    return true;
}

// Prints both loops' figures and the ratio of the medians; 1 when a loop left no samples.
inline int report(const Arrivals& measured, const Arrivals& bare, const char* measured_label, const char* ratio_label) {
    const auto ours = measured.gaps_us();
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
    std::printf("%-36s %8zu %10.1f %10.1f %10.1f\n", measured_label, ours.size(), percentile(ours, 0.1), ours_median,
                percentile(ours, 0.9));
    std::printf("median ratio (%s / bare): %.3f  (target <= 1.3)\n", ratio_label, ours_median / reference_median);
    return 0;
}

} // namespace roundtrip
