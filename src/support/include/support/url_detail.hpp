// Internal pieces of the URL parser shared by its source files: percent-encode sets, percent
// coding, UTF-8 repair and host parsing. Not part of the public interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace support::url::detail {

// ftp, file, http, https, ws and wss.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

// The percent-encode sets, each a superset of the one before it except where noted.
enum class EncodeSet : std::uint8_t {
    c0_control,     // C0 controls and everything above '~'
    fragment,       // c0_control + space " < > `
    query,          // c0_control + space " # < >
    special_query,  // query + '
    path,           // query + ? ^ ` { }
    userinfo,       // path + / : ; = @ [ \ ] |
    component,      // userinfo + $ % & + ,
    form,           // component + ! ' ( ) ~
};

[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, as "%XX" when the set contains it. Non-ASCII bytes are always in the
// set, so encoding the bytes of UTF-8 text one at a time encodes its code points.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set);

// Replaces "%XX" with the byte it names; a '%' not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Returns `text` with every maximal invalid UTF-8 subsequence replaced by U+FFFD (valid text is
// returned as it is, without a copy).
[[nodiscard]] std::string to_valid_utf8(std::string text);

[[nodiscard]] inline bool is_ascii_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Special schemes have domains and IP addresses as hosts; the others have opaque hosts (or IPv6).
enum class HostKind : std::uint8_t { special, opaque };

// Parses a host and returns its serialisation: a lower-cased ASCII domain, a dotted IPv4
// address, a bracketed compressed IPv6 address, or a percent-encoded opaque host. The input is
// the raw text between the authority's delimiters.
[[nodiscard]] std::expected<std::string, std::string> parse_host(std::string_view input,
                                                                 HostKind kind);

// Removes every ASCII tab, LF and CR, as the parser and the query and fragment setters do.
[[nodiscard]] std::string remove_tabs_and_newlines(std::string_view text);

// The UTS #46 ToASCII step of host parsing, with the lenient flags URLs use.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace support::url::detail
