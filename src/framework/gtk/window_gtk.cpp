/*
 * Puts one WebKit view in a GTK toplevel window, attaches the page channel and a navigation gate
 * to it, and reports window and load events through the optional hooks in WindowHooks. create
 * builds the widgets, attaches the channel and the gate, connects the signals, then asks for the
 * first page. Every navigation is judged by may_load at several points: the gate's decisions, the
 * load's start, each redirect, the main response, and the commit. m_refused and m_cancelled are
 * shared between those signal handlers so that a refused or cancelled load is reported once or not
 * at all. After the window is destroyed m_window is null, and the other public methods answer
 * WINDOW_GONE_ERROR instead of touching the widgets.
 */
#include "framework/gtk/window_gtk.hpp"

#include <utility>

#include "framework/gtk/compat.hpp"
#include "framework/permissions.hpp"

namespace framework::gtk {

// Only stores the options, loop and hooks; the widgets, channel and gate are all made in create.
WebWindow::WebWindow(Key, WindowOptions options, std::shared_ptr<MainLoop> loop, WindowHooks hooks)
    : m_options(std::move(options)), m_loop(std::move(loop)), m_hooks(std::move(hooks)) {}

// Fails only when the page channel cannot be attached; the error is the channel's own text.
std::expected<std::unique_ptr<WebWindow>, std::string>
WebWindow::create(WebKitWebContext* context, WindowOptions options, std::shared_ptr<MainLoop> loop, PageChannelNames names,
                  std::optional<std::vector<std::string>> pages, WindowHooks hooks) {
    auto self = std::make_unique<WebWindow>(Key{}, std::move(options), std::move(loop), std::move(hooks));
    // s refers into self->m_options, so it stays valid for as long as self does.
    const WindowOptions& s = self->m_options;

    self->m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(self->m_window, s.title.c_str());
    gtk_window_set_default_size(self->m_window, s.width, s.height);
    // Hints are set only if at least one minimum is given, and the side not given goes in as -1;
    // for example, min_width 400 alone gives a geometry of 400 by -1.
    if (s.min_width || s.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = s.min_width.value_or(-1);
        geometry.min_height = s.min_height.value_or(-1);
        gtk_window_set_geometry_hints(self->m_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(self->m_window, s.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(self->m_window, s.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(self->m_window, s.always_on_top ? TRUE : FALSE);
    if (s.center) {
        gtk_window_set_position(self->m_window, GTK_WIN_POS_CENTER);
    }
    if (s.maximized) {
        gtk_window_maximize(self->m_window);
    }

    // Each view gets a content manager of its own, so a script message names its view.
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                manager.get(), nullptr));
    compat::write_console_messages_to_stderr(webkit_web_view_get_settings(self->m_view));
    gtk_container_add(GTK_CONTAINER(self->m_window), GTK_WIDGET(self->m_view));
    gtk_widget_show(GTK_WIDGET(self->m_view));

    // The lambdas below keep a raw pointer. The channel and the gate that hold them are owned by
    // the window, and both on_destroyed and the destructor reset them before the view goes away.
    WebWindow* raw = self.get();
    auto channel = PageChannel::attach(self->m_view, s.label, self->m_loop, std::move(names), std::move(pages),
                                       [raw](PageCall call, PendingReply reply) {
                                           if (raw->m_hooks.page_call) {
                                               raw->m_hooks.page_call(std::move(call), std::move(reply));
                                           } else {
                                               reply.reject("this window takes no page calls");
                                           }
                                       });
    if (!channel) {
        gtk_widget_destroy(GTK_WIDGET(self->m_window));
        return std::unexpected(channel.error());
    }
    self->m_channel = std::move(*channel);
    // The gate uses the window's own may_load, so the gate and the load handlers judge addresses
    // by the same rule; passing decisions go to m_requested so that it can name the start they
    // lead to.
    self->m_gate = std::make_unique<NavigationGate>(
        self->m_view, NavigationGate::Hooks{
                          .may_load = [raw](const std::string& url) { return raw->may_load(url); },
                          .passing = [raw](WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
                              raw->m_requested.decided(decision, type);
                          },
                          .refused = [raw](const std::string& url, bool redirect) {
                              // A redirect refused fails the load under way: its end is not reported.
                              raw->m_refused = raw->m_refused || redirect;
                              if (raw->m_hooks.navigation_refused) {
                                  raw->m_hooks.navigation_refused(url);
                              }
                          },
                      });
    // The signals are connected after the channel and gate exist and before the first load, so
    // that load's started event is already seen.
    self->connect_signals();

    if (!s.url.empty()) {
        self->load_asked(s.url);
    }
    if (s.visible) {
        gtk_widget_show(GTK_WIDGET(self->m_window));
    }
    return self;
}

void WebWindow::connect_signals() {
    // When close_requested returns true the close is vetoed. Without that hook, or when it returns
    // false, GTK goes on to destroy the window.
    g_signal_connect(m_window, "delete-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<WebWindow*>(data);
                         const bool veto = self->m_hooks.close_requested && self->m_hooks.close_requested();
                         return veto ? TRUE : FALSE;
                     }),
                     this);
    // Destruction reaches on_destroyed from here, whether it was asked for by destroy() or by GTK
    // itself.
    g_signal_connect(m_window, "destroy", to_callback(+[](GtkWidget*, gpointer data) { static_cast<WebWindow*>(data)->on_destroyed(); }),
                     this);
    g_signal_connect(m_window, "window-state-event", to_callback(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         // The stored state is what is_minimized and is_maximized read.
                         static_cast<WebWindow*>(data)->m_state = event->new_window_state;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window, "configure-event", to_callback(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                         auto* self = static_cast<WebWindow*>(data);
                         // Each configure event is compared with the last one. The first event
                         // reports both a move and a resize; after that, going from (0,0) 800x600
                         // to (10,0) 800x600 reports a move only.
                         const GdkRectangle now{event->x, event->y, event->width, event->height};
                         const std::optional<GdkRectangle> before = self->m_geometry;
                         // The geometry is stored even when there is no hook to call, so that
                         // later comparisons start from the real last value.
                         self->m_geometry = now;
                         if (!self->m_hooks.geometry_changed) {
                             return FALSE;
                         }
                         if (!before || before->x != now.x || before->y != now.y) {
                             WindowEvent moved;
                             moved.kind = WindowEvent::Kind::Moved;
                             moved.x = now.x;
                             moved.y = now.y;
                             self->m_hooks.geometry_changed(moved);
                         }
                         if (!before || before->width != now.width || before->height != now.height) {
                             WindowEvent resized;
                             resized.kind = WindowEvent::Kind::Resized;
                             resized.width = static_cast<std::uint32_t>(now.width);
                             resized.height = static_cast<std::uint32_t>(now.height);
                             self->m_hooks.geometry_changed(resized);
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window, "notify::scale-factor", to_callback(+[](GtkWidget* widget, GParamSpec*, gpointer data) {
                         auto* self = static_cast<WebWindow*>(data);
                         if (self->m_hooks.geometry_changed) {
                             WindowEvent scaled;
                             scaled.kind = WindowEvent::Kind::ScaleFactorChanged;
                             scaled.scale_factor = gtk_widget_get_scale_factor(widget);
                             self->m_hooks.geometry_changed(scaled);
                         }
                     }),
                     this);
    g_signal_connect(m_window, "focus-in-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<WebWindow*>(data);
                         if (self->m_hooks.focus_changed) {
                             self->m_hooks.focus_changed(true);
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_window, "focus-out-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<WebWindow*>(data);
                         if (self->m_hooks.focus_changed) {
                             self->m_hooks.focus_changed(false);
                         }
                         return FALSE;
                     }),
                     this);
    g_signal_connect(m_view, "load-changed", to_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<WebWindow*>(data)->on_load_changed(event);
                     }),
                     this);
    // Returning TRUE tells WebKit the decision was taken here; FALSE leaves it to WebKit's
    // default.
    g_signal_connect(m_view, "decide-policy",
                     to_callback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) -> gboolean {
                         return static_cast<WebWindow*>(data)->on_decide_policy(decision, type) ? TRUE : FALSE;
                     }),
                     this);
    // A refused load that fails (its server does not answer, or its response was refused) shows
    // no error page, which would replace the document shown. A load cancelled before it committed
    // because the next one replaced it (a first page still on its way when the next one is asked
    // for) brought no document: WebKit still ends it with a finished event, by then under
    // the next load's address, and that end is not reported.
    g_signal_connect(m_view, "load-failed",
                     to_callback(+[](WebKitWebView*, WebKitLoadEvent event, const char*, GError* error, gpointer data) -> gboolean {
                         // A load cancelled before it committed is marked so that its finished
                         // event is not reported. Returning TRUE while m_refused is set is what
                         // keeps the error page from showing.
                         auto* window = static_cast<WebWindow*>(data);
                         if (event != WEBKIT_LOAD_COMMITTED &&
                             g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
                             window->m_cancelled = true;
                         }
                         return window->m_refused ? TRUE : FALSE;
                     }),
                     this);
}

