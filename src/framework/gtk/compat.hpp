#pragma once
// Every workaround for a GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator quirk lives here, each with
// the reason it exists and when it can go.

#include <filesystem>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

namespace framework::gtk::compat {

// The documentation of "script-message-with-reply-received" says to keep the reply alive with
// g_object_ref(), but WebKitScriptMessageReply is a boxed type with its own reference count:
// g_object_ref() on it is a type error caught only at run time. Can go when the docs are fixed
// (the boxed functions are correct today and stay correct).
inline WebKitScriptMessageReply* script_reply_ref(WebKitScriptMessageReply* reply) {
    return webkit_script_message_reply_ref(reply);
}
inline void script_reply_unref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }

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

// Ayatana AppIndicator takes an icon *name* looked up in a theme path, never pixels, because the
// image is drawn by the StatusNotifier host in another process. The RGBA image is therefore written
// as a PNG into `icon_dir` and named here. The indicator also opens its menu on every click and
// reports no click events (a "show menu on left click: no" rule and icon click events cannot be
// honoured); with no StatusNotifier host it falls back to an unembedded GtkStatusIcon, and with no
// session bus it warns and carries on. Permanent for as long as the icon is an AppIndicator.
//
// The indicator also races with itself: it asks for the session bus asynchronously and watches the
// StatusNotifierWatcher's name at the same time, and when the name's "appeared" callback comes
// first it calls g_dbus_proxy_new() with no connection (a GLib-GIO-CRITICAL) and never registers,
// so the icon silently stays away although a host is running. Opening the shared session bus
// connection first makes the bus request answer before the name watch does. The returned
// connection must be kept for as long as indicators exist (the shared connection goes away with
// its last reference). Can go when libayatana-appindicator waits for its bus before connecting.
inline GDBusConnection* open_session_bus_for_indicators() {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); // nullptr without a bus: fine
}

inline AppIndicator* new_indicator(const std::string& id, const std::string& icon_name, const std::filesystem::path& icon_dir) {
    return app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                       icon_dir.c_str());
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

} // namespace framework::gtk::compat
