#pragma once
// Holds back the page calls that a web view receives from its web process, as if each were still on
// its way: the window's own handler of "user-message-received" is blocked, and the messages are
// kept in order until release() hands them to it. Main thread only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace gtk_test {

class HeldPageCalls {
public:
    explicit HeldPageCalls(WebKitWebView* view)
        : m_view(view), m_signal(g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW)) {
        // The window's handler is the only one there is before this one is connected.
        m_window_handler = g_signal_handler_find(m_view, G_SIGNAL_MATCH_ID, m_signal, 0, nullptr, nullptr, nullptr);
        EXPECT_NE(m_window_handler, 0UL) << "the web view has no handler of its page calls";
        if (m_window_handler != 0) {
            g_signal_handler_block(m_view, m_window_handler);
        }
        m_handler = g_signal_connect(m_view, "user-message-received", G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                                         static_cast<HeldPageCalls*>(data)->m_held.push_back(
                                             WEBKIT_USER_MESSAGE(g_object_ref(message)));
                                         return TRUE;
                                     }),
                                     this);
    }
    ~HeldPageCalls() {
        release();
    }
    HeldPageCalls(const HeldPageCalls&) = delete;
    HeldPageCalls& operator=(const HeldPageCalls&) = delete;

    [[nodiscard]] std::size_t count() const { return m_held.size(); }
    // The document address that each held call names (the first of its parameters).
    [[nodiscard]] std::vector<std::string> documents() const {
        std::vector<std::string> out;
        for (WebKitUserMessage* message : m_held) {
            GVariant* parameters = webkit_user_message_get_parameters(message);
            const char* document = nullptr;
            const char* text = nullptr;
            if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
                g_variant_get(parameters, "(&s&s)", &document, &text);
            }
            out.emplace_back(document != nullptr ? document : "<not a call>");
        }
        return out;
    }
    // Lets the window's handler have the held calls, in order, and every later one at once.
    void release() {
        if (m_handler == 0) {
            return;
        }
        g_signal_handler_disconnect(m_view, m_handler);
        m_handler = 0;
        if (m_window_handler != 0) {
            g_signal_handler_unblock(m_view, m_window_handler);
        }
        for (WebKitUserMessage* message : m_held) {
            gboolean handled = FALSE;
            g_signal_emit(m_view, m_signal, 0, message, &handled);
            g_object_unref(message);
        }
        m_held.clear();
    }

private:
    WebKitWebView* m_view;
    guint m_signal;
    gulong m_window_handler = 0;
    gulong m_handler = 0;
    std::vector<WebKitUserMessage*> m_held;
};

} // namespace gtk_test
