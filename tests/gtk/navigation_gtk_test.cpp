// Top-level navigations that a window does not allow, on the GTK platform with real WebKit pages:
// refused before their request when they can only be the top-level document's, with the document
// shown kept as it is (its state and its fetches); frames left to load what they like; the load
// events still guarding the top-level document where the decision could not tell; and every
// finished load reported with the address of the document it is about.
//
// The window covers the application's pages and http://127.0.0.1 (any port); pages served on
// 127.0.0.2 are foreign to it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "framework/gtk/platform_gtk.hpp"
#include "gtk_harness.hpp"

namespace {

using framework::Json;
using gtk_test::pump_until;

constexpr const char* INDEX_URL = "app://localhost/index.html";

// An HTTP server on `host` (the default main context serves it while the test pumps): the given
// pages by path, "/go" answered with a redirect to a given address, "/hang" never answered, and
// anything else with 204. Every request is kept as "<METHOD> <path>".
class PageServer {
public:
    PageServer(const char* host, std::map<std::string, std::string> pages, std::string redirect_to = {})
        : m_server(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr))), m_pages(std::move(pages)),
          m_redirect_to(std::move(redirect_to)) {
        soup_server_add_handler(m_server, nullptr, &PageServer::answer, this, nullptr);
        GSocketAddress* address = g_inet_socket_address_new_from_string(host, 0);
        GError* error = nullptr;
        if (!soup_server_listen(m_server, address, static_cast<SoupServerListenOptions>(0), &error)) {
            ADD_FAILURE() << "server on " << host << ": " << (error ? error->message : "?");
            g_clear_error(&error);
        }
        g_object_unref(address);
        GSList* uris = soup_server_get_uris(m_server);
        if (uris != nullptr) {
            m_origin = fmt::format("http://{}:{}", host, g_uri_get_port(static_cast<GUri*>(uris->data)));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    [[nodiscard]] const std::string& origin() const { return m_origin; }
    [[nodiscard]] const std::vector<std::string>& requests() const { return m_requests; }

private:
    static void answer(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        self->m_requests.push_back(std::string(soup_server_message_get_method(message)) + " " + path);
        if (std::string_view(path) == "/hang") {
            soup_server_message_pause(message);
            return;
        }
        if (std::string_view(path) == "/go") {
            soup_server_message_set_redirect(message, 302, self->m_redirect_to.c_str());
            return;
        }
        const auto page = self->m_pages.find(path);
        if (page == self->m_pages.end()) {
            soup_server_message_set_status(message, 204, nullptr);
            return;
        }
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page->second.data(), page->second.size());
    }

    SoupServer* m_server;
    std::map<std::string, std::string> m_pages;
    std::string m_redirect_to;
    std::string m_origin;
    std::vector<std::string> m_requests;
};

// The reports of a window that covers the application's pages and http://127.0.0.1.
struct CoveringEvents : gtk_test::RecordingEvents {
    std::vector<std::string> refused;

    bool page_covered(std::string_view, std::string_view url) override {
        return url.starts_with("app://") || url.starts_with("http://127.0.0.1:");
    }
    void navigation_refused(std::string_view, std::string_view url) override { refused.emplace_back(url); }
};

// What a refused navigation must leave alone: the document (its address and a mark set in it),
// and a fetch still under way, which its server holds (WebKit stops the document's loads once a
// navigation of the top-level document goes ahead).
constexpr std::string_view MARK_THE_DOCUMENT = "window.__mark = String(Math.random())";
constexpr std::string_view THE_DOCUMENT = "[location.href, window.__mark]";
constexpr std::string_view START_A_FETCH =
    "window.__fetch = 'pending'; fetch('/hang').then(() => { window.__fetch = 'answered'; }, () => { window.__fetch = 'aborted'; })";
constexpr std::string_view THE_FETCH = "window.__fetch";

class NavigationGtk : public ::testing::Test {
protected:
    void SetUp() override {
        setup.events = &events;
        setup.assets = gtk_test::test_assets();
        setup.identifier = "org.example.navigationgtktest";
        setup.product_name = "GTK navigation test";
        auto initialized = platform.initialize(setup);
        ASSERT_TRUE(initialized) << initialized.error();
        framework::WindowConfig config;
        config.label = "main";
        config.width = 640;
        config.height = 480;
        ASSERT_TRUE(platform.create_window(config, INDEX_URL));
        ASSERT_TRUE(await_finished(0, INDEX_URL));
    }

