#pragma once
// What the page round trip benchmarks share: the page that runs the measured calls and their
// references in blocks that take turns, the arrival times taken on the native side, the native
// side of the references, and the report.
//
// A page call travels as a user message: the page channel's module in WebKit's web process sends
// it to the window, which answers with a reply message. The fair reference is therefore a bare
// user message through a minimal module of the benchmarks' own (web_extension/), answered at once
// by the window with the same reply text. Both modules run in the same web process: the module
// folder beside the benchmark holds, as the program demands, one module under the page channel
// module's name, a shim (web_extension/module_pair_shim.cpp) that loads the real page channel
// module and the reference from a folder of their own when the web process starts. It only
// forwards their initialisation and is in no message's path, so it costs neither side anything. A
// bare script message with reply (webkit.messageHandlers) is measured as well, as a second
// reference, and so is the bare user message against it.
//
// Time is taken on the native side (performance.now() is coarse in the page): each sequential call
// arrives when the previous one has been answered and its promise continuation has run, so the gap
// between two arrivals is one full round trip. For each measured call, the page has three kinds
// of block: the call itself, the bare user message and the bare script message, each reference
// carrying as many bytes as the call sends (the call's text; the script message also the
// document's address, which the modules add to theirs) and answered with the call's reply text.
// A round is one block of every kind, in the listed order in even rounds and the reverse order
// in odd ones, so that no side always runs first; a round's figure is the ratio of the two
// blocks' median gaps. The report gives the median of these ratios with their quartiles, range
// and the load (see alternation.hpp). Round 0 warms up and is left out.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "web_extension/bare_message_names.hpp"