// Response decisions are handled here, and only for the main frame's main resource; every other
// type of decision goes to the gate. For example, if an allowed start answers from an address that
// may_load refuses, refuse_load sets m_refused and the response is ignored. A response whose load
// was already refused is ignored in the same way.
bool WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) {
            return false;
        }
        // The address that really answered: a start named wrongly is caught here, before its
        // document commits.
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!m_refused && uri != nullptr && !may_load(uri)) {
            refuse_load(uri);
        }
        if (m_refused) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        return false;
    }
    // m_gate is null until create sets it and again after on_destroyed; in that case WebKit keeps
    // its default.
    return m_gate && m_gate->decide(decision, type);
}

// The address is recorded after load_uri because WebKit may rewrite it, and the started event
// reports the rewritten form. The given url is used only when the view has no URI.
void WebWindow::load_asked(const std::string& url) {
    webkit_web_view_load_uri(m_view, url.c_str());
    // The address as WebKit writes it, which is what the load's start reports.
    const char* uri = webkit_web_view_get_uri(m_view);
    m_requested.asked(uri != nullptr ? uri : url);
}

// With no page_covered hook, every address may load. So may the address the window itself asked
// for last, which is how navigate, reload and a reload of the document before get past the
// permissions.
bool WebWindow::may_load(const std::string& url) const {
    if (!m_hooks.page_covered || (m_requested.asked() == url)) {
        return true;
    }
    // The document's own origin first: every frame's navigation is judged here too, and a busy
    // frame of the page's own origin should not cost a look through the permission set each time.
    return same_written_origin(url, m_committed) || m_hooks.page_covered(url);
}

