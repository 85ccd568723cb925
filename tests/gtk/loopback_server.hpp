#pragma once
// A loopback HTTP server on the default main context serving one page, /page.html. It answers
// only while that context is iterated (the test's pump or the application's loop).

#include <gtest/gtest.h>

#include <string_view>

#include <libsoup/soup.h>

namespace gtk_test {

class LoopbackServer {
public:
    LoopbackServer() : m_server(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr))) {
        soup_server_add_handler(
            m_server, "/page.html",
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
                static constexpr std::string_view PAGE = "<!doctype html><title>Loopback</title><p>served on loopback</p>";
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, PAGE.data(), PAGE.size());
            },
            nullptr, nullptr);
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
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    [[nodiscard]] int port() const { return m_port; }

private:
    SoupServer* m_server;
    int m_port = 0;
};

} // namespace gtk_test
