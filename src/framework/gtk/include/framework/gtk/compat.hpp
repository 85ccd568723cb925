#pragma once
// Every workaround for a GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator quirk lives here, each with
// the reason it exists and when it can go.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/indicator_library.hpp"

namespace framework::gtk::compat {

// GTK 3 has no per-window colour scheme: the dark variant is the process-wide GtkSettings
// property "gtk-application-prefer-dark-theme", and WebKitGTK 4.1 derives the page's
// prefers-color-scheme from the GTK theme (it has no colour-scheme setting of its own before
// the GTK 4 API). A theme set on one window therefore applies to every window. Goes with a move
// to GTK 4 / WebKitGTK 6, where each view has its own setting.
inline void set_prefer_dark(bool dark) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
}
inline bool prefer_dark() {
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    }
    return dark != FALSE;
}

// Minimise and maximise are requests to the window manager. Without one (plain Xvfb) a mapped
// window's state never changes, so state queries report what "window-state-event" delivered, not
// what was asked for. Nothing to remove: this note keeps callers from "fixing" it by caching the
// request.

// WebKitUserScript is a boxed type (webkit_user_script_unref), not a GObject, so GObjectPtr does
// not fit it.
struct UserScriptDeleter {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// A window that GTK destroys (gtk_widget_destroy) is disposed even while references remain;
// holding a GObjectPtr on a toplevel keeps only the memory. Window code therefore connects to
// "destroy" and stops using the widget there, rather than relying on the reference.

// Ayatana AppIndicator takes an icon *name*, never pixels, because the image is drawn by the
// StatusNotifier host in another process. The RGBA image is therefore written as a PNG file and the
// indicator is given that file's absolute path as its icon name (the library and the hosts accept a
// path there, and the GtkStatusIcon fallback loads it with gtk_status_icon_set_from_file). The
// indicator also opens its menu on every click and reports no click events (a "show menu on left
// click: no" rule and icon click events cannot be honoured); with no StatusNotifier host it falls
// back to an unembedded GtkStatusIcon, and with no session bus it warns and carries on. Permanent
// for as long as the icon is an AppIndicator.
//
// The indicator is never given an icon theme path (app_indicator_new_with_path,
// app_indicator_set_icon_theme_path). With a theme path set, libayatana-appindicator 0.5.92's
// fallback (status_icon_changes, run when no StatusNotifierWatcher is on the bus) looks the path up
// in gtk_icon_theme_get_search_path() with the loop condition `i < n_elements || path[i] == NULL`:
// once past the array's terminating NULL it keeps reading while it finds zeros, out of bounds. With
// glibc's allocator the word after the array is usually a chunk header and the loop stops; under
// AddressSanitizer the zeroed redzones let it run to the end of the mapping and crash (SEGV in about
// half of the launches without a watcher). Nothing we pass is freed or changed: the fault is the
// library's, and an absolute icon name keeps us out of that loop. A theme path may be used again
// once the loop is fixed upstream (the condition should be `i < n_elements && path[i] != NULL`).
//
// The indicator also races with itself: it asks for the session bus asynchronously and watches the
// StatusNotifierWatcher's name at the same time, and when the name's "appeared" callback comes
// first it calls g_dbus_proxy_new() with no connection (a GLib-GIO-CRITICAL) and never registers,
// so the icon silently stays away although a host is running. Opening the shared session bus
// connection first makes the bus request usually answer before the name watch does. The returned
// connection must be kept for as long as indicators exist (the shared connection goes away with
// its last reference). Can go when libayatana-appindicator waits for its bus before connecting.
inline GDBusConnection* open_session_bus_for_indicators() {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); // nullptr without a bus: fine
}

// Usually, not always: both answers come from GLib's worker threads, and on a loaded machine the
// name watch still wins now and then (seen in about one launch in 240 beside a busy test suite).
// So INDICATOR_CHECK_SECONDS after making an indicator the icon looks at its "connected"
// property; when it is false although a StatusNotifierWatcher owns its name, the indicator is
// disposed (which gives up its object path on the bus) and made again, INDICATOR_ATTEMPTS
// indicators at most. An indicator that is merely slow is connected long before then: its proxy
// to the watcher exists once the name is seen. Can go with the race above.
inline constexpr guint INDICATOR_CHECK_SECONDS = 3;
inline constexpr unsigned INDICATOR_ATTEMPTS = 3;
inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";

// `icon` is a theme icon name or the absolute path of an image file (see above: no theme path).
inline AppIndicator* new_indicator(const indicator_library::Functions& library, const std::string& id,
                                   const std::string& icon) {
    return library.app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
}

// Icons are drawn large (the application's images are 512 x 512), but window managers show a
// window icon at 16 to 128 pixels and status bars an indicator at 16 to 48 (twice that on HiDPI
// screens). A 512-pixel window icon costs a megabyte in this process, and GTK sends it to the X
// server as _NET_WM_ICON at eight bytes a pixel (two megabytes) while the first page loads; a
// 512-pixel indicator image makes the GtkStatusIcon fallback keep a megabyte pixbuf and costs the
// PNG encoder four times the work. Both are therefore scaled down to these sides first. Permanent:
// nothing shows these images larger.
inline constexpr int WINDOW_ICON_MAX_SIDE = 256;
inline constexpr int INDICATOR_IMAGE_MAX_SIDE = 128;