// Sets m_refused, which makes on_decide_policy ignore the response and the load-failed handler
// suppress the error page.
void WebWindow::refuse_load(const std::string& url) {
    // Not stopped here: the load ends at its response, refused in on_decide_policy. Stopping the
    // view would also stop whatever the document shown has started since the navigation went
    // ahead (WebKit stopped its earlier loads then).
    m_refused = true;
    if (m_hooks.navigation_refused) {
        m_hooks.navigation_refused(url);
    }
}

void WebWindow::on_load_changed(WebKitLoadEvent event) {
    const char* uri = webkit_web_view_get_uri(m_view);
    const std::string current = uri != nullptr ? uri : "";
    switch (event) {
    case WEBKIT_LOAD_STARTED: {
        // Not get_uri(): see compat::RequestedUri.
        const std::string url = m_requested.started(m_view);
        // Each new load starts with both flags cleared, so flags left from the load before do not
        // carry over.
        m_refused = false;
        m_cancelled = false;
        m_load_url = url;
        // A refused start is not reported as started. Its later response is ignored because
        // m_refused is now set.
        if (!may_load(url)) {
            refuse_load(url);
            return;
        }
        if (m_hooks.page_load) {
            m_hooks.page_load(PageLoadStage::Started, url);
        }
        return;
    }
    case WEBKIT_LOAD_REDIRECTED:
        // get_uri() is the redirect's target here.
        m_load_url = current;
        // The redirect is judged only if the load is not already refused, so one load is reported
        // as refused at most once.
        if (!m_refused && !may_load(current)) {
            refuse_load(current);
        }
        return;
    case WEBKIT_LOAD_COMMITTED: {
        if (m_hooks.document_committed) {
            m_hooks.document_committed(current);
        }
        // The last check, for a document that committed all the same (about:blank, which commits
        // at once, in a document whose frames kept the gate from refusing it; a start that the
        // decision tracker could not name, see compat::RequestedUri): such a document is left for
        // the one before, loaded again. A load refused at its start that commits all the same was
        // reported then.
        const bool reported = m_refused && m_load_url == current;
        m_load_url = current;
        const std::string before = m_committed;
        // A refused commit clears the committed address and tells the channel "", so no page call
        // is judged by the refused document. The document committed before is then loaded again.
        if (!may_load(current)) {
            m_requested.committed();
            m_refused = true;
            if (!reported && m_hooks.navigation_refused) {
                m_hooks.navigation_refused(current);
            }
            m_committed.clear();
            if (m_channel) {
                m_channel->document_committed("");
            }
            // When nothing was committed before (a refused first document), nothing is reloaded
            // and the view keeps the refused document.
            if (!before.empty()) {
                // load_asked records before as the asked address, so may_load lets it through at
                // its start.
                load_asked(before);
            }
            return;
        }
        m_requested.committed();
        m_committed = current;
        if (m_channel) {
            m_channel->document_committed(current);
        }
        return;
    }
    case WEBKIT_LOAD_FINISHED:
        // A refused or cancelled load ends here without a report; reading a flag clears it, and
        // the next start clears both anyway.
        if (std::exchange(m_refused, false) || std::exchange(m_cancelled, false)) {
            return;
        }
        // The load that finished, not get_uri(): a load the window has asked for meanwhile is
        // there already (a document still loading when the next is asked for ends with that one's
        // address in get_uri()).
        if (m_hooks.page_load) {
            m_hooks.page_load(PageLoadStage::Finished, m_load_url.empty() ? current : m_load_url);
        }
        return;
    }
}