    // The page's value of `script` as JSON text ("error: ..." when it failed).
    std::string eval_json(const std::string& script) {
        std::optional<std::string> result;
        auto started = platform.eval_with_result("main", script, [&](std::expected<std::string, std::string> value) {
            result = value ? *value : "error: " + value.error();
        });
        if (!started) {
            return "error: " + started.error();
        }
        EXPECT_TRUE(pump_until([&] { return result.has_value(); })) << "the page gave no result for: " << script;
        return result.value_or("timeout");
    }

    // Goes to `url` and waits until its document is shown and marked.
    void show(const std::string& url) {
        const std::size_t from = events.loads.size();
        ASSERT_TRUE(platform.navigate("main", url));
        ASSERT_TRUE(await_finished(from, url));
        ASSERT_EQ(eval_json(std::string(MARK_THE_DOCUMENT) + "; 1"), "1");
    }

    // The page loads reported from the `from`-th on, as "Started <url>" or "Finished <url>".
    std::vector<std::string> loads_since(std::size_t from) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < events.loads.size(); ++i) {
            const auto& load = events.loads[i];
            out.push_back((load.kind == framework::PageLoadEvent::Kind::Started ? "Started " : "Finished ") + load.url);
        }
        return out;
    }

    testing::AssertionResult await_finished(std::size_t from, const std::string& url) {
        if (pump_until([&] {
                auto seen = loads_since(from);
                return !seen.empty() && seen.back() == "Finished " + url;
            })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "no finished load of " << url << "; the loads: "
                                           << testing::PrintToString(loads_since(from));
    }

    testing::AssertionResult await_page(const std::string& expression) {
        std::string last;
        if (pump_until([&] { return (last = eval_json(expression)) == "true"; })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "the page never made this true: " << expression << " (last: " << last << ")";
    }

    // Waits until `server` has seen a request the page sends now: a request of a navigation that
    // went out before it has arrived by then.
    testing::AssertionResult sync_with(const PageServer& server) {
        const std::string probe = fmt::format("/probe-{}", ++m_probes);
        const std::string sent = eval_json("fetch(" + Json(server.origin() + probe).dump() + ", {mode: 'no-cors'}); 1");
        const auto& seen = server.requests();
        if (sent == "1" && pump_until([&] { return std::ranges::find(seen, "GET " + probe) != seen.end(); })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << server.origin() << " never saw " << probe << " (" << sent << "); it saw "
                                           << testing::PrintToString(server.requests());
    }

    CoveringEvents events;
    framework::PlatformSetup setup;
    framework::gtk::GtkPlatform platform;

private:
    int m_probes = 0;
};

// A page without frames: whatever navigation WebKit asks about can only be the top-level
// document's, so one to a foreign page is refused before its request goes out. The document stays
// as it was: the same document, its fetch still under way, nothing reported as a load.
TEST_F(NavigationGtk, RefusedTopNavigationsSendNoRequestAndLeaveTheDocumentAsItIs) {
    PageServer foreign("127.0.0.2", {{"/landing.html", "<!doctype html><title>Foreign</title>"}});
    PageServer covered("127.0.0.1", {{"/page.html", "<!doctype html><title>Covered</title><p>covered</p>"}},
                       foreign.origin() + "/redirected");
    const std::string page = covered.origin() + "/page.html";
    show(page);
    const std::string document = eval_json(std::string(THE_DOCUMENT));

    const struct {
        std::string name;
        std::string script;               // run in the page
        std::string refused;              // the address reported
        std::vector<std::string> loads;   // the loads reported (none: refused before it loaded)
    } rows[] = {
        {"link", "location.href = " + Json(foreign.origin() + "/landing.html").dump(), foreign.origin() + "/landing.html", {}},
        {"form post",
         "var f = document.createElement('form'); f.method = 'post'; f.action = " + Json(foreign.origin() + "/form").dump() +
             "; var i = document.createElement('input'); i.name = 'secret'; i.value = 'kept'; f.appendChild(i);"
             " document.body.appendChild(f); f.submit()",
         foreign.origin() + "/form", {}},
        {"replace", "location.replace(" + Json(foreign.origin() + "/replaced").dump() + ")", foreign.origin() + "/replaced", {}},
        // The covered first leg loads; its redirect is refused.
        {"covered redirect leaving", "location.href = '/go'", foreign.origin() + "/redirected",
         {"Started " + covered.origin() + "/go"}},
        {"about:blank", "location.href = 'about:blank'", "about:blank", {}},
        {"data", "location.href = 'data:text/html,<title>data</title>'", "data:text/html,<title>data</title>", {}},
    };
    for (const auto& row : rows) {
        const std::size_t loads = events.loads.size();
        const std::size_t refused = events.refused.size();
        const std::size_t requests = foreign.requests().size();
        ASSERT_EQ(eval_json(std::string(START_A_FETCH) + "; 1"), "1");
        ASSERT_EQ(eval_json(row.script + "; 1"), "1") << row.name;
        ASSERT_TRUE(pump_until([&] { return events.refused.size() > refused; })) << row.name << ": nothing refused";
        ASSERT_TRUE(sync_with(foreign)) << row.name;
        EXPECT_EQ(std::vector<std::string>(events.refused.begin() + static_cast<std::ptrdiff_t>(refused), events.refused.end()),
                  std::vector<std::string>{row.refused})
            << row.name;
        for (std::size_t i = requests; i < foreign.requests().size(); ++i) {
            EXPECT_TRUE(foreign.requests()[i].starts_with("GET /probe-")) << row.name << ": the foreign server had "
                                                                          << foreign.requests()[i];
        }
        EXPECT_EQ(eval_json(std::string(THE_DOCUMENT)), document) << row.name;
        EXPECT_EQ(loads_since(loads), row.loads) << row.name;
        if (row.loads.empty()) {
            EXPECT_EQ(eval_json(std::string(THE_FETCH)), "\"pending\"") << row.name;
        }
    }
    // The redirect's first leg is the covered server's own; beside it the covered server saw the
    // page and its fetches.
    std::vector<std::string> covered_requests = covered.requests();
    std::erase(covered_requests, "GET /hang");
    EXPECT_EQ(covered_requests, (std::vector<std::string>{"GET /page.html", "GET /go"}));
}

// Frames, in the document or in an open shadow tree, load foreign pages as they like: the view
// cannot tell their navigations from the top-level document's, so it asks whether the document has
// frames before it refuses anything.
TEST_F(NavigationGtk, FramesLoadForeignPagesInDocumentsAndOpenShadowTrees) {
    PageServer foreign("127.0.0.2", {{"/embed.html", "<!doctype html><title>Embedded</title>"}});
    PageServer covered("127.0.0.1",
                       {{"/framed.html", "<!doctype html><title>Framed</title><iframe id=\"f\" src=\"about:blank\"></iframe>"},
                        {"/shadow.html", "<!doctype html><title>Shadow</title><div id=\"host\"></div><script>"
                                         "document.getElementById('host').attachShadow({mode: 'open'}).innerHTML ="
                                         " '<iframe src=\"about:blank\"></iframe>';</script>"}});
    const struct {
        std::string page;
        std::string frame;  // the frame element, in the page's terms
    } rows[] = {
        {"/framed.html", "document.getElementById('f')"},
        {"/shadow.html", "document.getElementById('host').shadowRoot.querySelector('iframe')"},
    };
    for (const auto& row : rows) {
        show(covered.origin() + row.page);
        const std::string embed = foreign.origin() + "/embed.html?" + row.page;
        ASSERT_EQ(eval_json("var frame = " + row.frame + "; window.__loaded = false; frame.onload = () => { window.__loaded = true; };"
                            " frame.src = " + Json(embed).dump() + "; 1"),
                  "1")
            << row.page;
        EXPECT_TRUE(await_page("window.__loaded === true")) << row.page;
        EXPECT_NE(std::ranges::find(foreign.requests(), "GET /embed.html"), foreign.requests().end()) << row.page;
        EXPECT_EQ(events.refused, std::vector<std::string>{}) << row.page;
    }
}

// In a document with frames the view lets a foreign navigation go on, and the load events refuse it
// for the top-level document: a page that is loading is refused before it commits; about:blank,
// which commits at once, is taken away again by loading the page before it.
TEST_F(NavigationGtk, LoadEventsRefuseWhatTheDecisionCouldNotTell) {
    PageServer foreign("127.0.0.2", {{"/landing.html", "<!doctype html><title>Foreign</title>"}});
    PageServer covered("127.0.0.1", {{"/framed.html", "<!doctype html><title>Framed</title><iframe src=\"about:blank\"></iframe>"}});
    const std::string page = covered.origin() + "/framed.html";
    show(page);
    const std::string document = eval_json(std::string(THE_DOCUMENT));

    std::size_t loads = events.loads.size();
    ASSERT_EQ(eval_json("location.href = " + Json(foreign.origin() + "/landing.html").dump() + "; 1"), "1");
    ASSERT_TRUE(pump_until([&] { return events.refused.size() == 1; }));
    EXPECT_EQ(events.refused.back(), foreign.origin() + "/landing.html");
    // Its response is refused: the load ends without a document, and the one shown stays.
    ASSERT_TRUE(pump_until([&] { return std::ranges::find(foreign.requests(), "GET /landing.html") != foreign.requests().end(); }));
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_is_loading(platform.window("main")->web_view()) == FALSE; }));
    EXPECT_EQ(eval_json(std::string(THE_DOCUMENT)), document);
    EXPECT_EQ(loads_since(loads), std::vector<std::string>{});

    loads = events.loads.size();
    ASSERT_EQ(eval_json("location.href = 'about:blank'; 1"), "1");
    ASSERT_TRUE(await_finished(loads, page));
    EXPECT_EQ(std::vector<std::string>(events.refused.begin() + 1, events.refused.end()),
              std::vector<std::string>{"about:blank"});
    EXPECT_EQ(loads_since(loads), (std::vector<std::string>{"Started " + page, "Finished " + page}));
    EXPECT_TRUE(await_page("location.href === " + Json(page).dump() + " && window.__mark === undefined"));
}