namespace roundtrip {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 20;
constexpr int CALLS_PER_BLOCK = 250;
// Only guards against a hang (a page that stopped calling): the whole run takes seconds.
constexpr unsigned RUN_DEADLINE_S = 600;

inline std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Arrival times of one kind of block, block by block; gaps are taken within a block only.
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

// One measured page call.
struct Call {
    std::string label;        // as the report names it, e.g. "isDesktopRuntime()"
    std::string command;      // the command the native side receives
    std::string statement;    // a page statement that awaits one call and throws on a wrong answer
    std::string call_object;  // a JavaScript expression of the call object the page object sends
    std::string reply;        // the reply text the native side sends for the call
    double target = 0;        // the target against the bare user message (0: none)
};

enum class Channel { Measured, UserMessage, ScriptMessage };

// One kind of block: a call, or one of its references.
struct Side {
    Channel channel;
    std::size_t call;
    Arrivals arrivals;
};

// The run: its calls, its sides (for each call: the call, the bare user message, the bare script
// message) and which side's block the page is in. Main thread only.
class Run {
public:
    explicit Run(std::vector<Call> calls) : m_calls(std::move(calls)) {
        for (std::size_t i = 0; i < m_calls.size(); ++i) {
            for (Channel channel : {Channel::Measured, Channel::UserMessage, Channel::ScriptMessage}) {
                m_sides.push_back(Side{channel, i, {}});
            }
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    [[nodiscard]] const std::vector<Call>& calls() const { return m_calls; }
    [[nodiscard]] const std::vector<Side>& sides() const { return m_sides; }

    // The page starts a block of side `index` (a page's word: anything out of range is ignored).
    void start_block(long index) {
        m_current = index >= 0 && static_cast<std::size_t>(index) < m_sides.size() ? &m_sides[index] : nullptr;
        if (m_current != nullptr) {
            m_current->arrivals.start_block();
        }
    }
    // A message of `channel` arrived (for a measured call: the command `command`); counted when it
    // belongs to the block the page is in. Other calls (the page bridge script's own start-up
    // calls, say) are not.
    void arrive(Channel channel, std::string_view command = {}) {
        if (m_current != nullptr && m_current->channel == channel &&
            (channel != Channel::Measured || m_calls[m_current->call].command == command)) {
            m_current->arrivals.arrive();
        }
    }
    // The reply text of the block the page is in (what a reference answers).
    [[nodiscard]] const std::string& current_reply() const {
        static const std::string none = "null";
        return m_current != nullptr ? m_calls[m_current->call].reply : none;
    }

    // How the run ended: 0 when the page finished its loop.
    int status = 1;
    double load_before = 0;

private:
    std::vector<Call> m_calls;
    std::vector<Side> m_sides;
    Side* m_current = nullptr;
};

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The page loop: one warm-up round and ROUNDS measured rounds of every side's block (see the
// header comment), then 'done'; a failure is reported with 'failed' and ends the run.
inline std::string page_loop(const Run& run) {
    const std::string calls = std::to_string(CALLS_PER_BLOCK);
    std::string blocks;
    for (std::size_t i = 0; i < run.sides().size(); ++i) {
        const Side& side = run.sides()[i];
        const Call& call = run.calls()[side.call];
        const std::string index = std::to_string(i);
        const std::string text = "JSON.stringify(" + call.call_object + ")";
        switch (side.channel) {
            case Channel::Measured:
                blocks += "async () => { await api.invoke('block', {side: " + index + "}); for (let i = 0; i < " +
                          calls + "; i++) { " + call.statement + " } },\n";
                break;
            case Channel::UserMessage:
                blocks += "async () => { await user('block " + index + "'); const text = " + text +
                          "; for (let i = 0; i < " + calls + "; i++) { await user(text); } },\n";
                break;
            case Channel::ScriptMessage:
                blocks += "async () => { await script.postMessage('block " + index +
                          "'); const text = address + '\\n' + " + text + "; for (let i = 0; i < " + calls +
                          "; i++) { await script.postMessage(text); } },\n";
                break;
        }
    }
    return R"((async () => {
  const api = window.__APP_IPC__;
  try {
    const desktop = window.velmoraDesktop;
    const script = window.webkit.messageHandlers.bareBench;
    const send = window[')" +
           std::string(bench::BARE_SEND_PROPERTY) + R"('];
    if (typeof send !== 'function') { throw new Error('the reference module is not loaded in this page'); }
    const user = (text) => new Promise((resolve) => send(text, resolve));
    const address = String(window.location.href);
    const blocks = [
)" + blocks + R"(    ];
    for (let round = 0; round <= )" +
           std::to_string(ROUNDS) + R"(; round++) {
      for (const block of (round % 2 === 0 ? blocks : [...blocks].reverse())) { await block(); }
    }
    await api.invoke('done', {});
  } catch (error) {
    await api.invoke('failed', {error: String(error) + (error && error.stack ? ' at ' + error.stack : '')});
  }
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

// The page loop's own commands: 'block' starts a block of a measured call, 'done' ends the run,
// 'failed' ends it with the page's error. False for any other command.
inline bool handle_loop_command(const framework::AppHandle& app, framework::Invoke& invoke, Run& run) {
    if (invoke.command == "block") {
        const auto& side = invoke.args["side"];
        run.start_block(side.is_number_integer() ? side.get<long>() : -1);
        invoke.responder.resolve(nullptr);
        return true;
    }
    if (invoke.command == "done" || invoke.command == "failed") {
        if (invoke.command == "failed") {
            const auto& error = invoke.args["error"];
            std::fprintf(stderr, "the page loop failed: %s\n", error.is_string() ? error.get<std::string>().c_str() : "?");
        }
        run.status = invoke.command == "done" ? 0 : 1;
        invoke.responder.resolve(nullptr);
        app.exit(0);
        return true;
    }
    return false;
}

// The text of a reference message: "block <side>" starts a block, anything else is one call.
inline void reference_message(Run& run, Channel channel, std::string_view text) {
    if (text.starts_with("block ")) {
        run.start_block(std::strtol(std::string(text.substr(6)).c_str(), nullptr, 10));
    } else {
        run.arrive(channel);
    }
}

// The native side of both references on the window's web view: the bare user message (the reply
// message carries the text of the call the block mirrors) and the script message handler with
// reply (answered with that text as a string).
inline void register_references(framework::gtk::GtkPlatform& platform, const framework::Window& w, Run& run) {
    WebKitWebView* view = platform.window(w.label())->web_view();
    g_signal_connect(view, "user-message-received",
                     framework::gtk::to_callback(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                         if (std::string_view(webkit_user_message_get_name(message)) != bench::BARE_CALL_MESSAGE) {
                             return FALSE;
                         }
                         auto& run = *static_cast<Run*>(data);
                         GVariant* parameters = webkit_user_message_get_parameters(message);
                         if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
                             const char* address = nullptr;
                             const char* text = nullptr;
                             g_variant_get(parameters, "(&s&s)", &address, &text);
                             reference_message(run, Channel::UserMessage, text);
                         }
                         webkit_user_message_send_reply(
                             message, webkit_user_message_new(bench::BARE_REPLY_MESSAGE.data(),
                                                              g_variant_new_string(run.current_reply().c_str())));
                         return TRUE;
                     }),
                     &run);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-with-reply-received::bareBench",
                     framework::gtk::to_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                                     gpointer data) -> gboolean {
                         auto& run = *static_cast<Run*>(data);
                         std::unique_ptr<char, framework::gtk::GFreeDeleter> text(jsc_value_to_string(value));
                         reference_message(run, Channel::ScriptMessage, text.get());
                         auto answer = framework::gtk::GObjectPtr<JSCValue>::adopt(
                             jsc_value_new_string(jsc_value_get_context(value), run.current_reply().c_str()));
                         webkit_script_message_reply_return_value(reply, answer.get());
                         return TRUE;
                     }),
                     &run);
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

