#pragma once
// Shared pieces of the GTK suite: a main-context pump with a deadline, embedded test pages, and a
// PlatformEvents that records what the platform reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>

#include "common/test_support.hpp"
#include "framework/assets.hpp"
#include "framework/platform.hpp"

namespace gtk_test {

// Runs the default main context until `done` holds or `limit` (scaled: it only guards against a
// hang) passes; answers whether it held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Blocks at most until the next source is ready; a short timeout source keeps the deadline
        // check going when nothing happens.
        guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) {
            g_source_destroy(source);
        }
    }
    return true;
}

// Runs the default main context for `span`, as it is: a pause between tries that keeps the
// loop's work going.
inline void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) {
            g_source_destroy(source);
        }
    }
}

inline std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// The application pages of the suite.
inline std::shared_ptr<framework::AssetProvider> test_assets() {
    auto assets = std::make_shared<framework::AssetProvider>();
    assets->insert("/index.html", brotli(R"(<!doctype html><html><head><title>Bridge test</title>
<script src="/app.js"></script></head><body><h1 id="greeting">Hello from the embedded page</h1></body></html>)"),
                   "text/html");
    assets->insert("/app.js", brotli("window.appScriptRan = true;"), "application/javascript");
    assets->insert("/other.html", brotli("<!doctype html><title>Other</title><p>second page</p>"), "text/html");
    return assets;
}

// Records every report of the platform; page calls go to `on_call` (rejected when unset).
struct RecordingEvents : framework::PlatformEvents {
    struct Load {
        std::string label;
        framework::PageLoadEvent::Kind kind;
        std::string url;
    };
    std::vector<Load> loads;
    std::vector<std::string> close_requests;
    std::vector<std::string> destroyed;
    std::vector<std::pair<std::string, framework::WindowEvent>> window_events;
    std::vector<framework::MenuItemId> activated;
    std::vector<int> signals;
    bool allow_close = true;
    std::function<void(framework::Invoke)> on_call;
    // Answers the scheme's paths beyond its files; every question is kept as "<label> <path>".
    std::function<std::optional<std::string>(std::string_view path)> on_resource;
    std::vector<std::string> resource_asks;

    bool close_requested(std::string_view label) override {
        close_requests.emplace_back(label);
        return allow_close;
    }
    void window_destroyed(std::string_view label) override { destroyed.emplace_back(label); }
    void window_event(std::string_view label, framework::WindowEvent event) override {
        window_events.emplace_back(std::string(label), event);
    }
    void page_load(std::string_view label, framework::PageLoadEvent::Kind kind, std::string_view url) override {
        loads.push_back({std::string(label), kind, std::string(url)});
    }
    void page_call(framework::Invoke invoke) override {
        if (on_call) {
            on_call(std::move(invoke));
        } else {
            invoke.responder.reject("no handler");
        }
    }
    std::optional<std::string> app_resource(std::string_view label, std::string_view path) override {
        resource_asks.push_back(std::string(label) + " " + std::string(path));
        return on_resource ? on_resource(path) : std::nullopt;
    }
    void menu_item_activated(framework::MenuItemId item) override { activated.push_back(item); }
    void tray_icon_event(framework::TrayIconEvent) override {}
    void termination_signal(int signal) override { signals.push_back(signal); }
    void reopen() override {}

    [[nodiscard]] bool finished(std::string_view label, std::string_view url_prefix = "") const {
        for (const auto& load : loads) {
            if (load.label == label && load.kind == framework::PageLoadEvent::Kind::Finished &&
                load.url.starts_with(url_prefix)) {
                return true;
            }
        }
        return false;
    }
};

} // namespace gtk_test
