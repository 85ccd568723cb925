#include <gtest/gtest.h>

#include "framework/permissions.hpp"

namespace framework {
namespace {

struct PatternCase {
    const char* pattern;
    const char* url;
    bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
    *os << c.pattern << " vs " << c.url;
}

class UrlPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(UrlPatternTest, MatchesLikeTheUrlPatternStandard) {
    const PatternCase& c = GetParam();
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlPatternTest,
    ::testing::Values(
        // ":*" is any port, and no port at all.
        PatternCase{"http://127.0.0.1:*", "http://127.0.0.1:6185/", true},
        PatternCase{"http://127.0.0.1:*", "http://127.0.0.1/", true},
        PatternCase{"http://127.0.0.1:*", "http://127.0.0.1:80/x", true},
        // Without path, query and fragment every one of them matches.
        PatternCase{"http://127.0.0.1:*", "http://127.0.0.1:8080/deep/path?q=1#frag", true},
        PatternCase{"http://127.0.0.1:*/", "http://127.0.0.1:8080/deep/path?q=1", true},
        // The scheme and the host are exact.
        PatternCase{"http://127.0.0.1:*", "https://127.0.0.1:6185/", false},
        PatternCase{"http://127.0.0.1:*", "http://127.0.0.2:6185/", false},
        PatternCase{"http://127.0.0.1:*", "http://localhost:6185/", false},
        PatternCase{"http://127.0.0.1:*", "http://[::1]:6185/", false},
        PatternCase{"http://localhost:*", "http://LOCALHOST:1420/", true},
        PatternCase{"http://localhost:*", "http://localhost.evil.example/", false},
        // An exact port, and no port meaning the default one only.
        PatternCase{"http://127.0.0.1:6185", "http://127.0.0.1:6185/a", true},
        PatternCase{"http://127.0.0.1:6185", "http://127.0.0.1:6186/a", false},
        PatternCase{"http://127.0.0.1", "http://127.0.0.1/", true},
        PatternCase{"http://127.0.0.1", "http://127.0.0.1:8080/", false},
        PatternCase{"http://127.0.0.1:80", "http://127.0.0.1/", true},
        // Wildcards in the path, query and fragment.
        PatternCase{"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/api/v1", true},
        PatternCase{"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/web", false},
        PatternCase{"http://127.0.0.1:*/x?a=*", "http://127.0.0.1:1/x?a=2", true},
        PatternCase{"http://127.0.0.1:*/x?a=*", "http://127.0.0.1:1/x?b=2", false},
        PatternCase{"http://127.0.0.1:*/x#top", "http://127.0.0.1:1/x#top", true},
        PatternCase{"http://127.0.0.1:*/x#top", "http://127.0.0.1:1/x#bottom", false},
        PatternCase{"https://*.example.com", "https://a.example.com/", true},
        PatternCase{"https://*.example.com", "https://example.org/", false},
        PatternCase{"http://[::1]:*", "http://[::1]:8080/", true},
        PatternCase{"http://127.0.0.1:*", "not a url", false}));

TEST(UrlPattern, RejectsPatternsItCannotRead) {
    for (const char* bad : {"127.0.0.1:*", "http://", "http://:*", "http://127.0.0.1:99999", "http://127.0.0.1:8x"}) {
        auto pattern = UrlPattern::parse(bad);
        ASSERT_FALSE(pattern) << bad;
        EXPECT_NE(pattern.error().find(bad), std::string::npos) << pattern.error();
    }
}

TEST(GlobMatch, LabelsAndWildcards) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    for (const Case& c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"main*", "main2", true},
                          Case{"*", "", true}, Case{"m?in", "main", true}, Case{"m?in", "min", false},
                          Case{"*-settings", "app-settings", true}, Case{"a*b*c", "aXbYbZc", true},
                          Case{"a*b*c", "aXbYbZ", false}, Case{"", "", true}, Case{"", "x", false}}) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