// `pixbuf` scaled down (keeping its proportions) so that neither side exceeds `max_side`; a
// smaller one, or a null one, as it is.
inline GObjectPtr<GdkPixbuf> bounded_icon(GObjectPtr<GdkPixbuf> pixbuf, int max_side) {
    if (!pixbuf) {
        return pixbuf;
    }
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    if (width <= max_side && height <= max_side) {
        return pixbuf;
    }
    const double scale = static_cast<double>(max_side) / std::max(width, height);
    const int scaled_width = std::max(1, static_cast<int>(width * scale + 0.5));
    const int scaled_height = std::max(1, static_cast<int>(height * scale + 0.5));
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(pixbuf.get(), scaled_width, scaled_height, GDK_INTERP_BILINEAR));
}

// A custom-scheme response's content type (webkit_uri_scheme_response_set_content_type) decides
// how WebKit reads the body, but fetch() in the page sees only the HTTP headers set on the
// response, so the type goes into the headers as well. The returned headers are handed to
// webkit_uri_scheme_response_set_http_headers, which takes them over.
inline SoupMessageHeaders* scheme_response_headers(const char* content_type) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type);
    return headers;
}

// Pages' console messages (console.log and the rest, and uncaught errors) should show in the
// program's standard error, one line each ("<url>:<line>:<column>: CONSOLE ERROR <text>").
// WebKitGTK 4.1 has no console signal on the view (the console-message signal is on the web
// process extension's WebKitWebPage), and its only switch is the setting
// "enable-write-console-messages-to-stdout": despite the name, WebKitGTK 2.50's web process writes
// these lines to its standard error, which it shares with this process (checked on Debian 12).
// Should a later WebKitGTK really write them to standard output, the web process's output would
// have to be redirected or the messages forwarded through a script message handler instead.
inline void write_console_messages_to_stderr(WebKitSettings* settings) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

// webkit_web_view_get_uri() is the *active* URI, and WebKit keeps the committed page's URI there
// for the whole provisional phase of a navigation that the page started itself
// (`location.replace()`, a link, a form): the new URI appears only with WEBKIT_LOAD_COMMITTED, so
// that a page cannot make the view show an address it has not loaded. Loads requested through the
// API (load_uri, reload, back/forward, the error page) set it at the call, but not for sure until
// their start: while a load of a new site waits for its new web process, the old document keeps
// running, and a navigation of one of its frames can put the old address back. The URL a load is
// for is known earlier from the navigation-action policy decision, which precedes every main-frame
// load start but the error page's. The public API cannot tell a subframe's decision from the main
// frame's, though, and the old document's frames are decided in between too (a frame that navigates
// every millisecond is decided between nearly every load's decision and its start). So this tracker
// names a start in two ways:
// - The window's own load (`asked`, the address WebKit wrote for the call): once a decision for
//   exactly that address has come, every start until the next commit is that load's, whatever was
//   decided after it. A page that starts a navigation of its own in that window gets its start
//   named as the window's load, but nothing more: the redirect and the commit are checked by the
//   address WebKit reports there, which is the page's.
// - Any other start: the request URI of the latest decision, used up by the start. Redirect
//   decisions are left out (they come after the start they belong to). The error page that WebKit
//   loads after a failed load has no decision of its own; its start finds the tracker empty, so
//   get_uri() answers there, and it is the failed URL. Two orders still give a wrong URL: a
//   subframe navigation decided between the main frame's decision and its start, and one decided
//   during a load that then fails; a commit names its document for sure.
// Can go when WebKitGTK exposes the provisional URL or the frame of a navigation action.
class RequestedUri {
public:
    // The window asked for a load of `uri` (as get_uri() writes it right after the call).
    void asked(std::string uri) {
        m_asked = std::move(uri);
        m_asked_decided = false;
    }
    // The address of the window's own load until a document commits.
    [[nodiscard]] const std::optional<std::string>& asked() const { return m_asked; }
    void committed() {
        m_asked.reset();
        m_asked_decided = false;
    }

    void decided(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (action == nullptr || webkit_navigation_action_is_redirect(action)) {
            return;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr) {
            m_uri = uri;
            m_asked_decided = m_asked_decided || (m_asked && *m_asked == uri);
        }
    }
    // The URL of the load that WEBKIT_LOAD_STARTED reports; the latest decision is used up.
    std::string started(WebKitWebView* view) {
        std::optional<std::string> decided = std::exchange(m_uri, std::nullopt);
        if (m_asked_decided) {
            return *m_asked;
        }
        if (decided) {
            return *decided;
        }
        const char* uri = webkit_web_view_get_uri(view);
        return uri != nullptr ? uri : "";
    }

private:
    std::optional<std::string> m_uri;
    std::optional<std::string> m_asked;
    bool m_asked_decided = false;
};

} // namespace framework::gtk::compat
