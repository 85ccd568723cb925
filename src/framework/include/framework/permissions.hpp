// The permission authority: which page may call which command. A grant names the windows it
// applies to (label globs) and the pages (the application's own pages, or remote pages matched by a
// URL pattern).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::url {
class Url;
}

namespace framework {

// A pattern in the WHATWG URL Pattern syntax, for the forms used by grants:
// "<scheme>://<host>[:<port>|:*][/<path>][?<query>][#<fragment>]" where "*" in the path, query or
// fragment matches any text, and ":*" matches any port including none. A pattern without a path,
// query or fragment gets "*" for each of them; a path of "/" counts as none.
class UrlPattern {
public:
    [[nodiscard]] static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

    [[nodiscard]] bool matches(const support::url::Url& url) const;
    [[nodiscard]] bool matches(std::string_view url) const;
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] const std::string& scheme() const { return m_scheme; }
    [[nodiscard]] const std::string& host() const { return m_host; }  // may hold '*' wildcards

private:
    UrlPattern() = default;
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::string> m_port;  // nullopt: any port
    std::string m_path;                 // glob, "*" for any
    std::string m_query;
    std::string m_fragment;
};

// Glob matching of labels: '*' any run of characters, '?' one character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

struct LocalContext {};
struct RemoteContext {
    UrlPattern pattern;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
    ExecutionContext context;
    std::vector<std::string> windows;   // label globs
    std::vector<std::string> webviews;  // label globs
    std::optional<std::string> scope;
};

struct PermissionSet {
    // Command name ("plugin:event|listen") to its grant entries.
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;

    void allow(std::string command, GrantEntry entry);
    void deny(std::string command, GrantEntry entry);
};

class Authority {
public:
    Authority() = default;
    explicit Authority(PermissionSet set) : m_set(std::move(set)) {}

    // True when a grant entry of `command` matches the window and the page, and no denial does.
    // The web view of a window carries the window's label.
    [[nodiscard]] bool check(std::string_view command, std::string_view window_label,
                             std::string_view page_url) const;
    // True when any grant entry matches the window and the page: the page may use the bridge at all.
    [[nodiscard]] bool page_is_covered(std::string_view window_label,
                                       std::string_view page_url) const;
    // The same for a page URL parsed once by the caller.
    [[nodiscard]] bool check(std::string_view command, std::string_view window_label,
                             const support::url::Url& page) const;
    [[nodiscard]] bool page_is_covered(std::string_view window_label, const support::url::Url& page) const;

    // The pages that any grant for the window covers, as address patterns "<scheme>://<host>/*"
    // that match every port, path, query and fragment (a host with wildcards becomes "*"): a
    // pattern may take in more than its grant, never less. Sorted, without repeats.
    [[nodiscard]] std::vector<std::string> covered_page_patterns(std::string_view window_label) const;

    [[nodiscard]] const PermissionSet& set() const { return m_set; }

private:
    PermissionSet m_set;
};

// The start that every address of the origin of `url` has, as the address is written:
// "<scheme>://<authority>/". Empty for an address without an authority (about:, data:), which
// shares its origin with no other. Two addresses written by the same writer (WebKit, the URL
// parser) with the same start have the same origin.
[[nodiscard]] std::string_view written_origin(std::string_view url);

// True when the two addresses, written by the same writer, are of one origin: both have a written
// origin and it is the same. An address without one (about:, data:, empty) is of no other's
// origin, not even its own kind's; an address written with user information is of another origin
// than the one written without, which may only refuse what a parsed comparison would allow.
[[nodiscard]] bool same_written_origin(std::string_view a, std::string_view b);

// True for the application's own pages (the application scheme origin).
[[nodiscard]] bool is_local_page(std::string_view page_url);
[[nodiscard]] bool is_local_page(const support::url::Url& page);

}  // namespace framework
