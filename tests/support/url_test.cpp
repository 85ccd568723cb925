#include "support/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.hpp"

namespace {

using support::url::Url;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The web-platform-tests URL cases, kept in the repository (see data/README.md).
std::filesystem::path url_test_data_path() {
    return test_support::source_root() / "tests" / "support" / "data" / "urltestdata.json";
}

std::string port_text(const Url& url) {
    return url.port() ? std::to_string(*url.port()) : std::string();
}

// Compares one parsed URL with the expectations of a test-data entry; returns the mismatches.
std::vector<std::string> mismatches(const Url& url, const nlohmann::json& expected) {
    const std::vector<std::pair<const char*, std::string>> actual = {
        {"href", url.href()},
        {"protocol", url.protocol()},
        {"username", std::string(url.username())},
        {"password", std::string(url.password())},
        {"host", url.host()},
        {"hostname", url.hostname()},
        {"port", port_text(url)},
        {"pathname", url.pathname()},
        {"search", url.search()},
        {"hash", url.hash()},
        {"origin", url.origin()},
        {"searchParams", support::url::serialize_form_urlencoded(url.query_pairs())},
    };
    std::vector<std::string> out;
    for (const auto& [field, value] : actual) {
        if (expected.contains(field) && expected[field].get<std::string>() != value) {
            out.push_back(std::string(field) + ": got " + nlohmann::json(value).dump() +
                          ", want " + expected[field].dump());
        }
    }
    // A serialisation must read back as itself.
    const std::expected<Url, std::string> again = Url::parse(url.href());
    if (!again) {
        out.push_back("href does not parse again: " + again.error());
    } else if (again->href() != url.href()) {
        out.push_back("href is not stable: " + again->href());
    }
    return out;
}

// Runs one entry; returns a description of what went wrong, or nothing when it passed.
std::optional<std::string> run_case(const nlohmann::json& entry) {
    const std::string input = entry["input"].get<std::string>();
    std::optional<Url> base;
    if (!entry["base"].is_null()) {
        std::expected<Url, std::string> parsed_base = Url::parse(entry["base"].get<std::string>());
        if (!parsed_base) {
            return "base does not parse: " + parsed_base.error();
        }
        base = std::move(*parsed_base);
    }
    const std::expected<Url, std::string> url = Url::parse(input, base ? &*base : nullptr);
    if (entry.value("failure", false)) {
        if (url) {
            return "parsed as " + url->href() + " but must fail";
        }
        return std::nullopt;
    }
    if (!url) {
        return "failed: " + url.error();
    }
    const std::vector<std::string> wrong = mismatches(*url, entry);
    if (wrong.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (const std::string& line : wrong) {
        text += "\n    " + line;
    }
    return text;
}

TEST(UrlTestData, EveryWebPlatformCasePasses) {
    std::ifstream file(url_test_data_path());
    ASSERT_TRUE(file) << "cannot open " << url_test_data_path();
    const nlohmann::json cases = nlohmann::json::parse(file);

    int total = 0;
    int passed = 0;
    std::string report;
    for (const nlohmann::json& entry : cases) {
        if (entry.is_string()) {
            continue;  // A comment line of the suite.
        }
        ++total;
        const std::string input = entry["input"].get<std::string>();
        const std::string label = nlohmann::json(input).dump() + " against " + entry["base"].dump();
        const std::optional<std::string> problem = run_case(entry);
        if (problem) {
            report += "\n  " + label + ": " + *problem;
        } else {
            ++passed;
        }
    }
    std::cout << "URL test data: " << passed << " of " << total << " cases passed\n";
    EXPECT_EQ(total, 869);
    EXPECT_EQ(passed, total) << report;
}

struct ErrorCase {
    const char* input;
    const char* base;
    const char* error;
};

TEST(UrlParse, FailuresCarryTheirReason) {
    const ErrorCase cases[] = {
        {"foo", nullptr, "relative URL without a base"},
        {"foo", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
        {"http://example.com:65536/", nullptr, "invalid port number"},
        {"http://example.com:8o/", nullptr, "invalid port number"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
        {"http://exa mple.com/", nullptr, "invalid domain character"},
        {"http://ex%25ample.com/", nullptr, "invalid domain character"},
        {"sc://a<b/", nullptr, "invalid domain character"},
        {"http://?x", nullptr, "empty host"},
        {"http://:80/", nullptr, "empty host"},
        {"http://user@/path", nullptr, "empty host"},
        {"http://xn--/", nullptr, "invalid international domain name"},
        {"http://\xff.com/", nullptr, "invalid international domain name"},
        {"http://a\xE2\x80\x8C" "b.de/", nullptr, "invalid international domain name"},
        {"http://-\xD8\xB4-/", nullptr, "invalid international domain name"},
        // A NUL must not cut the host short to "xn--tda".
        {"http://\xC3\xBC%00evil.com/", nullptr, "invalid domain character"},
        // Full-width "xn--on6c" maps to an A-label of U+FB29, which is not in mapped form.
        {"http://\xEF\xBD\x98\xEF\xBD\x8E--on6c/", nullptr, "invalid international domain name"},
        // An A-label mixing left-to-right letters with Samaritan and Syriac breaks the bidi rule.
        {"http://xn--pozzzzznzzzzxn--pozzzzz/", nullptr, "invalid international domain name"},
        // An A-label of "aÜb-": the upper-case letter is not in mapped form.
        {"http://xn--ab--tka.de/", nullptr, "invalid international domain name"},
    };
    for (const ErrorCase& c : cases) {
        std::optional<Url> base;
        if (c.base != nullptr) {
            base = Url::parse(c.base).value();
        }
        const std::expected<Url, std::string> url = Url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

TEST(UrlParse, HostsAreNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://EXAMPLE.com./", "example.com."},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://0177.0.0.01/", "127.0.0.1"},
        {"http://2130706433/", "127.0.0.1"},
        {"http://127.1./", "127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
        {"http://[1:0::0:2:3:4:5]/", "[1::2:3:4:5]"},
        {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
        {"http://B\xC3\xBC\x63her.de/", "xn--bcher-kva.de"},
        {"http://faß.de/", "xn--fa-hia.de"},
        {"http://\xE2\x98\x83.Example/", "xn--n3h.example"},
        {"http://xn--N3H.example/", "xn--n3h.example"},
        {"http://EXAMPLE\xE3\x80\x82" "com/", "example.com"},
        {"http://ab--c.-d-.example/", "ab--c.-d-.example"},
        {"http://ab--\xC3\xBC.-\xC3\xBC-.de/", "xn--ab---3ra.xn-----xka.de"},
        {"http://xn--ab--0ra.de/", "xn--ab--0ra.de"},
        {"http://\xD1\x90+-/", "xn--+--xnc"},
        {"http://-+\xC2\xAD/", "-+"},
        // Full-width hyphen-minus maps to '-'; it once sent the hyphen handling into a loop.
        {"http://\xEF\xBC\x8D/", "-"},
        {"http://\xEF\xBC\x8D\xC3\xBC/", "xn----eha"},
        // A small plus maps to '+', so another stand-in must keep the trailing hyphen apart.
        {"http://e\xEF\xB9\xA2" "f-/", "e+f-"},
        {"sc://EXAMPLE%41/", "EXAMPLE%41"},
        {"file://localhost/x", ""},
    };
    for (const auto& [input, hostname] : cases) {
        const std::expected<Url, std::string> url = Url::parse(input);
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->hostname(), hostname) << input;
    }
}

// Internationalised hosts where UTS #46 with the URL options differs from IDNA2008 and DNS
// rules. The expectations agree with the standard's reference implementation (whatwg-url 14) and
// with Node 20's URL, except where noted; nullptr means the URL must fail with
// "invalid international domain name".
TEST(UrlParse, InternationalHostsFollowUts46) {
    std::string sixty_a_umlauts;
    for (int i = 0; i < 60; ++i) {
        sixty_a_umlauts += "\u00E4";
    }
    struct Case {
        std::string host;
        std::optional<std::string> expected;
    };
    const std::optional<std::string> fails;
    const Case cases[] = {
        // No DNS length limits: a 64-octet label, a 66-octet A-label, a 253-octet domain, and
        // empty labels.
        {std::string(64, 'a') + ".com", std::string(64, 'a') + ".com"},
        {sixty_a_umlauts, "xn--4ca" + std::string(59, 'a')},
        {std::string(250, 'a') + ".bb", std::string(250, 'a') + ".bb"},
        {"a..b", "a..b"},
        // Valid in UTS #46 although IDNA2008 disallows them.
        {"\u05D0\u05BE\u05D1", "xn--mdb9ae"},
        {"a\u060Cb", "xn--ab-0qd"},
        {"\u0627\u060C\u0628", "xn--ufb7ce"},
        {"a\u066Ab", "xn--ab-2yd"},
        {"\u0627\u0640\u0628", "xn--mgbc5e"},
        {"\u2603.com", "xn--n3h.com"},
        // Deviation characters are kept (non-transitional), upper case or not.
        {"fa\u00DF.de", "xn--fa-hia.de"},
        {"STRA\u00DFE.de", "xn--strae-oqa.de"},
        {"\u00DF\u03C2.example", "xn--zca29l.example"},
        // Characters of Unicode 15.
        {"\U0001FAE8.example", "xn--929h.example"},
        {"\U00032320.example", "xn--wz1o.example"},
        // CheckHyphens off.
        {"-\u00E4-.de", "xn-----via.de"},
        {"ab--\u00E4", "xn--ab---ooa"},
        // CheckJoiners: a ZWJ only after a virama.
        {"\u0915\u094D\u200D", "xn--11b6iy14e"},
        {"a\u200Db", fails},
        // CheckBidi: right-to-left characters in a left-to-right label, a label that ends in a
        // combining mark after a hyphen, a label that starts with neither L, R nor AL.
        {"a\u05BEb", fails},
        {"a\u0640b", fails},
        {"\u0627\u060C", fails},
        {"\u05D0-\u05B7", fails},
        {"\u05D0\u05B7-", fails},
        {"\u05D0\u05D1.a1", "xn--4dbc.a1"},
        // Node accepts these three, which break the bidi rule: a label that starts with a
        // hyphen, a left-to-right label with Hebrew letters, and a label that starts with a digit
        // in a domain with a right-to-left label.
        {"-\u05D0\u05B7", fails},
        {"a-\u05D0\u05B7", fails},
        {"\u05D0\u05D1.1a", fails},
        // A-labels must decode to a non-ASCII label in mapped form.
        {"xn--a.de", fails},
        {"xn--ab--tka.de", fails},
    };
    for (const Case& c : cases) {
        const std::string input = "http://" + c.host + "/";
        const std::expected<Url, std::string> url = Url::parse(input);
        if (!c.expected) {
            ASSERT_FALSE(url) << input << " parsed as " << url->href();
            EXPECT_EQ(url.error(), "invalid international domain name") << input;
        } else {
            ASSERT_TRUE(url) << input << ": " << url.error();
            EXPECT_EQ(url->hostname(), *c.expected) << input;
        }
    }
}

TEST(UrlParse, PortsAndOrigins) {
    struct Case {
        const char* input;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> effective_port;
        const char* origin;
    };
    const Case cases[] = {
        {"http://a/", std::nullopt, 80, "http://a"},
        {"http://a:80/", std::nullopt, 80, "http://a"},
        {"https://a:8443/", 8443, 8443, "https://a:8443"},
        {"wss://a:443/", std::nullopt, 443, "wss://a"},
        {"ftp://a/", std::nullopt, 21, "ftp://a"},
        {"http://127.0.0.1:0/", 0, 0, "http://127.0.0.1:0"},
        {"sc://a:80/", 80, 80, "null"},
        {"sc://a/", std::nullopt, std::nullopt, "null"},
        {"file:///etc/hosts", std::nullopt, std::nullopt, "null"},
        {"blob:https://a:443/x", std::nullopt, std::nullopt, "https://a"},
        {"data:text/plain,x", std::nullopt, std::nullopt, "null"},
    };
    for (const Case& c : cases) {
        const std::expected<Url, std::string> url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->port(), c.port) << c.input;
        EXPECT_EQ(url->effective_port(), c.effective_port) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(UrlParse, PathsAreNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://a/b/c/../../d/./e", "http://a/d/e"},
        {"http://a/b/%2E%2e/c/%2e", "http://a/c/"},
        {"http://a\\b\\..\\c", "http://a/c"},
        {"file:///C|/x/../..", "file:///C:/"},
        {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
        {"sc:/a/..//b", "sc:/.//b"},
        {"mailto:Someone@Example.com?x", "mailto:Someone@Example.com?x"},
        {"http://a/ {}^`|?'\"#`<>", "http://a/%20%7B%7D%5E%60|?%27%22#%60%3C%3E"},
        {"sc://a/?'", "sc://a/?'"},
        // Invalid UTF-8 is replaced before tabs go: the tab must not join the two halves.
        {"http://h/\xCF\t\x82", "http://h/%EF%BF%BD%EF%BF%BD"},
    };
    for (const auto& [input, href] : cases) {
        const std::expected<Url, std::string> url = Url::parse(input);
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href(), href) << input;
    }
}

TEST(UrlParse, SchemesAndPathKinds) {
    struct Case {
        const char* input;
        const char* scheme;
        bool special;
        bool opaque_path;
        bool has_host;
    };
    const Case cases[] = {
        {"HTTP://h/p", "http", true, false, true},
        {"file:///x", "file", true, false, true},
        {"sc://h/p", "sc", false, false, true},
        {"sc:/p", "sc", false, false, false},
        {"mailto:a@b", "mailto", false, true, false},
        {"javascript:alert(1)", "javascript", false, true, false},
    };
    for (const Case& c : cases) {
        const std::expected<Url, std::string> url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->scheme(), c.scheme) << c.input;
        EXPECT_EQ(url->is_special(), c.special) << c.input;
        EXPECT_EQ(url->has_opaque_path(), c.opaque_path) << c.input;
        EXPECT_EQ(url->has_host(), c.has_host) << c.input;
    }
}

TEST(UrlEdit, QueryAndFragmentSettersEncodeLikeTheParser) {
    Url url = Url::parse("https://example.com/p?old#frag").value();
    url.set_query("a b'c#d");
    EXPECT_EQ(url.href(), "https://example.com/p?a%20b%27c%23d#frag");
    url.set_fragment("x y`");
    EXPECT_EQ(url.href(), "https://example.com/p?a%20b%27c%23d#x%20y%60");
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    EXPECT_EQ(url.href(), "https://example.com/p");
    url.set_query("");
    EXPECT_EQ(url.href(), "https://example.com/p?");
    EXPECT_EQ(url.search(), "");

    Url opaque = Url::parse("sc:x").value();
    opaque.set_query("'");
    EXPECT_EQ(opaque.href(), "sc:x?'");
}

TEST(UrlEdit, QueryAndFragmentSettersDropTabsAndNewlines) {
    Url url = Url::parse("https://example.com/p").value();
    url.set_query("\ta\tb\nc\r\n");
    url.set_fragment("a\tb\r\n");
    EXPECT_EQ(url.href(), "https://example.com/p?abc#ab");
    // Only after the text is read as UTF-8: the halves of a broken sequence stay apart.
    url.set_query("\xCF\t\x82");
    url.set_fragment("\xCF\n\x82");
    EXPECT_EQ(url.href(), "https://example.com/p?%EF%BF%BD%EF%BF%BD#%EF%BF%BD%EF%BF%BD");
    url.set_fragment("\t");
    EXPECT_EQ(url.href(), "https://example.com/p?%EF%BF%BD%EF%BF%BD#");
}

TEST(UrlEdit, QueryPairsRoundTrip) {
    Url url = Url::parse("http://127.0.0.1:8080/api?keep=1#top").value();
    Pairs pairs = url.query_pairs();
    ASSERT_EQ(pairs, (Pairs{{"keep", "1"}}));
    pairs.emplace_back("token", "a b&c=d/é");
    url.set_query_pairs(pairs);
    EXPECT_EQ(url.href(), "http://127.0.0.1:8080/api?keep=1&token=a+b%26c%3Dd%2F%C3%A9#top");
    EXPECT_EQ(url.query_pairs(), pairs);
    url.set_query_pairs({});
    EXPECT_EQ(url.href(), "http://127.0.0.1:8080/api#top");
}

TEST(FormUrlencoded, ParsesPairs) {
    const std::pair<const char*, Pairs> cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%61%2B=%zz%4", {{"a+", "%zz%4"}}},
        {"&&x&=y&", {{"x", ""}, {"", "y"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"e=%C3%A9&bad=%FF", {{"e", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}}},
        {"", {}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(support::url::parse_form_urlencoded(input), expected) << input;
    }
}

TEST(FormUrlencoded, SerialisesPairs) {
    const std::pair<Pairs, const char*> cases[] = {
        {{{"a b", "c+d"}}, "a+b=c%2Bd"},
        {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
        {{{"x", ""}, {"", "y"}}, "x=&=y"},
        {{{"q", "\xC3\xA9&=%/?#"}}, "q=%C3%A9%26%3D%25%2F%3F%23"},
        {{{"bad", "\xFF"}}, "bad=%EF%BF%BD"},
        {{}, ""},
    };
    for (const auto& [pairs, expected] : cases) {
        EXPECT_EQ(support::url::serialize_form_urlencoded(pairs), expected) << expected;
    }
}

// The loopback rule is read on the parsed address, so every way of writing a loopback host that the
// parser folds (upper case, an IPv4 address in another notation) counts, and nothing else does.
TEST(UrlLoopback, OnlyLocalhostThe127NetworkAndTheIpv6LoopbackAreLoopback) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://localhost:6185/", true},    {"http://LOCALHOST/", true},         {"http://127.0.0.1:1/", true},
        {"http://127.255.3.4/", true},       {"http://0x7f.1/", true},            {"http://[::1]:8080/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true}, {"http://localhost./", false},       {"http://mylocalhost/", false},
        {"http://0.0.0.0/", false},          {"http://128.0.0.1/", false},        {"http://[::ffff:7f00:1]/", false},
        {"http://example.com/", false},      {"data:text/html,localhost", false}, {"file:///tmp/x", false},
        {"app://localhost/index.html", true},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(support::url::has_loopback_host(*url), c.loopback) << c.url;
    }
}

}  // namespace

