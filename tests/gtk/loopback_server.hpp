#pragma once
// A loopback HTTP server on the default main context serving one page, /page.html (a short page
// unless given another), and /empty, answered "204 No Content" (a navigation there commits no
// document). It answers only while that context is iterated (the test's pump or the
// application's loop). A server made with `hold` answers /page.html only after answer() was
// called, so that a test can act while a navigation's load is under way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libsoup/soup.h>

namespace gtk_test {

class LoopbackServer {
public:
    enum class Answer { AtOnce, Held };

    explicit LoopbackServer(std::string page = "<!doctype html><title>Loopback</title><p>served on loopback</p>",
                            Answer answer = Answer::AtOnce)
        : m_server(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr))), m_page(std::move(page)),
          m_hold(answer == Answer::Held) {
        soup_server_add_handler(
            m_server, "/page.html",
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
                auto* self = static_cast<LoopbackServer*>(data);
                ++self->m_requests;
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, self->m_page.data(),
                                                 self->m_page.size());
                if (self->m_hold) {
                    soup_server_message_pause(message);
                    self->m_held.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
                }
            },
            this, nullptr);
        soup_server_add_handler(
            m_server, "/empty",
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
                ++static_cast<LoopbackServer*>(data)->m_requests;
                soup_server_message_set_status(message, 204, nullptr);
            },
            this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << "loopback server: " << (error ? error->message : "?");
            g_clear_error(&error);
            return;
        }
        GSList* uris = soup_server_get_uris(m_server);
        if (uris != nullptr) {
            m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LoopbackServer() {
        answer();
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] std::string page_url() const { return origin() + "/page.html"; }
    // The requests the server has received (main context).
    [[nodiscard]] int requests() const { return m_requests; }
    // Sends the answers held so far, and answers at once from now on.
    void answer() {
        m_hold = false;
        for (SoupServerMessage* message : m_held) {
            soup_server_message_unpause(message);
            g_object_unref(message);
        }
        m_held.clear();
    }

private:
    SoupServer* m_server;
    std::string m_page;
    bool m_hold;
    std::vector<SoupServerMessage*> m_held;
    int m_requests = 0;
    int m_port = 0;
};

} // namespace gtk_test
