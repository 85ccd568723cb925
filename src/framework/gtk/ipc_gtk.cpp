/*
 * Carries calls from a page to the program and their answers back. Each view's content manager
 * gets a message handler with replies in a separate script world, plus two top-frame scripts: the
 * page object in the page's own world and a relay in the handler's world.
 * PageChannel::Private::receive checks each message, turns it into a PageCall and gives it to the
 * handler with a PendingReply, which answers on the main thread, either directly or through the
 * loop. Destroying the channel revokes the lease that every PendingReply holds, so later answers
 * go nowhere.
 */
#include "framework/gtk/ipc_gtk.hpp"

#include <fmt/format.h>

#include "framework/gtk/compat.hpp"
#include "framework/ipc_call.hpp"
#include "framework/permissions.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "velmora_framework_gtk/scripts.hpp"

namespace framework::gtk {

// A WebKit reply object and the JavaScript context its value is built in. Touched on the main
// thread only.
struct ReplySlot {
    WebKitScriptMessageReply* reply = nullptr;
    GObjectPtr<JSCContext> context;

    // Takes its own reference on the WebKit reply, released in the destructor, so the reply
    // outlives the signal callback that delivered it while the call waits for an answer.
    ReplySlot(WebKitScriptMessageReply* r, GObjectPtr<JSCContext> c) : reply(compat::script_reply_ref(r)), context(std::move(c)) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot() {
        if (reply != nullptr) {
            compat::script_reply_unref(reply);
        }
    }
    void answer(const std::string& text) {
        // The answer is built as a JavaScript string in the context the message came from, so the
        // page receives JSON text, not a parsed object.
        auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    }
};

namespace {

constexpr std::string_view DROPPED_ERROR = "the call was dropped without an answer";

// Wraps the payload in the answer envelope: resolve(42) sends {"ok":true,"value":42} and
// reject("no") sends {"ok":false,"error":"no"}. The dump is compact, and the replace handler swaps
// out text that cannot be encoded instead of failing.
std::string reply_text(bool ok, const framework::Json& payload) {
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    text += payload.dump(-1, ' ', false, framework::Json::error_handler_t::replace);
    text += '}';
    return text;
}

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    // The next search starts after the inserted value, so a value that itself contains the marker
    // is not replaced again and the loop always ends.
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
        // An unanswered call held here is rejected before it is overwritten, so assigning over a
        // reply never leaves its page waiting.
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
    // Dropping an unanswered reply rejects the call, so the page gets an answer as long as the
    // lease holds.
    if (m_slot) {
        reject(DROPPED_ERROR);
    }
}

void PendingReply::resolve(const framework::Json& value) { send(reply_text(true, value)); }
void PendingReply::reject(std::string_view error) { send(reply_text(false, framework::Json(std::string(error)))); }

void PendingReply::send(std::string text) {
    // After the first answer the slot is gone, so any later resolve or reject does nothing.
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
    // From another thread the slot moves into the posted job, so this object counts as answered at
    // once, and the lease is checked again when the job runs. If the loop is closed,
    // post_or_retire keeps the job in its retired list instead of running it.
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
    BridgeNames names;
    PageCallHandler handler;
    // Handed to each PendingReply as a weak pointer and reset in the channel's destructor, so
    // replies still on their way find it expired.
    std::shared_ptr<int> lease = std::make_shared<int>(0);
    gulong signal_id = 0;
    std::string committed_url;    // the document the main frame shows
    std::string committed_origin; // written_origin(committed_url)

    // Only the relay can send here (the handler exists in its script world alone): the message is
    // "<address of the sending document>\n<JSON of the call>".
    void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
        // The reply is wrapped first, so every path below, each rejection included, answers the
        // call through the same PendingReply.
        auto slot = std::make_unique<ReplySlot>(reply, GObjectPtr<JSCContext>::retain(jsc_value_get_context(value)));
        PendingReply pending(loop, std::weak_ptr<void>(lease), std::move(slot));
        if (!jsc_value_is_string(value)) {
            pending.reject("the bridge message is not a string");
            return;
        }
        std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_string(value));
        const std::string_view message(text.get());
        const auto cut = message.find('\n');
        if (cut == std::string_view::npos) {
            pending.reject("the bridge message names no document");
            return;
        }
        // A call of a document that is no longer the one committed (its successor committed while
        // the message was on its way) is not judged by its successor's address.
        if (committed_origin.empty() || !message.substr(0, cut).starts_with(committed_origin)) {
            pending.reject("the calling document is not the page the window shows");
            return;
        }
        // Only the text after the first newline is parsed, and its error message is sent back to
        // the page as the rejection.
        auto parsed = framework::parse_call_text(message.substr(cut + 1));
        if (!parsed) {
            pending.reject(parsed.error());
            return;
        }
        PageCall call;
        call.command = std::move(parsed->command);
        call.args = std::move(parsed->args);
        call.window_label = window_label;
        // The page URL comes from the last commit the window reported, not from the address
        // written in the message.
        call.page_url = committed_url;
        handler(std::move(call), std::move(pending));
    }
};

