#include "framework/gtk/page_channel_gtk.hpp"

#include <fmt/format.h>

#include "framework/gtk/compat.hpp"
#include "framework/call_text.hpp"
#include "framework/permissions.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/page_channel_names.hpp"
#include "velmora_framework_gtk/scripts.hpp"

namespace framework::gtk {

// The user message of one page call, answered on the main thread only.
struct ReplySlot {
    GObjectPtr<WebKitUserMessage> message;

    explicit ReplySlot(WebKitUserMessage* m) : message(GObjectPtr<WebKitUserMessage>::retain(m)) {}
    void answer(const std::string& text) {
        webkit_user_message_send_reply(
            message.get(), webkit_user_message_new(PAGE_REPLY_MESSAGE.data(), g_variant_new_string(text.c_str())));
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
    // A page or view that is gone: drop the reply object; WebKit discards it. On the main thread
    // the answer goes at once.
    if (m_loop->on_main_thread()) {
        if (!m_lease.expired()) {
            m_slot->answer(text);
        }
        m_slot.reset();
        return;
    }
    m_loop->post_or_retire([slot = std::move(m_slot), lease = m_lease, text = std::move(text)]() {
        if (!lease.expired()) {
            slot->answer(text);
        }
    });
}

struct PageChannel::Private {
    WebKitWebView* view = nullptr; // owned by the window; outlives the channel
    GObjectPtr<WebKitUserContentManager> manager;
    std::string window_label;
    std::shared_ptr<MainLoop> loop;
    PageChannelNames names;
    PageCallHandler handler;
    std::shared_ptr<int> lease = std::make_shared<int>(0);
    gulong signal_id = 0;
    std::string committed_url; // the document the main frame shows

    // A page call as the web process's module sends it: (address of the calling document, JSON of
    // the call). The address is the one WebKit gave the module for the document, never the page's
    // word. Other messages are left to other handlers.
    bool receive(WebKitUserMessage* message) {
        if (std::string_view(webkit_user_message_get_name(message)) != PAGE_CALL_MESSAGE) {
            return false;
        }
        PendingReply pending(loop, std::weak_ptr<void>(lease), std::make_unique<ReplySlot>(message));
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
            pending.reject("the bridge message is not a call");
            return true;
        }
        const char* document = nullptr;
        const char* text = nullptr;
        g_variant_get(parameters, "(&s&s)", &document, &text);
        // A call of a document that is no longer the one committed (its successor committed while
        // the message was on its way) is not judged by its successor's address.
        if (!framework::same_written_origin(document, committed_url)) {
            pending.reject("the calling document is not the page the window shows");
            return true;
        }
        auto parsed = framework::parse_call_text(text);
        if (!parsed) {
            pending.reject(parsed.error());
            return true;
        }
        PageCall call;
        call.command = std::move(parsed->command);
        call.args = std::move(parsed->args);
        call.window_label = window_label;
        call.page_url = committed_url;
        handler(std::move(call), std::move(pending));
        return true;
    }
};

PageChannel::PageChannel(std::unique_ptr<Private> state) : m_state(std::move(state)) {}

PageChannel::~PageChannel() {
    m_state->lease.reset();
    if (m_state->signal_id != 0) {
        g_signal_handler_disconnect(m_state->view, m_state->signal_id);
    }
    webkit_user_content_manager_remove_all_scripts(m_state->manager.get());
}

void PageChannel::document_committed(std::string_view uri) {
    m_state->committed_url = uri;
}

namespace {

std::string filled(std::string_view source, const PageChannelNames& names) {
    std::string script(source);
    replace_all(script, "@@GLOBAL@@", names.global);
    replace_all(script, "@@NATIVE@@", NATIVE_CALL_PROPERTY);
    return script;
}

// For the top frame's documents: those matching `allow` (every one if nullptr) and none matching
// `block` (nullptr-terminated WebKit URL patterns).
void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source, const char* const* allow,
                          const char* const* block) {
    std::unique_ptr<WebKitUserScript, compat::UserScriptDeleter> script(webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block));
    webkit_user_content_manager_add_script(manager, script.get());
}

} // namespace

std::string PageChannel::page_script(const PageChannelNames& names) {
    return filled(::velmora::framework::gtk::scripts::page_channel_js, names);
}

std::string PageChannel::native_call_remover() {
    return filled(::velmora::framework::gtk::scripts::native_call_remover_js, PageChannelNames{});
}

std::expected<std::unique_ptr<PageChannel>, std::string>
PageChannel::attach(WebKitWebView* view, std::string window_label, std::shared_ptr<MainLoop> loop, PageChannelNames names,
                    std::optional<std::vector<std::string>> pages, PageCallHandler handler) {
    auto state = std::make_unique<Private>();
    state->view = view;
    state->manager = GObjectPtr<WebKitUserContentManager>::retain(webkit_web_view_get_user_content_manager(view));
    state->window_label = std::move(window_label);
    state->loop = std::move(loop);
    state->names = std::move(names);
    state->handler = std::move(handler);

    state->signal_id = g_signal_connect(view, "user-message-received",
                                        to_callback(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                                            return static_cast<Private*>(data)->receive(message) ? TRUE : FALSE;
                                        }),
                                        state.get());
    // The page object goes to the top frame's documents at the covered addresses; every other
    // top-level document has the native call function taken away before its scripts run.
    if (!pages) {
        add_top_frame_script(state->manager.get(), page_script(state->names), nullptr, nullptr);
    } else {
        std::vector<const char*> patterns;
        for (const auto& pattern : *pages) {
            patterns.push_back(pattern.c_str());
        }
        patterns.push_back(nullptr);
        if (!pages->empty()) {
            add_top_frame_script(state->manager.get(), page_script(state->names), patterns.data(), nullptr);
        }
        add_top_frame_script(state->manager.get(), native_call_remover(), nullptr,
                             pages->empty() ? nullptr : patterns.data());
    }
    return std::make_unique<PageChannel>(std::move(state));
}

} // namespace framework::gtk
