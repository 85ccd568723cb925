// The URL parser: one run of the state machine over the preprocessed input.
#include <limits>

#include "support/url.hpp"
#include "support/url_detail.hpp"

namespace support::url {
namespace {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Failure reasons. fail() copies one into the unexpected result, so the first failing state ends
// the whole parse with that text as the error of Url::parse.
constexpr std::string_view NO_BASE = "relative URL without a base";
constexpr std::string_view OPAQUE_BASE = "relative URL with a cannot-be-a-base base";
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view INVALID_PORT = "invalid port number";
constexpr std::string_view TOO_LONG = "URLs more than 4 GB are not supported";

// Exactly two bytes: an ASCII letter, then ':' or '|'. So "c|" matches, while "c", "c:x" and "1:"
// do not.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only the ':' form counts as normalized. The path state rewrites "C|" to "C:" when it is the
// first file segment, so this form is the one later found in stored paths.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// "C:" or "C|" followed by the end, '/', '\', '?' or '#'.
bool starts_with_windows_drive_letter(std::string_view s) {
    // Examples: "C:/x", "C|?q" and "C:" give true; "C:x" and "C" give false.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Compares ASCII letters case-insensitively, so "%2E" and "%2e" both match "%2e".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A segment that means "." is either the literal dot or its percent-encoded form in either hex
// case.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    // Four spellings of "..", each also accepted with an upper-case 'E'.
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// The input is read as UTF-8 first (a tab between two halves of a broken sequence must not join
// them); then leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
std::string preprocess(std::string_view raw) {
    // Invalid UTF-8 is repaired first, before any trimming or tab removal.
    const std::string text = detail::to_valid_utf8(std::string(raw));
    std::string_view input = text;
    // The byte is compared as unsigned, so lead and continuation bytes of multi-byte characters
    // (0x80 and up) are never trimmed; only bytes 0x00 to 0x20 are.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    // Tabs, LF and CR are dropped from the middle as well, so "ht\ttp:" reads as "http:".
    return detail::remove_tabs_and_newlines(input);
}

}  // namespace

// One run of the state machine over a preprocessed input. States that need to look at the same
// code point again step the pointer back, as the loop advances it after every state.
class Parser {
public:
    // A null base means there is no base URL. The base is only read, and only by the relative,
    // no-scheme and file states while run() executes.
    Parser(std::string input, const Url* base) : m_input(std::move(input)), m_base(base) {}

    std::expected<Url, std::string> run() {
        const auto size = static_cast<std::ptrdiff_t>(m_input.size());
        // The loop runs up to and including size, so the last state called sees c() == END and can
        // flush its buffer; the path state pushes its final segment this way. A state that steps
        // back at END makes the next state see END as well.
        for (m_pointer = 0; m_pointer <= size; ++m_pointer) {
            if (Step step = dispatch(); !step) {
                return std::unexpected(std::move(step.error()));
            }
        }
        // reserialize is called only after the loop, so every component it reads is already final.
        m_url.reserialize();
        return std::move(m_url);
    }

private:
    // Each enumerator has exactly one handler in dispatch; m_state names the handler for the next
    // byte.
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };
    using Step = std::expected<void, std::string>;
    // -1 can never equal a byte from c(), which casts to unsigned char and so yields 0 to 255.
    static constexpr int END = -1;

    static std::unexpected<std::string> fail(std::string_view reason) {
        return std::unexpected(std::string(reason));
    }