// A load that the window asks for while the document shown is still loading ends that load: its
// finished report names that document, not the one asked for (which get_uri() already answers).
TEST_F(NavigationGtk, EveryFinishedLoadNamesTheDocumentItIsAbout) {
    PageServer covered("127.0.0.1", {{"/hanging.html", "<!doctype html><title>Hanging</title><img src=\"/hang\">"},
                                     {"/next.html", "<!doctype html><title>Next</title>"}});
    const std::string hanging = covered.origin() + "/hanging.html";
    const std::string next = covered.origin() + "/next.html";
    const std::size_t from = events.loads.size();
    ASSERT_TRUE(platform.navigate("main", hanging));
    ASSERT_TRUE(await_page("document.title === 'Hanging' && document.readyState !== 'complete'"));
    ASSERT_TRUE(platform.navigate("main", next));
    ASSERT_TRUE(await_finished(from, next));
    EXPECT_EQ(loads_since(from), (std::vector<std::string>{"Started " + hanging, "Finished " + hanging, "Started " + next,
                                                           "Finished " + next}));

    // A load replaced before its document committed (the startup page still on its way when the
    // dashboard is asked for) brought no document, and WebKit's end of it is not reported.
    const std::string unanswered = covered.origin() + "/hang";
    const std::size_t replaced_from = events.loads.size();
    ASSERT_TRUE(platform.navigate("main", unanswered));
    ASSERT_TRUE(pump_until([&] {
        return std::ranges::count(covered.requests(), std::string("GET /hang")) > 0 &&
               loads_since(replaced_from) == std::vector<std::string>{"Started " + unanswered};
    })) << "the unanswered load did not start; the loads: " << testing::PrintToString(loads_since(replaced_from));
    ASSERT_TRUE(platform.navigate("main", next));
    ASSERT_TRUE(await_finished(replaced_from, next));
    EXPECT_EQ(loads_since(replaced_from), (std::vector<std::string>{"Started " + unanswered, "Started " + next, "Finished " + next}));
}

} // namespace
