#pragma once
// One application window: a GtkWindow hosting a WebKitWebView with the page channel attached.
// Every method runs on the main thread; the platform carries calls from other threads there.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/events.hpp"
#include "framework/gtk/compat.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/page_channel_gtk.hpp"
#include "framework/gtk/loop_gtk.hpp"
#include "framework/gtk/navigation_gtk.hpp"

namespace framework::gtk {

struct WindowOptions {
    std::string label;
    std::string title;
    std::string url;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool visible = true;
    bool maximized = false;
    bool center = true;
    bool decorations = true;
    bool always_on_top = false;
};

enum class PageLoadStage { Started, Finished };

struct WindowHooks {
    std::function<bool()> close_requested; // answers true to keep the window open
    std::function<void(bool focused)> focus_changed;
    // Moved, Resized and ScaleFactorChanged, as the window system reports them.
    std::function<void(const WindowEvent&)> geometry_changed;
    std::function<void(PageLoadStage stage, const std::string& url)> page_load;
    // The main frame committed a new document at `url` (kept or not: the one before is gone).
    std::function<void(const std::string& url)> document_committed;
    std::function<void()> destroyed;
    PageCallHandler page_call;
    // Whether a capability of the window covers a page at `url`. Without it every page is covered
    // and every navigation loads.
    std::function<bool(const std::string& url)> page_covered;
    // A top-level navigation that the window did not ask for left the covered pages and was
    // refused: before its request (NavigationGate), or, when the gate could not tell it from a
    // frame's, at its start or redirect (on_load_changed) or at its response (on_decide_policy),
    // or at its commit, after which the document before it is loaded again. `url` is where it was
    // going. Called once for each refused navigation.
    std::function<void(const std::string& url)> navigation_refused;
};

// The answer of a script evaluation: the result as JSON text ("null" for undefined), or an error.
using EvaluationDone = std::function<void(std::expected<std::string, std::string>)>;

inline constexpr std::string_view WINDOW_GONE_ERROR = "the window is closed";

class WebWindow {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<WebWindow>, std::string>
    create(WebKitWebContext* context, WindowOptions options, std::shared_ptr<MainLoop> loop, PageChannelNames names,
           std::optional<std::vector<std::string>> pages, WindowHooks hooks);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    [[nodiscard]] const std::string& label() const { return m_options.label; }
    [[nodiscard]] bool alive() const { return m_window != nullptr; }

    std::expected<void, std::string> show();
    std::expected<void, std::string> hide();
    std::expected<void, std::string> focus();
    std::expected<void, std::string> minimize();
    std::expected<void, std::string> unminimize();
    std::expected<void, std::string> maximize();
    std::expected<void, std::string> unmaximize();
    std::expected<void, std::string> set_title(const std::string& title);
    std::expected<void, std::string> reload();
    std::expected<void, std::string> navigate(const std::string& url);
    // Destroys the window without asking.
    void destroy();

    [[nodiscard]] std::expected<bool, std::string> is_visible() const;
    [[nodiscard]] std::expected<bool, std::string> is_minimized() const;
    [[nodiscard]] std::expected<bool, std::string> is_maximized() const;
    [[nodiscard]] std::expected<bool, std::string> is_focused() const;
    [[nodiscard]] std::expected<std::string, std::string> title() const;
    [[nodiscard]] std::expected<std::string, std::string> url() const;

    // Runs a script in the page; `done` (optional) gets the result on the main thread, unless the
    // window has gone by then.
    std::expected<void, std::string> evaluate(const std::string& script, EvaluationDone done = {});

    // Writes what the view shows as a PNG file; `done` gets the outcome on the main thread.
    std::expected<void, std::string> snapshot_png(const std::string& file, std::function<void(std::expected<void, std::string>)> done);

    [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }

    struct Key {};
    WebWindow(Key, WindowOptions options, std::shared_ptr<MainLoop> loop, WindowHooks hooks);

private:
    [[nodiscard]] std::expected<void, std::string> check_alive() const;
    template <class Function>
    auto when_alive(Function function) const -> std::expected<decltype(function()), std::string>;
    void connect_signals();
    void on_destroyed();
    void on_load_changed(WebKitLoadEvent event);
    // "decide-policy": navigations go through the gate (the first line); the main frame's
    // response is refused when its load was refused, or when the address that answered may not
    // be loaded, so that such a load never commits.
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // True when a main-frame load for `url` may go on: the window asked for it, a capability
    // covers the page, or it stays on the origin of the document shown.
    [[nodiscard]] bool may_load(const std::string& url) const;
    // Refuses the main-frame load under way and reports it (the load goes on until its response
    // is refused, so that the document shown keeps everything it is doing).
    void refuse_load(const std::string& url);
    void load_asked(const std::string& url);

    WindowOptions m_options;
    std::shared_ptr<MainLoop> m_loop;
    WindowHooks m_hooks;
    GtkWindow* m_window = nullptr; // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // a child of m_window
    std::unique_ptr<PageChannel> m_channel;
    compat::RequestedUri m_requested; // the URL the next load start is for, and the window's own load
    std::string m_committed;             // the URL of the document shown (at its commit)
    std::string m_load_url;              // the URL of the main-frame load that the load events are about
    bool m_refused = false;              // the load going on was refused: its end is not reported
    bool m_cancelled = false;            // the load going on was cancelled before it committed: its
                                         // end is not reported either
    std::unique_ptr<NavigationGate> m_gate;
    GdkWindowState m_state = static_cast<GdkWindowState>(0);
    std::optional<GdkRectangle> m_geometry; // last position and size from "configure-event"
    std::shared_ptr<int> m_lease = std::make_shared<int>(0); // revoked when the window goes
};

} // namespace framework::gtk