    // The current byte, or END past the last one.
    int c() const {
        return m_pointer < static_cast<std::ptrdiff_t>(m_input.size())
                   ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(m_pointer)])
                   : END;
    }
    // Everything after the current byte.
    std::string_view remaining() const {
        // Empty when the current byte is the last one or the pointer is at the end. States use it
        // for one-byte look-ahead such as the second '/' of "//".
        const auto next = static_cast<std::size_t>(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }
    // The current byte and everything after it.
    std::string_view rest() const {
        // Includes the current byte, which the drive-letter look-ahead in the file states needs.
        return std::string_view(m_input).substr(static_cast<std::size_t>(m_pointer));
    }
    // A backslash counts as a slash only for special schemes; m_special follows the scheme most
    // recently set.
    bool is_slash() const { return c() == '/' || (m_special && c() == '\\'); }
    // The authority, host and port all end at END, '?', '#' or a slash as defined by is_slash().
    bool ends_authority() const { return c() == END || c() == '?' || c() == '#' || is_slash(); }

    void set_scheme(std::string scheme) {
        m_url.m_scheme = std::move(scheme);
        // m_special is recomputed on every scheme change, including schemes taken from the base,
        // so later slash checks use the scheme in force.
        m_special = detail::is_special_scheme(m_url.m_scheme);
    }
    // Userinfo, host and port always travel together from the base.
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }
    void start_query() {
        // emplace leaves an empty but present query, so "x?" keeps a '?' while "x" has no query at
        // all.
        m_url.m_query.emplace();
        m_state = State::query;
    }
    void start_fragment() {
        m_url.m_fragment.emplace();
        m_state = State::fragment;
    }
    // Drops the last segment. A file path that is exactly one "C:"-style segment is kept, so ".."
    // cannot climb above the drive; an empty path is left as is.
    void shorten_path() {
        std::vector<std::string>& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) {
            path.pop_back();
        }
    }

    Step dispatch() {
        switch (m_state) {
        case State::scheme_start: return scheme_start();
        case State::scheme: return scheme();
        case State::no_scheme: return no_scheme();
        case State::special_relative_or_authority: return special_relative_or_authority();
        case State::path_or_authority: return path_or_authority();
        case State::relative: return relative();
        case State::relative_slash: return relative_slash();
        case State::special_authority_slashes: return special_authority_slashes();
        case State::special_authority_ignore_slashes: return special_authority_ignore_slashes();
        case State::authority: return authority();
        case State::host: return host();
        case State::port: return port();
        case State::file: return file();
        case State::file_slash: return file_slash();
        case State::file_host: return file_host();
        case State::path_start: return path_start();
        case State::path: return path();
        case State::opaque_path: return opaque_path();
        case State::query: return query();
        case State::fragment: return fragment();
        }
        return {};
    }

    Step scheme_start() {
        // A first byte that is not an ASCII letter (or END) means there is no scheme. The step
        // back makes no_scheme read that same byte.
        if (c() != END && is_ascii_alpha(c())) {
            m_buffer += static_cast<char>(ascii_lower(c()));
            m_state = State::scheme;
        } else {
            m_state = State::no_scheme;
            --m_pointer;
        }
        return {};
    }

    Step scheme() {
        const int ch = c();
        // Scheme bytes are stored lower-cased, so "HTTP:" gives "http".
        if (ch != END && (detail::is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' ||
                          ch == '-' || ch == '.')) {
            m_buffer += static_cast<char>(ascii_lower(ch));
        } else if (ch == ':') {
            set_scheme(std::move(m_buffer));
            // The moved-from buffer is cleared so later states start from an empty buffer.
            m_buffer.clear();
            if (m_url.m_scheme == "file") {
                m_state = State::file;
            } else if (m_special && m_base != nullptr && m_base->m_scheme == m_url.m_scheme) {
                m_state = State::special_relative_or_authority;
            } else if (m_special) {
                m_state = State::special_authority_slashes;
            } else if (remaining().starts_with('/')) {
                m_state = State::path_or_authority;
                ++m_pointer;
            } else {
                // Anything else, as in "mailto:x", gets an opaque path built from one empty
                // segment, which opaque_path appends to.
                m_url.m_opaque_path = true;
                m_url.m_path.assign(1, std::string());
                m_state = State::opaque_path;
            }
        } else {
            // No ':' came before an invalid byte or END, as in "ab/c". The buffer is dropped and
            // the pointer set to -1 so the loop's increment restarts at byte 0 in no_scheme.
            m_buffer.clear();
            m_state = State::no_scheme;
            m_pointer = -1;
        }
        return {};
    }

    Step no_scheme() {
        if (m_base == nullptr) {
            return fail(NO_BASE);
        }
        // Against a base with an opaque path, only a fragment-only input such as "#x" is allowed.
        // It keeps the base's scheme, path and query, and the '#' itself is consumed here.
        if (m_base->m_opaque_path) {
            if (c() != '#') {
                return fail(OPAQUE_BASE);
            }
            set_scheme(m_base->m_scheme);
            m_url.m_path = m_base->m_path;
            m_url.m_opaque_path = true;
            m_url.m_query = m_base->m_query;
            start_fragment();
        } else {
            // The step back lets relative or file reparse the current byte.
            m_state = m_base->m_scheme != "file" ? State::relative : State::file;
            --m_pointer;
        }
        return {};
    }

    Step special_relative_or_authority() {
        // "//" after a scheme matching the base is an authority; the second slash is skipped here.
        if (c() == '/' && remaining().starts_with('/')) {
            m_state = State::special_authority_ignore_slashes;
            ++m_pointer;
        } else {
            m_state = State::relative;
            --m_pointer;
        }
        return {};
    }

    Step path_or_authority() {
        if (c() == '/') {
            m_state = State::authority;
        } else {
            m_state = State::path;
            --m_pointer;
        }
        return {};
    }

    Step relative() {
        // The scheme always comes from the base, even when the input later supplies its own
        // authority.
        set_scheme(m_base->m_scheme);
        if (is_slash()) {
            m_state = State::relative_slash;
            return {};
        }
        // Without a leading slash, everything starts as a copy of the base; the base's fragment is
        // never copied. At END nothing more changes, so an empty input gives the base without its
        // fragment.
        copy_authority_from_base();
        m_url.m_path = m_base->m_path;
        m_url.m_query = m_base->m_query;
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != END) {
            m_url.m_query.reset();
            shorten_path();
            m_state = State::path;
            --m_pointer;
        }
        return {};
    }

    Step relative_slash() {
        // "//" (or "\\" for special schemes) starts a new authority. A single slash keeps the base
        // authority and begins an absolute path from the current byte.
        if (m_special && (c() == '/' || c() == '\\')) {
            m_state = State::special_authority_ignore_slashes;
        } else if (c() == '/') {
            m_state = State::authority;
        } else {
            copy_authority_from_base();
            m_state = State::path;
            --m_pointer;
        }
        return {};
    }

    Step special_authority_slashes() {
        // Moves on whether or not "//" is present; a missing pair is tolerated by stepping back so
        // the current byte is reread.
        m_state = State::special_authority_ignore_slashes;
        if (c() == '/' && remaining().starts_with('/')) {
            ++m_pointer;
        } else {
            --m_pointer;
        }
        return {};
    }

    Step special_authority_ignore_slashes() {
        if (c() != '/' && c() != '\\') {
            m_state = State::authority;
            --m_pointer;
        }
        return {};
    }

    Step authority() {
        if (c() == '@') {
            // A second '@' means the earlier one was part of the userinfo. "%40" is put between
            // the parts, so "a@b@h" gives username "a%40b". Its '%' is not in the userinfo set, so
            // it is kept unchanged.
            if (m_at_sign_seen) {
                m_buffer.insert(0, "%40");
            }
            m_at_sign_seen = true;
            for (const char ch : m_buffer) {
                // Only the first ':' across the whole userinfo switches to the password; the flag
                // persists across '@'s. Later colons are percent-encoded into the password.
                if (ch == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                std::string& target = m_password_token_seen ? m_url.m_password : m_url.m_username;
                detail::append_percent_encoded(target, static_cast<unsigned char>(ch),
                                               EncodeSet::userinfo);
            }
            m_buffer.clear();
        } else if (ends_authority()) {
            if (m_at_sign_seen && m_buffer.empty()) {
                return fail(EMPTY_HOST);
            }
            m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            m_state = State::host;
        } else {
            m_buffer += static_cast<char>(c());
        }
        return {};
    }

    Step set_host_from_buffer() {
        // Special schemes get the stricter host parser. On failure its error string becomes the
        // parse error and the buffer is left as is.
        std::expected<std::string, std::string> host = detail::parse_host(
            m_buffer, m_special ? detail::HostKind::special : detail::HostKind::opaque);
        if (!host) {
            return std::unexpected(std::move(host.error()));
        }
        m_url.m_host = std::move(*host);
        m_buffer.clear();
        return {};
    }

    Step host() {
        // Colons inside brackets belong to an IPv6 literal, so "[::1]:8080" splits only at the
        // last colon.
        if (c() == ':' && !m_inside_brackets) {
            // ":80" with no host fails for every scheme, special or not.
            if (m_buffer.empty()) {
                return fail(EMPTY_HOST);
            }
            m_state = State::port;
            return set_host_from_buffer();
        }
        if (ends_authority()) {
            // The step back lets path_start see the terminator. An empty host is an error only for
            // special schemes; others keep an empty host string.
            --m_pointer;
            if (m_special && m_buffer.empty()) {
                return fail(EMPTY_HOST);
            }
            m_state = State::path_start;
            return set_host_from_buffer();
        }
        if (c() == '[') {
            m_inside_brackets = true;
        } else if (c() == ']') {
            m_inside_brackets = false;
        }
        m_buffer += static_cast<char>(c());
        return {};
    }

    Step port() {
        if (c() != END && is_ascii_digit(c())) {
            m_buffer += static_cast<char>(c());
            return {};
        }
        // Any other byte, as in "h:8a", fails the parse.
        if (!ends_authority()) {
            return fail(INVALID_PORT);
        }
        if (!m_buffer.empty()) {
            std::uint32_t value = 0;
            // The value is checked after each digit. It is at most 65535 before the multiply, so
            // the uint32 never overflows: "65536" fails on its last digit, and "0080" gives 80.
            for (const char digit : m_buffer) {
                value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                if (value > std::numeric_limits<std::uint16_t>::max()) {
                    return fail(INVALID_PORT);
                }
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(m_url.m_scheme) == port) {
                m_url.m_port.reset();
            } else {
                m_url.m_port = port;
            }
            // "h:" with no digits leaves the port unset.
            m_buffer.clear();
        }
        m_state = State::path_start;
        --m_pointer;
        return {};
    }

    Step file() {
        set_scheme("file");
        // A file URL always has a host, empty unless a later state sets one.
        m_url.m_host.emplace();
        if (c() == '/' || c() == '\\') {
            m_state = State::file_slash;
        } else if (m_base != nullptr && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (c() == '?') {
                start_query();
            } else if (c() == '#') {
                start_fragment();
            } else if (c() != END) {
                m_url.m_query.reset();
                // A drive letter at the current byte starts a new drive, so the base path is
                // discarded instead of shortened.
                if (!starts_with_windows_drive_letter(rest())) {
                    shorten_path();
                } else {
                    m_url.m_path.clear();
                }
                m_state = State::path;
                --m_pointer;
            }
        } else {
            // With no file base, the path starts at the current byte under the empty host.
            m_state = State::path;
            --m_pointer;
        }
        return {};
    }

    Step file_slash() {
        if (c() == '/' || c() == '\\') {
            m_state = State::file_host;
            return {};
        }
        if (m_base != nullptr && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            if (!starts_with_windows_drive_letter(rest()) && !m_base->m_path.empty() &&
                is_normalized_windows_drive_letter(m_base->m_path[0])) {
                m_url.m_path.push_back(m_base->m_path[0]);
            }
        }
        m_state = State::path;
        --m_pointer;
        return {};
    }

    Step file_host() {
        // Collects the host up to END, '/', '\', '?' or '#'; the step back then hands that
        // terminator to the next state.
        if (c() != END && c() != '/' && c() != '\\' && c() != '?' && c() != '#') {
            m_buffer += static_cast<char>(c());
            return {};
        }
        --m_pointer;
        if (is_windows_drive_letter(m_buffer)) {
            // "file://C|/x": the would-be host is the drive; the path state keeps the buffer.
            m_state = State::path;
            return {};
        }
        m_state = State::path_start;
        if (m_buffer.empty()) {
            m_url.m_host.emplace();
            return {};
        }
        if (Step step = set_host_from_buffer(); !step) {
            return step;
        }
        // "localhost" is stored as the empty host.
        if (m_url.m_host == "localhost") {
            m_url.m_host.emplace();
        }
        return {};
    }

    Step path_start() {
        // Special paths always start in path. A leading '/' or '\' is consumed so it does not
        // produce an empty first segment.
        if (m_special) {
            m_state = State::path;
            if (c() != '/' && c() != '\\') {
                --m_pointer;
            }
        } else if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() != END) {
            m_state = State::path;
            if (c() != '/') {
                --m_pointer;
            }
        }
        return {};
    }

    Step path() {
        const bool slash = is_slash();
        if (!slash && c() != END && c() != '?' && c() != '#') {
            // Non-delimiter bytes build the current segment, percent-encoded with the path set.
            detail::append_percent_encoded(m_buffer, static_cast<unsigned char>(c()),
                                           EncodeSet::path);
            return {};
        }
        std::vector<std::string>& segments = m_url.m_path;
        // A ".." not followed by a slash, as in "/a/b/..", pushes an empty segment so the result
        // keeps its trailing slash: "/a/". With a slash, as in "/a/../c", nothing is pushed.
        if (is_double_dot_segment(m_buffer)) {
            shorten_path();
            if (!slash) {
                segments.emplace_back();
            }
        } else if (is_single_dot_segment(m_buffer)) {
            if (!slash) {
                segments.emplace_back();
            }
        } else {
            // The first file segment "C|" is normalized to "C:".
            if (m_url.m_scheme == "file" && segments.empty() &&
                is_windows_drive_letter(m_buffer)) {
                m_buffer[1] = ':';
            }
            segments.push_back(std::move(m_buffer));
        }
        // The clear after the move leaves the buffer empty for the next segment.
        m_buffer.clear();
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        }
        return {};
    }

    Step opaque_path() {
        // m_path[0] was created by scheme() before this state was entered.
        std::string& path = m_url.m_path[0];
        if (c() == '?') {
            start_query();
        } else if (c() == '#') {
            start_fragment();
        } else if (c() == ' ') {
            // A space right before the query or fragment is encoded, so that it is not taken
            // for trailing white space when the URL is parsed again without them.
            const std::string_view next = remaining();
            path += next.starts_with('?') || next.starts_with('#') ? "%20" : " ";
        } else if (c() != END) {
            // Only the c0_control set is applied, so most bytes stay literal in opaque paths.
            detail::append_percent_encoded(path, static_cast<unsigned char>(c()),
                                           EncodeSet::c0_control);
        }
        return {};
    }

    Step query() {
        if (c() == '#') {
            start_fragment();
        } else if (c() != END) {
            // Special schemes also encode '\'': for http, "?a'b" gives "a%27b", while non-special
            // schemes keep the quote.
            detail::append_percent_encoded(
                *m_url.m_query, static_cast<unsigned char>(c()),
                m_special ? EncodeSet::special_query : EncodeSet::query);
        }
        return {};
    }

    Step fragment() {
        if (c() != END) {
            // Every byte up to END belongs to the fragment; a later '#' is kept literally, since
            // it is not in the fragment set.
            detail::append_percent_encoded(*m_url.m_fragment, static_cast<unsigned char>(c()),
                                           EncodeSet::fragment);
        }
        return {};
    }

    std::string m_input;
    const Url* m_base;
    Url m_url;
    State m_state = State::scheme_start;
    std::ptrdiff_t m_pointer = 0;
    // Scratch text shared by the scheme, authority, host, port, file_host and path states; each
    // state clears it when handing off.
    std::string m_buffer;
    bool m_special = false;
    // These flags persist across the authority and host states of one run and are never reset.
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
};

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
    // Inputs longer than uint32 max are rejected before any copy is made.
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string(TOO_LONG));
    }
    return Parser(preprocess(input), base).run();
}

}  // namespace support::url