// The permission set the application ships: the "main" window may call granted plug-in commands
// from its own pages and from plain-HTTP loopback pages on 127.0.0.1 and localhost.
Authority shipped_authority() {
    PermissionSet set;
    for (const char* command : {"plugin:event|listen", "plugin:window|close"}) {
        set.allow(command, GrantEntry{LocalContext{}, {"main"}, {}, std::nullopt});
        set.allow(command, GrantEntry{RemoteContext{*UrlPattern::parse("http://127.0.0.1:*")}, {"main"}, {}, std::nullopt});
        set.allow(command, GrantEntry{RemoteContext{*UrlPattern::parse("http://localhost:*")}, {"main"}, {}, std::nullopt});
    }
    return Authority(std::move(set));
}

struct AuthorityCase {
    const char* command;
    const char* window;
    const char* page;
    bool allowed;
    bool covered;
};

void PrintTo(const AuthorityCase& c, std::ostream* os) {
    *os << c.command << " from " << c.window << " at " << c.page;
}

class AuthorityTest : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(AuthorityTest, AnswersByCommandWindowAndPage) {
    const AuthorityCase& c = GetParam();
    Authority authority = shipped_authority();
    EXPECT_EQ(authority.check(c.command, c.window, c.page), c.allowed);
    EXPECT_EQ(authority.page_is_covered(c.window, c.page), c.covered);
}

INSTANTIATE_TEST_SUITE_P(
    ShippedSet, AuthorityTest,
    ::testing::Values(
        AuthorityCase{"plugin:event|listen", "main", "app://localhost/index.html", true, true},
        AuthorityCase{"plugin:event|listen", "main", "app://localhost/", true, true},
        AuthorityCase{"plugin:event|listen", "main", "http://127.0.0.1:8080/x", true, true},
        AuthorityCase{"plugin:event|listen", "main", "http://127.0.0.1:6185/", true, true},
        AuthorityCase{"plugin:event|listen", "main", "http://127.0.0.1/", true, true},
        AuthorityCase{"plugin:event|listen", "main", "http://localhost/", true, true},
        AuthorityCase{"plugin:event|listen", "main", "http://localhost:6185/?a=1#b", true, true},
        AuthorityCase{"plugin:event|listen", "main", "https://127.0.0.1:6185/", false, false},
        AuthorityCase{"plugin:event|listen", "main", "https://localhost/", false, false},
        AuthorityCase{"plugin:event|listen", "main", "http://127.0.0.2:6185/", false, false},
        AuthorityCase{"plugin:event|listen", "main", "http://[::1]:6185/", false, false},
        AuthorityCase{"plugin:event|listen", "main", "https://example.com/", false, false},
        AuthorityCase{"plugin:event|listen", "main", "app://elsewhere/index.html", false, false},
        AuthorityCase{"plugin:event|listen", "settings", "app://localhost/index.html", false, false},
        AuthorityCase{"plugin:event|listen", "settings", "http://127.0.0.1:6185/", false, false},
        // A command outside the set: refused, though the page may use the bridge.
        AuthorityCase{"plugin:autostart|enable", "main", "app://localhost/index.html", false, true},
        AuthorityCase{"plugin:process|restart", "main", "http://127.0.0.1:6185/", false, true},
        AuthorityCase{"plugin:window|set_title", "main", "http://localhost:6185/", false, true},
        AuthorityCase{"plugin:event|listen", "main", "", false, false}));

TEST(Authority, DenialsWinAndWebviewLabelsCount) {
    PermissionSet set;
    set.allow("plugin:window|close", GrantEntry{LocalContext{}, {"*"}, {}, std::nullopt});
    set.deny("plugin:window|close", GrantEntry{LocalContext{}, {"locked"}, {}, std::nullopt});
    set.allow("plugin:event|emit", GrantEntry{LocalContext{}, {}, {"side-*"}, std::nullopt});
    Authority authority(std::move(set));
    EXPECT_TRUE(authority.check("plugin:window|close", "main", "app://localhost/"));
    EXPECT_FALSE(authority.check("plugin:window|close", "locked", "app://localhost/"));
    EXPECT_TRUE(authority.check("plugin:event|emit", "side-panel", "app://localhost/"));
    EXPECT_FALSE(authority.check("plugin:event|emit", "main", "app://localhost/"));
}