// Once the page has first finished loading: registers the references, runs `prepare` (a false
// return ends the run) and starts the page loop.
inline void start_on_first_load(framework::Builder& builder, framework::gtk::GtkPlatform& platform, Run& run,
                                std::function<bool(const framework::Window&)> prepare = {}) {
    auto started = std::make_shared<bool>(false);
    builder.on_page_load([&platform, &run, started, prepare = std::move(prepare)](const framework::Window& w,
                                                                                  const framework::PageLoadEvent& event) {
        if (event.kind != framework::PageLoadEvent::Kind::Finished || *started) {
            return;
        }
        *started = true;
        register_references(platform, w, run);
        if (prepare && !prepare(w)) {
            return;
        }
        eval_or_exit(w, "void " + page_loop(run), "start the page loop");
    });
}

// Builds the application on the benchmark context and runs it until the page loop is done (or
// the deadline has passed).
inline bool build_and_run(framework::Builder& builder, framework::gtk::GtkPlatform& platform) {
    auto app = builder.build(bench_context(), platform);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return false;
    }
    // The deadline's source, removed when the run ends first.
    struct Deadline {
        framework::AppHandle app;
        guint source = 0;
    } deadline{app->handle(), 0};
    deadline.source = g_timeout_add_seconds(
        RUN_DEADLINE_S,
        +[](gpointer data) -> gboolean {
            auto& self = *static_cast<Deadline*>(data);
            std::fprintf(stderr, "the page loop did not finish within %u s\n", RUN_DEADLINE_S);
            self.source = 0;
            self.app.exit(0);
            return G_SOURCE_REMOVE;
        },
        &deadline);
    app->run();
    if (deadline.source != 0) {
        g_source_remove(deadline.source);
    }
    return true;
}

// The per-round figure of `measured` against `reference`: the median gap of each side's block.
inline bench::Alternation rounds_of(const Side& measured, const Side& reference, double load_before) {
    bench::Alternation rounds;
    rounds.load_before = load_before;
    for (std::size_t b = 1; b < measured.arrivals.blocks.size() && b < reference.arrivals.blocks.size(); ++b) {
        rounds.ours.push_back(percentile(Arrivals::gaps_us(measured.arrivals.blocks[b]), 0.5) / 1e6);
        rounds.reference.push_back(percentile(Arrivals::gaps_us(reference.arrivals.blocks[b]), 0.5) / 1e6);
    }
    rounds.load_after = bench::load_average();
    return rounds;
}

// Prints the percentiles of every side's gaps and, for each call, the per-round figures against
// the bare user message (with the call's target) and the bare script message, and the bare user
// message against the bare script message. 1 when the run failed, a side left no samples or the
// sides ran a different number of rounds.
inline int report(const Run& run, const char* figure_prefix) {
    if (run.status != 0) {
        return 1;
    }
    const std::size_t blocks = ROUNDS + 1;
    for (const Side& side : run.sides()) {
        if (side.arrivals.blocks.size() != blocks || side.arrivals.gaps_us().empty()) {
            std::fprintf(stderr, "no samples to compare (a side has %zu of %zu blocks)\n", side.arrivals.blocks.size(),
                         blocks);
            return 1;
        }
    }
    const auto side_label = [&run](const Side& side) {
        const std::string& call = run.calls()[side.call].label;
        switch (side.channel) {
            case Channel::Measured:
                return call;
            case Channel::UserMessage:
                return "bare user message as " + call;
            case Channel::ScriptMessage:
                return "bare script message as " + call;
        }
        return call;
    };
    std::printf("%-52s %8s %10s %10s %10s\n", "round trip", "samples", "p10 us", "median us", "p90 us");
    for (const Side& side : run.sides()) {
        const auto gaps = side.arrivals.gaps_us();
        std::printf("%-52s %8zu %10.1f %10.1f %10.1f\n", side_label(side).c_str(), gaps.size(), percentile(gaps, 0.1),
                    percentile(gaps, 0.5), percentile(gaps, 0.9));
    }
    for (std::size_t i = 0; i < run.calls().size(); ++i) {
        const Call& call = run.calls()[i];
        const Side& measured = run.sides()[3 * i];
        const Side& user = run.sides()[3 * i + 1];
        const Side& script = run.sides()[3 * i + 2];
        const std::string name = std::string(figure_prefix) + " " + call.label + " round trip";
        bench::print_figure(name, "bare user message", rounds_of(measured, user, run.load_before), 1e6, "us per call",
                            call.target);
        bench::print_figure(name, "bare script message", rounds_of(measured, script, run.load_before), 1e6,
                            "us per call");
        bench::print_figure("bare user message as " + call.label, "bare script message",
                            rounds_of(user, script, run.load_before), 1e6, "us per call");
    }
    return 0;
}

} // namespace roundtrip
