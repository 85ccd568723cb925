// The reference of the page round trip benchmarks in WebKit's web process: the least a module does
// to carry a page's text to the window as a user message and hand the answer back, which is the
// way the page channel's own module (src/framework/gtk/web_extension/) carries every page call.
// Every top-level document gets a function that sends (the document's address as WebKit reports
// it here, the text) and calls back with the reply's text. It keeps the page weakly, as any module
// must (the page may go before the function is collected); it checks nothing else.
//
// Built into build/bench/web-extension-modules beside a copy of the page channel's module; the
// shim in the benchmarks' module folder (module_pair_shim.cpp) loads both into the benchmarks' web
// processes.

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>

#include "bare_message_names.hpp"
#include "framework/gtk/gobject_ptr.hpp"

namespace {

using framework::gtk::GObjectPtr;

struct Document {
    GWeakRef page;
    std::string address;

    Document(WebKitWebPage* p, std::string a) : address(std::move(a)) { g_weak_ref_init(&page, p); }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() { g_weak_ref_clear(&page); }
};

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto callback = GObjectPtr<JSCValue>::adopt(static_cast<JSCValue*>(data));
    auto reply = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
    const bool text = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING);
    auto returned = GObjectPtr<JSCValue>::adopt(
        text ? jsc_value_function_call(callback.get(), G_TYPE_STRING, g_variant_get_string(parameters, nullptr),
                                       G_TYPE_NONE)
             : jsc_value_function_call(callback.get(), G_TYPE_NONE));
}

void send(const char* text, JSCValue* callback, gpointer data) {
    auto* document = static_cast<Document*>(data);
    auto page = GObjectPtr<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&document->page)));
    if (callback == nullptr || !jsc_value_is_function(callback)) {
        return;
    }
    if (!page || text == nullptr) {
        auto returned = GObjectPtr<JSCValue>::adopt(jsc_value_function_call(callback, G_TYPE_NONE));
        return;
    }
    webkit_web_page_send_message_to_view(
        page.get(),
        webkit_user_message_new(bench::BARE_CALL_MESSAGE.data(), g_variant_new("(ss)", document->address.c_str(), text)),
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
        context.get(), nullptr, G_CALLBACK(send), document.release(),
        [](gpointer data) { std::unique_ptr<Document> owned(static_cast<Document*>(data)); }, G_TYPE_NONE, 2,
        G_TYPE_STRING, JSC_TYPE_VALUE));
    auto global = GObjectPtr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    jsc_value_object_define_property_data(global.get(), bench::BARE_SEND_PROPERTY.data(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                          function.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_object_cleared),
                     nullptr);
}