TEST(Authority, CoveredPagesAsAddressPatterns) {
    PermissionSet set;
    const auto remote = [](std::string_view pattern, std::vector<std::string> windows) {
        return GrantEntry{RemoteContext{UrlPattern::parse(pattern).value()}, std::move(windows), {}, std::nullopt};
    };
    set.allow("plugin:event|listen", GrantEntry{LocalContext{}, {"main"}, {}, std::nullopt});
    set.allow("plugin:event|listen", remote("http://127.0.0.1:*", {"main"}));
    set.allow("plugin:event|emit", remote("http://127.0.0.1:6185", {"main"}));  // a port: any port
    set.allow("plugin:event|emit", remote("https://*.example.com", {"main"}));   // wildcards: any host
    set.allow("plugin:window|close", remote("http://localhost:*", {"other"}));
    const Authority authority(std::move(set));
    EXPECT_EQ(authority.covered_page_patterns("main"),
              (std::vector<std::string>{"app://localhost/*", "http://127.0.0.1/*", "https://*/*"}));
    EXPECT_EQ(authority.covered_page_patterns("other"), std::vector<std::string>{"http://localhost/*"});
    EXPECT_TRUE(authority.covered_page_patterns("nobody").empty());
}

TEST(WrittenOrigin, StartOfEveryAddressOfTheOrigin) {
    const struct {
        std::string_view url;
        std::string_view origin;
    } cases[] = {
        {"http://127.0.0.1:6185/#/chat", "http://127.0.0.1:6185/"},
        {"http://127.0.0.1:6185", ""},  // not as WebKit and the URL parser write it
        {"app://localhost/index.html", "app://localhost/"},
        {"http://user@127.0.0.1:6185/x", "http://user@127.0.0.1:6185/"},
        {"about:blank", ""},
        {"data:text/html,<p>/x</p>", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_origin(c.url), c.origin) << c.url;
    }
}

// The one comparison that the page channel (is a call's document the one committed?), the window
// (may a navigation stay on the document's origin?) and the shell's origin rule make. A mistake
// here lets another page's calls through, or lets a frame navigate anywhere.
TEST(WrittenOrigin, SameOnlyForOneOriginWrittenTheSameWay) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:6185/#/chat", "http://127.0.0.1:6185/api/x?y=1", true},
        {"app://localhost/index.html", "app://localhost/", true},
        {"http://127.0.0.1:6185/", "http://127.0.0.1:6186/", false},        // other port
        {"http://127.0.0.1:6185/", "http://127.0.0.1:61850/", false},       // port with a longer one
        {"http://127.0.0.1:6185/", "http://127.0.0.1/", false},             // port against none
        {"http://127.0.0.1:6185/", "http://127.0.0.2:6185/", false},        // other host
        {"http://localhost/", "http://localhost.example/", false},         // host with a longer one
        {"http://127.0.0.1:6185/", "https://127.0.0.1:6185/", false},       // other scheme
        {"app://localhost/", "http://localhost/", false},
        {"http://127.0.0.1:6185@evil.example/", "http://127.0.0.1:6185/", false},  // user information
        {"http://user@127.0.0.1:6185/", "http://127.0.0.1:6185/", false},
        {"http://evil.example/http://127.0.0.1:6185/", "http://127.0.0.1:6185/", false},
        {"http://127.0.0.1:6185", "http://127.0.0.1:6185", false},          // not written by WebKit
        {"about:blank", "about:blank", false},                              // no origin to share
        {"data:text/html,<p>/x</p>", "data:text/html,<p>/x</p>", false},
        {"", "", false},
        {"http://127.0.0.1:6185/", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_written_origin(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(same_written_origin(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(Authority, EmptySetCoversNothing) {
    Authority authority;
    EXPECT_FALSE(authority.page_is_covered("main", "app://localhost/index.html"));
    EXPECT_FALSE(authority.check("plugin:event|listen", "main", "app://localhost/index.html"));
}

}  // namespace
}  // namespace framework