void WebWindow::on_destroyed() {
    // The view goes with the window: detach the page channel before it is finalised and revoke the
    // lease so that pending evaluations and replies go nowhere.
    m_gate.reset();
    m_channel.reset();
    // Replacing the lease drops the window's hold on the old one, so the weak references taken
    // from it in evaluate see it expired.
    m_lease = std::make_shared<int>(0);
    // With both pointers null, when_alive and check_alive answer WINDOW_GONE_ERROR from now on.
    m_window = nullptr;
    m_view = nullptr;
    if (m_hooks.destroyed) {
        m_hooks.destroyed();
    }
}

WebWindow::~WebWindow() {
    // Runs only if the window was not destroyed already. The handlers are disconnected first, so
    // that gtk_widget_destroy does not call on_destroyed or the hooks on an object that is being
    // destroyed.
    if (m_window != nullptr) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        m_gate.reset();
        m_channel.reset();
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

// Runs function only while the window exists, wrapping its result (or nothing, for a void
// function) in the expected.
template <class Function>
auto WebWindow::when_alive(Function function) const -> std::expected<decltype(function()), std::string> {
    if (m_window == nullptr) {
        return std::unexpected(std::string(WINDOW_GONE_ERROR));
    }
    if constexpr (std::is_void_v<decltype(function())>) {
        function();
        return {};
    } else {
        return function();
    }
}

std::expected<void, std::string> WebWindow::check_alive() const {
    if (m_window == nullptr) {
        return std::unexpected(std::string(WINDOW_GONE_ERROR));
    }
    return {};
}

std::expected<void, std::string> WebWindow::show() {
    return when_alive([&] { gtk_widget_show(GTK_WIDGET(m_window)); });
}

std::expected<void, std::string> WebWindow::hide() {
    return when_alive([&] { gtk_widget_hide(GTK_WIDGET(m_window)); });
}

std::expected<void, std::string> WebWindow::focus() {
    return when_alive([&] {
        // The window is presented first and then the view takes the focus, so keys go to the page.
        gtk_window_present(m_window);
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    });
}

std::expected<void, std::string> WebWindow::minimize() {
    return when_alive([&] { gtk_window_iconify(m_window); });
}

std::expected<void, std::string> WebWindow::unminimize() {
    return when_alive([&] { gtk_window_deiconify(m_window); });
}

std::expected<void, std::string> WebWindow::maximize() {
    return when_alive([&] { gtk_window_maximize(m_window); });
}

std::expected<void, std::string> WebWindow::unmaximize() {
    return when_alive([&] { gtk_window_unmaximize(m_window); });
}

std::expected<void, std::string> WebWindow::set_title(const std::string& title) {
    return when_alive([&] { gtk_window_set_title(m_window, title.c_str()); });
}

std::expected<void, std::string> WebWindow::reload() {
    return when_alive([&] {
        // The current address is recorded as asked, so the reload passes may_load even if the
        // permissions do not cover it. With no URI the reload is left unrecorded.
        const char* uri = webkit_web_view_get_uri(m_view);
        if (uri != nullptr) {
            m_requested.asked(uri);
        }
        webkit_web_view_reload(m_view);
    });
}

std::expected<void, std::string> WebWindow::navigate(const std::string& url) {
    return when_alive([&] { load_asked(url); });
}

// Nothing happens if the window is already gone.
void WebWindow::destroy() {
    if (m_window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(m_window)); // runs on_destroyed through "destroy"
    }
}