PageChannel::PageChannel(std::unique_ptr<Private> state) : m_state(std::move(state)) {}

PageChannel::~PageChannel() {
    // The lease goes first, so answers posted from other threads find it expired. The signal is
    // disconnected before the Private it points to is freed. Then the handler and every user
    // script of the manager are removed, and the manager stays valid through this thanks to the
    // channel's own reference.
    m_state->lease.reset();
    if (m_state->signal_id != 0) {
        g_signal_handler_disconnect(m_state->manager.get(), m_state->signal_id);
    }
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        m_state->manager.get(), m_state->names.handler.c_str(), m_state->names.world.c_str());
    webkit_user_content_manager_remove_all_scripts(m_state->manager.get());
}

// Called at each main-frame commit. From then on, receive accepts only messages whose sender
// address starts with this origin.
void PageChannel::document_committed(std::string_view uri) {
    m_state->committed_url = uri;
    m_state->committed_origin = std::string(framework::written_origin(uri));
}

namespace {

// Fills the script markers from the names: with global "app", the call and reply events become
// "app:call" and "app:reply".
std::string filled(std::string_view source, const BridgeNames& names) {
    std::string script(source);
    replace_all(script, "@@GLOBAL@@", names.global);
    replace_all(script, "@@HANDLER@@", names.handler);
    replace_all(script, "@@CALL_EVENT@@", names.global + ":call");
    replace_all(script, "@@REPLY_EVENT@@", names.global + ":reply");
    return script;
}

// A set of pages becomes a null-terminated pattern list that WebKit matches documents against.
// With no set, null is passed, which puts no limit on the addresses.
void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                          const std::optional<std::vector<std::string>>& pages) {
    std::vector<const char*> allow;
    if (pages) {
        for (const auto& pattern : *pages) {
            allow.push_back(pattern.c_str());
        }
        allow.push_back(nullptr);
    }
    const char* const* allow_list = pages ? allow.data() : nullptr;
    // world nullptr: the page's own world (webkit_user_script_new_for_world takes no null world).
    std::unique_ptr<WebKitUserScript, compat::UserScriptDeleter> script(
        world == nullptr ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr)
                         : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                            allow_list, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

} // namespace

std::string PageChannel::page_script(const BridgeNames& names) {
    return filled(::velmora::framework::gtk::scripts::bridge_js, names);
}

std::string PageChannel::relay_script(const BridgeNames& names) {
    return filled(::velmora::framework::gtk::scripts::bridge_relay_js, names);
}

std::expected<std::unique_ptr<PageChannel>, std::string>
PageChannel::attach(WebKitWebView* view, std::string window_label, std::shared_ptr<MainLoop> loop, BridgeNames names,
                    std::optional<std::vector<std::string>> pages, PageCallHandler handler) {
    auto state = std::make_unique<Private>();
    state->view = view;
    state->manager = GObjectPtr<WebKitUserContentManager>::retain(webkit_web_view_get_user_content_manager(view));
    state->window_label = std::move(window_label);
    state->loop = std::move(loop);
    state->names = std::move(names);
    state->handler = std::move(handler);

    // The signal is detailed with the handler name, so only messages for this handler reach
    // receive. Returning TRUE tells WebKit the reply was taken and will be answered.
    const std::string signal = "script-message-with-reply-received::" + state->names.handler;
    state->signal_id = g_signal_connect(
        state->manager.get(), signal.c_str(),
        to_callback(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
            static_cast<Private*>(data)->receive(value, reply);
            return TRUE;
        }),
        state.get());
    // In the relay's world only: the page's own scripts and frames see no handler at all.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(state->manager.get(), state->names.handler.c_str(),
                                                                                state->names.world.c_str())) {
        // Registration fails when the name is already taken in that world. The signal is
        // disconnected so that nothing points at the state freed on this return.
        g_signal_handler_disconnect(state->manager.get(), state->signal_id);
        return std::unexpected(fmt::format("the script message handler {} is already registered", state->names.handler));
    }
    // Top frame only, and only documents at the covered addresses.
    if (!pages || !pages->empty()) {
        add_top_frame_script(state->manager.get(), page_script(state->names), nullptr, pages);
        add_top_frame_script(state->manager.get(), relay_script(state->names), state->names.world.c_str(), pages);
    }
    return std::make_unique<PageChannel>(std::move(state));
}

} // namespace framework::gtk
