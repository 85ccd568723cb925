// WHATWG URL parsing and serialisation, plus application/x-www-form-urlencoded query editing.
//
// A Url is always valid: the only way to get one is a successful parse. Its href is kept
// serialised, so reading it costs nothing; the setters re-serialise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::url {

class Url {
public:
    // Parses `input` against `base` (which may be null). On failure the error is a short reason,
    // for example "relative URL without a base", "invalid port number", "invalid IPv4 address",
    // "invalid IPv6 address", "invalid international domain name", "empty host" or
    // "invalid domain character".
    [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input,
                                                               const Url* base = nullptr);

    // The full serialisation.
    [[nodiscard]] const std::string& href() const { return m_href; }

    // The scheme without its ':' ("https"); protocol() is the same with the ':'.
    [[nodiscard]] std::string_view scheme() const { return m_scheme; }
    [[nodiscard]] std::string protocol() const { return m_scheme + ":"; }
    [[nodiscard]] std::string_view username() const { return m_username; }
    [[nodiscard]] std::string_view password() const { return m_password; }

    // True when the URL has a host, even an empty one ("file:///x" has the empty host).
    [[nodiscard]] bool has_host() const { return m_host.has_value(); }
    // The serialised host with the port ("example.com:8080"), "" when there is no host.
    [[nodiscard]] std::string host() const;
    // The serialised host alone; an IPv6 address keeps its brackets ("[::1]").
    [[nodiscard]] std::string hostname() const { return m_host.value_or(std::string()); }

    // The explicit port; a port equal to the scheme's default is never stored.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }
    // The explicit port, else the scheme's default port (none for non-special schemes).
    [[nodiscard]] std::optional<std::uint16_t> effective_port() const;

    [[nodiscard]] std::string pathname() const;
    // "?query", or "" when the query is absent or empty.
    [[nodiscard]] std::string search() const;
    // "#fragment", or "" when the fragment is absent or empty.
    [[nodiscard]] std::string hash() const;
    [[nodiscard]] const std::optional<std::string>& query() const { return m_query; }
    [[nodiscard]] const std::optional<std::string>& fragment() const { return m_fragment; }

    // The ASCII serialisation of the origin: "scheme://host[:port]" for a tuple origin, "null"
    // for an opaque one. A blob: URL takes the origin of the URL it wraps.
    [[nodiscard]] std::string origin() const;

    [[nodiscard]] bool is_special() const;
    // True for URLs such as "mailto:x" or "data:..." whose path is one opaque string.
    [[nodiscard]] bool has_opaque_path() const { return m_opaque_path; }

    // Replaces the query (without its '?'); tabs and newlines are dropped and the text is
    // percent-encoded as the parser's query state does. nullopt removes the query.
    void set_query(std::optional<std::string_view> query);
    // Replaces the query with the form-urlencoded serialisation of `pairs` (no query when empty).
    void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
    // The query parsed as form-urlencoded pairs (empty when there is no query).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // Replaces the fragment (without its '#'), dropping tabs and newlines and percent-encoding
    // it. nullopt removes it.
    void set_fragment(std::optional<std::string_view> fragment);

    friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

private:
    Url() = default;
    void reserialize();

    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;  // serialised host
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::vector<std::string> m_path;  // one element, the whole path, when opaque
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
    std::string m_href;
};

// The default port of a special scheme ("http" -> 80), nullopt for other schemes and "file".
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: '&'-separated "name=value" pairs, '+' meaning a space,
// percent-decoded, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(
    std::string_view input);
// The inverse: '*' '-' '.' '_' and alphanumerics as they are, space as '+', the rest
// percent-encoded.
[[nodiscard]] std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether the URL's host is this machine's loopback: "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1. The one rule for every "loopback only" decision made on a
// parsed address (which pages are the shell's own neighbours, which update servers may use plain
// http).
[[nodiscard]] bool has_loopback_host(const Url& url);

}  // namespace support::url