std::expected<bool, std::string> WebWindow::is_visible() const {
    return when_alive([&] { return gtk_widget_get_visible(GTK_WIDGET(m_window)) != FALSE; });
}

std::expected<bool, std::string> WebWindow::is_minimized() const {
    return when_alive([&] { return (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

std::expected<bool, std::string> WebWindow::is_maximized() const {
    return when_alive([&] { return (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}

std::expected<bool, std::string> WebWindow::is_focused() const {
    return when_alive([&] { return gtk_window_is_active(m_window) != FALSE; });
}

std::expected<std::string, std::string> WebWindow::title() const {
    return when_alive([&] {
        const char* text = gtk_window_get_title(m_window);
        return std::string(text != nullptr ? text : "");
    });
}

std::expected<std::string, std::string> WebWindow::url() const {
    return when_alive([&] {
        const char* text = webkit_web_view_get_uri(m_view);
        return std::string(text != nullptr ? text : "");
    });
}

// Pending carries the callback and a weak lease through WebKit's async call and is freed in the
// completion. The results are: a failed evaluation gives the error text, undefined gives "null",
// and anything else gives its JSON, or "null" if it cannot be converted. Once the lease has
// expired, done is not called.
std::expected<void, std::string> WebWindow::evaluate(const std::string& script, EvaluationDone done) {
    if (auto alive = check_alive(); !alive) {
        return alive;
    }
    struct Pending {
        std::weak_ptr<int> lease;
        EvaluationDone done;
    };
    auto pending = std::make_unique<Pending>(Pending{m_lease, std::move(done)});
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* raw_error = nullptr;
            auto value = GObjectPtr<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
            std::unique_ptr<GError, GErrorDeleter> error(raw_error);
            if (!pending->done || pending->lease.expired()) {
                return;
            }
            if (!value) {
                pending->done(std::unexpected(std::string(error ? error->message : "the script failed")));
                return;
            }
            if (jsc_value_is_undefined(value.get())) {
                pending->done(std::string("null"));
                return;
            }
            std::unique_ptr<char, GFreeDeleter> json(jsc_value_to_json(value.get(), 0));
            pending->done(std::string(json ? json.get() : "null"));
        },
        pending.release());
    return {};
}

// Captures the visible region and writes it as PNG to file. Unlike evaluate, no lease is checked
// here, so done runs even after the window is gone.
std::expected<void, std::string> WebWindow::snapshot_png(const std::string& file,
                                                        std::function<void(std::expected<void, std::string>)> done) {
    if (auto alive = check_alive(); !alive) {
        return alive;
    }
    struct Pending {
        std::string file;
        std::function<void(std::expected<void, std::string>)> done;
    };
    auto pending = std::make_unique<Pending>(Pending{file, std::move(done)});
    webkit_web_view_get_snapshot(
        m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* raw_error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
            std::unique_ptr<GError, GErrorDeleter> error(raw_error);
            std::expected<void, std::string> outcome;
            if (surface == nullptr) {
                outcome = std::unexpected(std::string(error ? error->message : "the snapshot failed"));
            } else {
                // The surface is destroyed whether or not the write succeeded; a failed write is
                // reported with the file name only.
                if (cairo_surface_write_to_png(surface, pending->file.c_str()) != CAIRO_STATUS_SUCCESS) {
                    outcome = std::unexpected("cannot write " + pending->file);
                }
                cairo_surface_destroy(surface);
            }
            if (pending->done) {
                pending->done(std::move(outcome));
            }
        },
        pending.release());
    return {};
}

} // namespace framework::gtk
