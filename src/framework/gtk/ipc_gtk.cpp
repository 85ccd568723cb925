#include "framework/gtk/ipc_gtk.hpp"

#include <array>
#include <unistd.h>

#include <fmt/format.h>

#include "framework/gtk/compat.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "velmora_framework_gtk/scripts.hpp"

namespace framework::gtk {

// A WebKit reply object and the JavaScript context its value is built in. Touched on the main
// thread only.
struct ReplySlot {
    WebKitScriptMessageReply* reply = nullptr;
    GObjectPtr<JSCContext> context;

    ReplySlot(WebKitScriptMessageReply* r, GObjectPtr<JSCContext> c) : reply(compat::script_reply_ref(r)), context(std::move(c)) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() {
        if (reply != nullptr) {
            compat::script_reply_unref(reply);
        }
    }
    void answer(const std::string& text) {
        auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

namespace {

constexpr std::string_view DROPPED_ERROR = "the call was dropped without an answer";

std::string reply_text(bool ok, const framework::Json& payload) {
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    text += payload.dump(-1, ' ', false, framework::Json::error_handler_t::replace);
    text += '}';
    return text;
}

std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    if (getentropy(bytes.data(), bytes.size()) != 0) {
        // getentropy only fails for sizes above 256 bytes or a broken kernel; GLib's generator
        // is the fallback.
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(g_random_int_range(0, 256));
        }
    }
    std::string token;
    for (unsigned char byte : bytes) {
        token += fmt::format("{:02x}", byte);
    }
    return token;
}

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

} // namespace

PendingReply::PendingReply(std::shared_ptr<MainLoop> loop, std::weak_ptr<void> lease, std::unique_ptr<ReplySlot> slot)
    : m_loop(std::move(loop)), m_lease(std::move(lease)), m_slot(std::move(slot)) {}
PendingReply::PendingReply(PendingReply&&) noexcept = default;
PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        if (m_slot) {
            reject(DROPPED_ERROR);
        }
        m_loop = std::move(other.m_loop);
        m_lease = std::move(other.m_lease);
        m_slot = std::move(other.m_slot);
    }
    return *this;
}
PendingReply::~PendingReply() {
    if (m_slot) {
        reject(DROPPED_ERROR);
    }
}

void PendingReply::resolve(const framework::Json& value) { send(reply_text(true, value)); }
void PendingReply::reject(std::string_view error) { send(reply_text(false, framework::Json(std::string(error)))); }

void PendingReply::send(std::string text) {
    if (!m_slot) {
        return;
    }
    auto deliver = [slot = std::move(m_slot), lease = m_lease, text = std::move(text)]() {
        // A page or view that is gone: drop the reply object; WebKit discards it.
        if (!lease.expired()) {
            slot->answer(text);
        }
    };
    if (m_loop->on_main_thread()) {
        deliver();
        return;
    }
    m_loop->post_or_retire(std::move(deliver));
}

struct PageChannel::Private {
    WebKitWebView* view = nullptr; // owned by the window; outlives the channel
    GObjectPtr<WebKitUserContentManager> manager;
    std::string window_label;
    std::shared_ptr<MainLoop> loop;
    BridgeNames names;
    std::string token;
    PageCallHandler handler;
    std::shared_ptr<int> lease = std::make_shared<int>(0);
    gulong signal_id = 0;

    void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto slot = std::make_unique<ReplySlot>(reply, GObjectPtr<JSCContext>::retain(jsc_value_get_context(value)));
        PendingReply pending(loop, std::weak_ptr<void>(lease), std::move(slot));
        if (!jsc_value_is_string(value)) {
            pending.reject("the bridge message is not a string");
            return;
        }
        std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_string(value));
        framework::Json envelope = framework::Json::parse(text.get(), nullptr, false);
        if (envelope.is_discarded() || !envelope.is_object()) {
            pending.reject("the bridge message is not a JSON object");
            return;
        }
        auto token_it = envelope.find("token");
        if (token_it == envelope.end() || !token_it->is_string() || token_it->get_ref<const std::string&>() != token) {
            pending.reject("the bridge message did not come from the page's bridge script");
            return;
        }
        auto command_it = envelope.find("command");
        if (command_it == envelope.end() || !command_it->is_string()) {
            pending.reject("the bridge message names no command");
            return;
        }
        PageCall call;
        if (auto id_it = envelope.find("id"); id_it != envelope.end() && id_it->is_number_unsigned()) {
            call.id = id_it->get<std::uint64_t>();
        }
        call.command = command_it->get<std::string>();
        auto args_it = envelope.find("args");
        call.args = args_it == envelope.end() ? framework::Json::object() : std::move(*args_it);
        call.window_label = window_label;
        const char* uri = webkit_web_view_get_uri(view);
        call.page_url = uri != nullptr ? uri : "";
        handler(std::move(call), std::move(pending));
    }
};

PageChannel::PageChannel(std::unique_ptr<Private> state) : m_state(std::move(state)) {}

PageChannel::~PageChannel() {
    m_state->lease.reset();
    if (m_state->signal_id != 0) {
        g_signal_handler_disconnect(m_state->manager.get(), m_state->signal_id);
    }
    webkit_user_content_manager_unregister_script_message_handler(m_state->manager.get(), m_state->names.handler.c_str());
    webkit_user_content_manager_remove_all_scripts(m_state->manager.get());
}

std::string PageChannel::page_script(const BridgeNames& names, std::string_view token) {
    std::string script(::velmora::framework::gtk::scripts::bridge_js);
    replace_all(script, "@@GLOBAL@@", names.global);
    replace_all(script, "@@HANDLER@@", names.handler);
    replace_all(script, "@@TOKEN@@", token);
    return script;
}

std::expected<std::unique_ptr<PageChannel>, std::string>
PageChannel::attach(WebKitWebView* view, std::string window_label, std::shared_ptr<MainLoop> loop, BridgeNames names,
                    PageCallHandler handler) {
    auto state = std::make_unique<Private>();
    state->view = view;
    state->manager = GObjectPtr<WebKitUserContentManager>::retain(webkit_web_view_get_user_content_manager(view));
    state->window_label = std::move(window_label);
    state->loop = std::move(loop);
    state->names = std::move(names);
    state->token = random_token();
    state->handler = std::move(handler);

    const std::string signal = "script-message-with-reply-received::" + state->names.handler;
    state->signal_id = g_signal_connect(
        state->manager.get(), signal.c_str(),
        to_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            static_cast<Private*>(data)->receive(value, reply);
            return TRUE;
        }),
        state.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(state->manager.get(), state->names.handler.c_str(),
                                                                                nullptr)) {
        g_signal_handler_disconnect(state->manager.get(), state->signal_id);
        return std::unexpected(fmt::format("the script message handler {} is already registered", state->names.handler));
    }
    const std::string source = page_script(state->names, state->token);
    // Top frame only: frames of other origins inside a page never see the token.
    std::unique_ptr<WebKitUserScript, compat::UserScriptDeleter> script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(state->manager.get(), script.get());
    return std::make_unique<PageChannel>(std::move(state));
}

} // namespace framework::gtk
