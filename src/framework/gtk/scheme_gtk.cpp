/*
 * Serves a custom URI scheme to WebKit from an asset provider, with a fallback to a per-view page
 * resource callback and then a 404. register_app_scheme marks the scheme secure and CORS-enabled.
 * It moves the options to the heap, where WebKit owns them for as long as the handler is
 * registered. The handler unescapes the request path, looks up an asset and hands the result to
 * finish. finish wraps the body in a memory stream and builds a response with status, content type
 * and no-cache, plus Content-Security-Policy on successful HTML.
 */
#include "framework/gtk/scheme_gtk.hpp"

#include <memory>
#include <utility>

#include "framework/gtk/compat.hpp"
#include "framework/gtk/gobject_ptr.hpp"

namespace framework::gtk {

namespace {

// The body string moves to the heap and stays there until GBytes calls the free function, so the
// stream never copies the bytes. The CSP header is added only for status 200 with a content type
// beginning "text/html": "text/html; charset=utf-8" qualifies, "text/plain; charset=utf-8" does
// not.
void finish(WebKitURISchemeRequest* request, int status, std::string content_type, std::string body,
            const std::optional<std::string>& csp) {
    // The response stream reads straight from the moved-in string; GBytes frees it with the
    // stream.
    auto owned = std::make_unique<std::string>(std::move(body));
    // The pointer is taken before release(), so data() and size() come from the same string the
    // free function later deletes.
    const std::string* text = owned.get();
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer data) { std::unique_ptr<std::string>(static_cast<std::string*>(data)); },
                                               owned.release());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The length is read before our reference is dropped; the memory stream keeps its own
    // reference to the bytes.
    const gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);

    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* headers = compat::scheme_response_headers(content_type.c_str());
    if (csp && status == 200 && content_type.starts_with("text/html")) {
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    }
    // no-cache goes on every response, 404s included.
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Whether `view` shows a page of `scheme` (its current address, also while a load is pending).
bool shows_page_of(WebKitWebView* view, const std::string& scheme) {
    const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (shown == nullptr) {
        return false;
    }
    // g_uri_parse_scheme returns null for text without a valid scheme, which counts as no match.
    // The comparison ignores ASCII case, so "APP" matches "app".
    std::unique_ptr<char, GFreeDeleter> shown_scheme(g_uri_parse_scheme(shown));
    return shown_scheme && g_ascii_strcasecmp(shown_scheme.get(), scheme.c_str()) == 0;
}

} // namespace

// The security manager learns about the scheme before the handler is installed. From then on
// WebKit owns the heap copy of the options and frees it through the destroy-notify lambda.
void register_app_scheme(WebKitWebContext* context, SchemeOptions options) {
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());

    auto state = std::make_unique<SchemeOptions>(std::move(options));
    // A local copy of the name feeds the registration call, apart from the state that is released
    // into WebKit in the same call.
    const std::string scheme = state->scheme;
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            // Every request reads the options WebKit holds as user data; they live until the
            // destroy notify runs.
            const auto& options = *static_cast<const SchemeOptions*>(data);
            // The request path is still percent-encoded; asset keys are not.
            std::unique_ptr<char, GFreeDeleter> path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
            // If there is no provider, or unescaping failed and left a null path, the lookup is
            // skipped and the request ends in 404.
            std::optional<Asset> asset = options.assets && path ? options.assets->get(path.get()) : std::nullopt;
            // The page resource callback is consulted only for paths without an asset, and only
            // when the requesting view already shows a page of this scheme. Its body is sent as
            // plain UTF-8 text, without CSP.
            if (!asset && path && options.page_resource) {
                WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
                if (shows_page_of(view, options.scheme)) {
                    if (auto body = options.page_resource(view, path.get())) {
                        finish(request, 200, "text/plain; charset=utf-8", std::move(*body), std::nullopt);
                        return;
                    }
                }
            }
            if (!asset) {
                finish(request, 404, "text/plain; charset=utf-8", "Not Found", std::nullopt);
                return;
            }
            // An asset with an empty content type gets the one content_type_for derives from the
            // path.
            std::string type = asset->content_type.empty() ? std::string(content_type_for(path.get())) : asset->content_type;
            // Only asset responses carry the configured policy, and finish adds it only for HTML.
            finish(request, 200, std::move(type), std::move(asset->bytes), options.content_security_policy);
        },
        state.release(), [](gpointer data) { std::unique_ptr<SchemeOptions>(static_cast<SchemeOptions*>(data)); });
}

} // namespace framework::gtk
