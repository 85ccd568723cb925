// Url's serialisation, accessors and setters, and the special schemes.
#include "support/url.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "support/url_detail.hpp"

namespace support::url {
namespace {

using detail::EncodeSet;

// A nullopt port means the scheme has no default port.
struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Matches exactly and case-sensitively. The pointer refers into the static table and is null for
// any other scheme.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
    for (const SpecialScheme& special : SPECIAL_SCHEMES) {
        if (special.name == scheme) {
            return &special;
        }
    }
    return nullptr;
}

}  // namespace

bool detail::is_special_scheme(std::string_view scheme) {
    return find_special_scheme(scheme) != nullptr;
}

void Url::reserialize() {
    std::string out;
    out.reserve(m_href.size() + 16);
    out += m_scheme;
    out += ':';
    if (m_host) {
        out += "//";
        // A password without a username still writes ":password@".
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += *m_host;
        if (m_port) {
            out += ':';
            out += std::to_string(*m_port);
        }
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Without this, a path starting with "//" would read back as an authority.
        out += "/.";
    }
    // An opaque path is one string in m_path[0], written without a leading slash.
    if (m_opaque_path) {
        out += m_path.empty() ? std::string_view() : std::string_view(m_path[0]);
    } else {
        for (const std::string& segment : m_path) {
            out += '/';
            out += segment;
        }
    }
    // A query or fragment that is present but empty still writes its "?" or "#", unlike search()
    // and hash().
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (m_fragment) {
        out += '#';
        out += *m_fragment;
    }
    m_href = std::move(out);
}

std::string Url::host() const {
    if (!m_host) {
        return {};
    }
    // Includes the port when one is stored; returns empty text when there is no host.
    return m_port ? *m_host + ':' + std::to_string(*m_port) : *m_host;
}

std::optional<std::uint16_t> Url::effective_port() const {
    // An explicit port wins; otherwise the scheme's default is used, which is nullopt for file and
    // for non-special schemes.
    return m_port ? m_port : default_port(m_scheme);
}

std::string Url::pathname() const {
    if (m_opaque_path) {
        return m_path.empty() ? std::string() : m_path[0];
    }
    std::string out;
    for (const std::string& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    // Returns empty text for both an absent and an empty query.
    return m_query && !m_query->empty() ? '?' + *m_query : std::string();
}

std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? '#' + *m_fragment : std::string();
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        // A blob URL belongs to the origin of the http(s) URL it wraps.
        const std::expected<Url, std::string> inner = parse(pathname());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (!is_special() || m_scheme == "file") {
        return "null";
    }
    // A stored port reaches the origin through host().
    return m_scheme + "://" + host();
}

bool Url::is_special() const { return find_special_scheme(m_scheme) != nullptr; }

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        m_query.reset();
    } else {
        // As in the parser, tabs and newlines go after the text is read as UTF-8.
        const std::string text =
            detail::remove_tabs_and_newlines(detail::to_valid_utf8(std::string(*query)));
        std::string encoded;
        // Special schemes use their own query encode set.
        detail::append_percent_encoded(encoded, text,
                                       is_special() ? EncodeSet::special_query : EncodeSet::query);
        m_query = std::move(encoded);
    }
    reserialize();
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // An empty list removes the query rather than leaving an empty one.
    if (pairs.empty()) {
        m_query.reset();
    } else {
        m_query = serialize_form_urlencoded(pairs);
    }
    reserialize();
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    // An absent query gives an empty list.
    return m_query ? parse_form_urlencoded(*m_query)
                   : std::vector<std::pair<std::string, std::string>>();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        m_fragment.reset();
    } else {
        const std::string text =
            detail::remove_tabs_and_newlines(detail::to_valid_utf8(std::string(*fragment)));
        std::string encoded;
        detail::append_percent_encoded(encoded, text, EncodeSet::fragment);
        m_fragment = std::move(encoded);
    }
    reserialize();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const SpecialScheme* special = find_special_scheme(scheme);
    return special != nullptr ? special->port : std::nullopt;
}

namespace {

// Four decimal octets, the first 127: the parser writes every IPv4 host this way.
bool is_ipv4_loopback(std::string_view host) {
    int octets = 0;
    unsigned first = 0;
    std::size_t at = 0;
    // at can equal the size after a trailing dot, so "1.2.3.4." reaches an empty part and fails.
    while (at <= host.size()) {
        const std::size_t dot = host.find('.', at);
        const std::size_t end = dot == std::string_view::npos ? host.size() : dot;
        const std::string_view part = host.substr(at, end - at);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value > 255) {
            return false;
        }
        if (octets == 0) {
            first = value;
        }
        ++octets;
        if (dot == std::string_view::npos) {
            break;
        }
        at = dot + 1;
    }
    return octets == 4 && first == 127;
}

}  // namespace

bool has_loopback_host(const Url& url) {
    if (!url.has_host()) {
        return false;
    }
    const std::string host = url.hostname();
    // Only these spellings count: localhost, the compressed IPv6 loopback, and any 127.x.y.z in
    // dotted decimal.
    return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

}  // namespace support::url
