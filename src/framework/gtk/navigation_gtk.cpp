#include "framework/gtk/navigation_gtk.hpp"

#include <algorithm>
#include <utility>

#include "framework/gtk/page_channel_names.hpp"

namespace framework::gtk {

namespace {

// How long a navigation waits at most for the module's answer. A web process that gives none (busy
// in a script of the page, or gone) lets the navigation go on to the load events' judgement.
constexpr guint ANSWER_LIMIT_MS = 3000;

} // namespace

// A navigation held until the module has answered or the limit has passed, whichever comes first.
struct NavigationGate::Held {
    NavigationGate* gate; // alive as long as it holds this (see m_held)
    GObjectPtr<WebKitPolicyDecision> decision;
    WebKitPolicyDecisionType type;
    std::string url;
    bool redirect;
    guint timer = 0;
};

namespace {

using Waiting = std::weak_ptr<NavigationGate::Held>;

// Runs `settle` for a decision still held; a decision already settled, or of a gate that is gone,
// is not touched.
template <class Settle>
void if_held(const Waiting& waiting, Settle settle) {
    if (auto held = waiting.lock()) {
        settle(held);
    }
}

} // namespace

NavigationGate::NavigationGate(WebKitWebView* view, Hooks hooks)
    : m_view(view), m_hooks(std::move(hooks)), m_cancel(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}

NavigationGate::~NavigationGate() {
    g_cancellable_cancel(m_cancel.get());
    for (const auto& held : m_held) {
        if (held->timer != 0) {
            g_source_remove(held->timer);
        }
        webkit_policy_decision_ignore(held->decision.get());
    }
    m_held.clear();
}

bool NavigationGate::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = action != nullptr ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    if (uri == nullptr || m_hooks.may_load(uri)) {
        m_hooks.passing(decision, type);
        return false;
    }
    auto held = std::make_shared<Held>(Held{this, GObjectPtr<WebKitPolicyDecision>::retain(decision), type, uri,
                                            webkit_navigation_action_is_redirect(action) != FALSE});
    m_held.push_back(held);
    webkit_web_view_send_message_to_page(
        m_view, webkit_user_message_new(FRAMES_QUERY_MESSAGE.data(), nullptr), m_cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
            GError* raw_error = nullptr;
            auto reply = GObjectPtr<WebKitUserMessage>::adopt(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
            std::unique_ptr<GError, GErrorDeleter> error(raw_error);
            GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
            // Only a clear "no frames" refuses; an error or an answer of another shape lets it go on.
            const bool frames_possible = parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) ||
                                         g_variant_get_boolean(parameters) != FALSE;
            if_held(*waiting, [&](const std::shared_ptr<Held>& held) { held->gate->settle(held, frames_possible); });
        },
        std::make_unique<Waiting>(held).release());
    held->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ANSWER_LIMIT_MS,
        [](gpointer data) -> gboolean {
            if_held(*static_cast<Waiting*>(data), [](const std::shared_ptr<Held>& held) {
                held->timer = 0; // this source ends with the return below
                held->gate->settle(held, true);
            });
            return G_SOURCE_REMOVE;
        },
        std::make_unique<Waiting>(held).release(), [](gpointer data) { std::unique_ptr<Waiting>(static_cast<Waiting*>(data)); });
    return true;
}

void NavigationGate::settle(const std::shared_ptr<Held>& held, bool frames_possible) {
    std::erase(m_held, held);
    if (held->timer != 0) {
        g_source_remove(std::exchange(held->timer, 0));
    }
    // Judged again: what the window shows may have changed while the navigation was held.
    if (frames_possible || m_hooks.may_load(held->url)) {
        m_hooks.passing(held->decision.get(), held->type);
        webkit_policy_decision_use(held->decision.get());
        return;
    }
    webkit_policy_decision_ignore(held->decision.get());
    m_hooks.refused(held->url, held->redirect);
}

} // namespace framework::gtk
