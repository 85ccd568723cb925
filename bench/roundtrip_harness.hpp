#pragma once
// What the page round trip benchmarks share: the page that runs the measured loop and the bare
// WebKit reference loop in alternating blocks, the arrival times taken on the native side, the
// reference's script message handler with reply, and the report.
//
// Time is taken on the native side (performance.now() is coarse in the page): each sequential call
// arrives when the previous one has been answered and its promise continuation has run, so the gap
// between two arrivals is one full round trip. A round is one block of each side, taken in turns
// (bare first, then measured first), and its figure is the ratio of the two blocks' median gaps;
// the report gives the median of these ratios with their quartiles, range and the load (see
// alternation.hpp). The bare messages carry as many bytes as a measured call sends (the document's
// address and the call's text) and are answered with the same reply text as the native side sends
// for it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "alternation.hpp"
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
    [[nodiscard]] static std::vector<double> gaps_us(const std::vector<Clock::time_point>& block) {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < block.size(); ++i) {
            gaps.push_back(std::chrono::duration<double, std::micro>(block[i] - block[i - 1]).count());
        }
        return gaps;
    }
    // Every gap of the measured blocks (the first block is the warm-up round's).
    [[nodiscard]] std::vector<double> gaps_us() const {
        std::vector<double> gaps;
        for (std::size_t b = 1; b < blocks.size(); ++b) {
            auto more = gaps_us(blocks[b]);
            gaps.insert(gaps.end(), more.begin(), more.end());
        }
        return gaps;
    }
};

// The bare reference: its arrivals and the reply text it answers with.
struct Bare {
    Arrivals arrivals;
    std::string reply;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The page loop: one warm-up round and ROUNDS measured rounds, each a block of bare WebKit messages
// and a block of the measured calls (`measured_call`, a statement awaiting one call), the bare
// block first in even rounds and second in odd ones; then 'done'. Each bare message carries the
// document's address and the text of the measured call (`mirrored_call`, a JavaScript expression
// of the call object), so both sides move the same bytes.
inline std::string page_loop(std::string_view measured_call, std::string_view mirrored_call) {
    const std::string calls = std::to_string(CALLS_PER_BLOCK);
    return R"((async () => {
  const api = window.__APP_IPC__;
  const desktop = window.velmoraDesktop;
  const bare = window.webkit.messageHandlers.bareBench;
  const message = String(window.location.href) + '\n' + JSON.stringify()" +
           std::string(mirrored_call) + R"();
  const bareBlock = async () => {
    await bare.postMessage('block');
    for (let i = 0; i < )" + calls + R"(; i++) { await bare.postMessage(message); }
  };
  const measuredBlock = async () => {
    await api.invoke('block', {});
    for (let i = 0; i < )" + calls + R"(; i++) { )" + std::string(measured_call) + R"( }
  };
  for (let round = 0; round <= )" + std::to_string(ROUNDS) + R"(; round++) {
    if (round % 2 === 0) { await bareBlock(); await measuredBlock(); } else { await measuredBlock(); await bareBlock(); }
  }
  await api.invoke('done', {});
})())";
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
inline void register_bare_handler(framework::gtk::GtkPlatform& platform, const framework::Window& w, Bare& bare) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(platform.window(w.label())->web_view());
    g_signal_connect(manager, "script-message-with-reply-received::bareBench",
                     framework::gtk::to_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                                     gpointer data) -> gboolean {
                         auto* side = static_cast<Bare*>(data);
                         char* text = jsc_value_to_string(value);
                         if (std::string_view(text) == "block") {
                             side->arrivals.start_block();
                         } else {
                             side->arrivals.arrive();
                         }
                         g_free(text);
                         JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), side->reply.c_str());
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
inline void start_on_first_load(framework::Builder& builder, framework::gtk::GtkPlatform& platform, Bare& bare,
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

// Prints every gap's percentiles of both sides and the per-round figure; 1 when a side left no
// samples or the two sides ran a different number of rounds.
// `load_before` is the load average taken before the run.
inline int report(const Arrivals& measured, const Bare& bare, const char* measured_label, const char* figure_name,
                  double load_before, double target_at_most) {
    const auto ours = measured.gaps_us();
    const auto reference = bare.arrivals.gaps_us();
    if (ours.empty() || reference.empty() || measured.blocks.size() != bare.arrivals.blocks.size()) {
        std::fprintf(stderr, "no samples to compare (bridge %zu in %zu blocks, bare %zu in %zu blocks)\n", ours.size(),
                     measured.blocks.size(), reference.size(), bare.arrivals.blocks.size());
        return 1;
    }
    std::printf("%-36s %8s %10s %10s %10s\n", "round trip", "samples", "p10 us", "median us", "p90 us");
    std::printf("%-36s %8zu %10.1f %10.1f %10.1f\n", "bare WebKit message with reply", reference.size(),
                percentile(reference, 0.1), percentile(reference, 0.5), percentile(reference, 0.9));
    std::printf("%-36s %8zu %10.1f %10.1f %10.1f\n", measured_label, ours.size(), percentile(ours, 0.1),
                percentile(ours, 0.5), percentile(ours, 0.9));
    // One figure per round: the median gap of each side's block, in seconds.
    bench::Alternation rounds;
    rounds.load_before = load_before;
    for (std::size_t b = 1; b < measured.blocks.size(); ++b) {
        rounds.ours.push_back(percentile(Arrivals::gaps_us(measured.blocks[b]), 0.5) / 1e6);
        rounds.reference.push_back(percentile(Arrivals::gaps_us(bare.arrivals.blocks[b]), 0.5) / 1e6);
    }
    rounds.load_after = bench::load_average();
    bench::print_figure(figure_name, "bare message", rounds, 1e6, "us per call", target_at_most);
    return 0;
}

} // namespace roundtrip
