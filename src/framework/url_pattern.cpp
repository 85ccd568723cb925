// The subset of the WHATWG URL Pattern syntax that grants use: literal scheme and host (a host may
// hold '*' wildcards), an exact port, ":*" for any port, and '*' wildcards in path, query and
// fragment.
#include <fmt/format.h>

#include "framework/permissions.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace framework {

namespace {

bool is_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid URL pattern `{}`: {}", pattern, why));
    };
    UrlPattern out;
    out.m_text = std::string(pattern);

    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return fail("expected <scheme>://<host>");
    }
    out.m_scheme = support::text::to_ascii_lower(pattern.substr(0, scheme_end));
    std::string_view rest = pattern.substr(scheme_end + 3);

    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.empty()) {
        return fail("the host is empty");
    }

    // The port follows the last ':' outside an IPv6 literal.
    std::string_view host = authority;
    auto bracket_end = authority.rfind(']');
    auto colon = authority.rfind(':');
    out.m_port = std::string();  // no port: the scheme's default port only
    if (colon != std::string_view::npos &&
        (bracket_end == std::string_view::npos || colon > bracket_end)) {
        std::string_view port = authority.substr(colon + 1);
        host = authority.substr(0, colon);
        if (port == "*") {
            out.m_port.reset();
        } else if (port.empty()) {
            // "host:" means the default port, as no port does.
        } else if (is_digits(port) && port.size() <= 5 && std::stoul(std::string(port)) <= 65535) {
            out.m_port = std::to_string(std::stoul(std::string(port)));
        } else {
            return fail("invalid port");
        }
    }
    if (host.empty()) {
        return fail("the host is empty");
    }
    if (host.find('*') != std::string_view::npos) {
        out.m_host = support::text::to_ascii_lower(host);
    } else {
        // Canonicalise the host the way URLs serialise it ("LOCALHOST" -> "localhost").
        auto parsed = support::url::Url::parse(fmt::format("{}://{}/", out.m_scheme, host));
        if (!parsed) {
            return fail(parsed.error());
        }
        out.m_host = parsed->hostname();
        if (out.m_port && !out.m_port->empty()) {
            auto fallback = support::url::default_port(out.m_scheme);
            if (fallback && std::to_string(*fallback) == *out.m_port) {
                out.m_port = std::string();  // a default port never appears in a URL
            }
        }
    }

    // Path, query and fragment; a missing component, or a path of "/", matches anything.
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    rest.remove_prefix(path.size());
    std::string_view query;
    std::string_view fragment;
    bool has_query = false;
    bool has_fragment = false;
    if (!rest.empty() && rest.front() == '?') {
        has_query = true;
        auto hash = rest.find('#');
        query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') {
        has_fragment = true;
        fragment = rest.substr(1);
    }
    out.m_path = (path.empty() || path == "/") ? "*" : std::string(path);
    out.m_query = has_query ? std::string(query) : "*";
    out.m_fragment = has_fragment ? std::string(fragment) : "*";
    return out;
}

bool UrlPattern::matches(const support::url::Url& url) const {
    if (m_scheme != "*" && url.scheme() != m_scheme) {
        return false;
    }
    if (!glob_match(m_host, url.hostname())) {
        return false;
    }
    if (m_port) {
        std::string port = url.port() ? std::to_string(*url.port()) : std::string();
        if (port != *m_port) {
            return false;
        }
    }
    return glob_match(m_path, url.pathname()) && glob_match(m_query, url.query().value_or("")) &&
           glob_match(m_fragment, url.fragment().value_or(""));
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = support::url::Url::parse(url);
    return parsed && matches(*parsed);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one back-tracking point for the last '*'.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace framework
