// The page channel's part in WebKit's web process: every top-level document gets, in the page's
// own (default) script world, a function that sends a page call to the window as a user message
// and hands the answer to a callback. The page object takes the function before any script of the
// page runs (see page_channel.js); frames never get one. Each message carries the address of the
// document that the function was made for, as WebKit reports it here, so the window judges every
// call by a document that no script can name.
//
// The view also asks the module whether the document shown has frames of its own, before it
// refuses a navigation that only the top-level document may not make (see navigation_gtk.hpp).
//
// Loaded by WebKit from the web-extensions folder; built without the sanitizers (the web process
// is not instrumented).

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/call_limits.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/page_channel_names.hpp"

namespace {

using framework::gtk::GObjectPtr;

// What one document's function needs: its page (weakly: the page may go before the function is
// collected) and the document's address.
struct Document {
    GWeakRef page;
    std::string address;

    Document(WebKitWebPage* p, std::string a) : address(std::move(a)) { g_weak_ref_init(&page, p); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() { g_weak_ref_clear(&page); }
};

// The answer, or nothing (undefined) when the window gave none: the page object counts that as a
// dropped call.
void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto callback = GObjectPtr<JSCValue>::adopt(static_cast<JSCValue*>(data));
    auto reply = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
    GObjectPtr<JSCValue> returned;
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        returned = GObjectPtr<JSCValue>::adopt(
            jsc_value_function_call(callback.get(), G_TYPE_STRING, g_variant_get_string(parameters, nullptr), G_TYPE_NONE));
    } else {
        returned = GObjectPtr<JSCValue>::adopt(jsc_value_function_call(callback.get(), G_TYPE_NONE));
    }
}

// native(callText, callback): sends the call; callback(answerText) follows.
void call_native(const char* text, JSCValue* callback, gpointer data) {
    auto* document = static_cast<Document*>(data);
    if (callback == nullptr || !jsc_value_is_function(callback)) {
        return;
    }
    auto page = GObjectPtr<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&document->page)));
    if (!page || text == nullptr) {
        auto returned = GObjectPtr<JSCValue>::adopt(jsc_value_function_call(callback, G_TYPE_NONE));
        return;
    }
    // A call the window would refuse unread is not copied to it: answered here with its refusal.
    if (std::strlen(text) > framework::MAX_CALL_TEXT_BYTES) {
        const std::string refusal =
            std::string(R"({"ok":false,"error":")") + std::string(framework::CALL_TOO_LARGE_ERROR) + R"("})";
        auto returned =
            GObjectPtr<JSCValue>::adopt(jsc_value_function_call(callback, G_TYPE_STRING, refusal.c_str(), G_TYPE_NONE));
        return;
    }
    if (!g_utf8_validate(text, -1, nullptr)) {
        auto returned = GObjectPtr<JSCValue>::adopt(jsc_value_function_call(callback, G_TYPE_NONE));
        return;
    }
    GVariant* parameters = g_variant_new("(ss)", document->address.c_str(), text);
    webkit_web_page_send_message_to_view(page.get(),
                                         webkit_user_message_new(framework::gtk::PAGE_CALL_MESSAGE.data(), parameters),
                                         nullptr, answered, g_object_ref(callback));
}

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) {
        return;
    }
    const char* uri = webkit_frame_get_uri(frame);
    auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    auto document = std::make_unique<Document>(page, uri != nullptr ? uri : "");
    auto function = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), nullptr, G_CALLBACK(call_native), document.release(),
        [](gpointer data) { std::unique_ptr<Document> owned(static_cast<Document*>(data)); }, G_TYPE_NONE, 2, G_TYPE_STRING,
        JSC_TYPE_VALUE));
    auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    jsc_value_object_define_property_data(global.get(), framework::gtk::NATIVE_CALL_PROPERTY.data(),
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, function.get());
}

// Whether the main frame's document has frames of its own: those it lists (window.length) and
// those in open shadow trees, which it does not list. Frames in closed shadow trees cannot be seen
// from any script. Read in a world of the module's own, where no script of the page can change
// what window.length or the DOM methods answer.
constexpr const char* HAS_FRAMES_SCRIPT = R"js((function () {
  if (window.length > 0) { return true; }
  var inShadowTrees = function (root) {
    var elements = root.querySelectorAll("*");
    for (var i = 0; i < elements.length; i++) {
      var tree = elements[i].shadowRoot;
      if (tree && (tree.querySelector("iframe, frame, object, embed") || inShadowTrees(tree))) { return true; }
    }
    return false;
  };
  return inShadowTrees(document);
})())js";

bool has_frames(WebKitWebPage* page) {
    // The module's own world, made once in this web process and kept for its life.
    static WebKitScriptWorld* const world = webkit_script_world_new();
    // WebKit deprecates the main frame's object for pages whose frames live in several processes;
    // this web process holds the whole page, and the frame is only read here.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (frame == nullptr) {
        return true;
    }
    auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) {
        return true;
    }
    auto answer = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), HAS_FRAMES_SCRIPT, -1));
    auto exception = GObjectPtr<JSCException>::retain(jsc_context_get_exception(context.get()));
    if (exception) {
        jsc_context_clear_exception(context.get());
    }
    return !answer || exception || !jsc_value_is_boolean(answer.get()) || jsc_value_to_boolean(answer.get());
}

gboolean page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != framework::gtk::FRAMES_QUERY_MESSAGE) {
        return FALSE;
    }
    webkit_user_message_send_reply(message, webkit_user_message_new(framework::gtk::FRAMES_QUERY_MESSAGE.data(),
                                                                    g_variant_new_boolean(has_frames(page) ? TRUE : FALSE)));
    return TRUE;
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(page_message), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    // The page's own world only: the page object lives there.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
