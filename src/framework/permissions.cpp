/*
 * Decides whether a page may run a command, from the window label and the page URL. PermissionSet
 * gathers grant entries per command in an allowed map and a denied map. Authority checks a call
 * against them, and a matching deny entry wins over any allow entry. An entry matches when one of
 * its window or web-view glob patterns matches the label and its context accepts the page. A local
 * context needs the app scheme with host "localhost", while a remote context needs its URL pattern
 * to match. The string overloads parse the URL first and answer false when it does not parse.
 */
#include "framework/permissions.hpp"

#include <algorithm>

#include "framework/config.hpp"
#include "support/url.hpp"

namespace framework {

// Entries accumulate, so one command may hold several entries, and a match on any of them is
// enough.
void PermissionSet::allow(std::string command, GrantEntry entry) {
    allowed[std::move(command)].push_back(std::move(entry));
}

void PermissionSet::deny(std::string command, GrantEntry entry) {
    denied[std::move(command)].push_back(std::move(entry));
}

namespace {

bool is_local(const support::url::Url& url) {
    return url.scheme() == APP_SCHEME && url.hostname() == "localhost";
}

// One label is tested against both the window and the web-view patterns, because the two share a
// label.
bool window_matches(const GrantEntry& entry, std::string_view label) {
    auto label_matches = [&](const std::string& pattern) { return glob_match(pattern, label); };
    // A window's web view carries the window's label.
    return std::ranges::any_of(entry.windows, label_matches) || std::ranges::any_of(entry.webviews, label_matches);
}

bool entry_matches(const GrantEntry& entry, std::string_view label, const support::url::Url& page) {
    if (!window_matches(entry, label)) {
        return false;
    }
    if (std::holds_alternative<LocalContext>(entry.context)) {
        return is_local(page);
    }
    return std::get<RemoteContext>(entry.context).pattern.matches(page);
}

bool any_entry_matches(const std::vector<GrantEntry>& entries, std::string_view label,
                       const support::url::Url& page) {
    return std::ranges::any_of(
        entries, [&](const GrantEntry& entry) { return entry_matches(entry, label, page); });
}

}  // namespace

std::string_view written_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    const auto path = scheme_end == std::string_view::npos ? scheme_end : url.find('/', scheme_end + 3);
    return path == std::string_view::npos ? std::string_view() : url.substr(0, path + 1);
}

// An empty origin never matches, so two equal URLs that have no slash after the host are still not
// the same origin.
bool same_written_origin(std::string_view a, std::string_view b) {
    const std::string_view origin = written_origin(a);
    return !origin.empty() && origin == written_origin(b);
}

bool is_local_page(std::string_view page_url) {
    auto url = support::url::Url::parse(page_url);
    return url && is_local(*url);
}

bool is_local_page(const support::url::Url& page) { return is_local(page); }

bool Authority::check(std::string_view command, std::string_view window_label,
                      std::string_view page_url) const {
    auto page = support::url::Url::parse(page_url);
    return page && check(command, window_label, *page);
}

// Deny is looked up first: a matching denied entry refuses the call even when an allowed entry
// also matches. A command with no allowed entry is refused.
bool Authority::check(std::string_view command, std::string_view window_label,
                      const support::url::Url& page) const {
    if (auto denied = m_set.denied.find(command);
        denied != m_set.denied.end() && any_entry_matches(denied->second, window_label, page)) {
        return false;
    }
    auto allowed = m_set.allowed.find(command);
    return allowed != m_set.allowed.end() && any_entry_matches(allowed->second, window_label, page);
}

// True when any command grants this window on this page; which command it is does not matter.
bool Authority::page_is_covered(std::string_view window_label, std::string_view page_url) const {
    auto page = support::url::Url::parse(page_url);
    return page && page_is_covered(window_label, *page);
}

bool Authority::page_is_covered(std::string_view window_label, const support::url::Url& page) const {
    return std::ranges::any_of(m_set.allowed, [&](const auto& command) {
        return any_entry_matches(command.second, window_label, page);
    });
}

std::vector<std::string> Authority::covered_page_patterns(std::string_view window_label) const {
    std::vector<std::string> patterns;
    for (const auto& [command, entries] : m_set.allowed) {
        for (const GrantEntry& entry : entries) {
            if (!window_matches(entry, window_label)) {
                continue;
            }
            if (std::holds_alternative<LocalContext>(entry.context)) {
                patterns.push_back(std::string(APP_SCHEME) + "://localhost/*");
                continue;
            }
            const UrlPattern& pattern = std::get<RemoteContext>(entry.context).pattern;
            const bool wildcard = pattern.host().find('*') != std::string::npos;
            patterns.push_back(pattern.scheme() + "://" + (wildcard ? std::string("*") : pattern.host()) + "/*");
        }
    }
    std::ranges::sort(patterns);
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

}  // namespace framework
