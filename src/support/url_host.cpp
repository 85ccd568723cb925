// Host parsing: domains, IPv4 in all its numeric forms, IPv6, and opaque hosts.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

constexpr std::string_view INVALID_IPV4 = "invalid IPv4 address";
constexpr std::string_view INVALID_IPV6 = "invalid IPv6 address";
constexpr std::string_view INVALID_DOMAIN_CHARACTER = "invalid domain character";

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    // Opaque hosts are refused if they contain any of these characters. '%' is not listed, so
    // percent escapes pass.
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    // Domains also refuse C0 controls, '%' and DEL; this check runs on the host after it has been
    // mapped to ASCII.
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Always returns at least one part and keeps empty parts: "a..b" gives a, an empty part and b, and
// "a." gives a followed by an empty last part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// One dotted part of an IPv4 address: decimal, octal with a leading "0", or hexadecimal with
// "0x". Values are clamped just above 2^32 so that no input can overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // "0x" alone leaves no digits and yields 0, and a lone "0" stays decimal because octal needs
    // at least two characters. "010" is 8, "0x1F" is 31, and "09" fails because 9 is not an octal
    // digit.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    // Because value is at most 2^40 and radix at most 16, value * radix + digit stays far below
    // 2^64. A clamped value still fails every later range check.
    constexpr std::uint64_t clamp = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = ascii_lower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= radix) {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, clamp);
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) looks numeric, in which case the host must
// be an IPv4 address or nothing.
bool ends_in_number(std::string_view domain) {
    if (domain.empty()) {
        return false;
    }
    if (domain.ends_with('.')) {
        domain.remove_suffix(1);
    }
    const std::size_t dot = domain.rfind('.');
    const std::string_view last =
        dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    // A last label made only of decimal digits counts however long it is, so "a.99999999999" is
    // sent to parse_ipv4 and fails there. The parse below adds octal and hex forms, including a
    // bare "0x".
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::unexpected(std::string(INVALID_IPV4));
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) {
            return std::unexpected(std::string(INVALID_IPV4));
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::unexpected(std::string(INVALID_IPV4));
        }
    }
    const std::uint64_t last = numbers.back();
    // The last part fills the 5 - n bytes left over. With three parts it must be below 2^16, and a
    // lone part may use all 32 bits.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::unexpected(std::string(INVALID_IPV4));
    }
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Earlier parts go in from the top byte down: "127.1" gives (127 << 24) + 1, which
        // serialises as 127.0.0.1.
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"): four decimal parts without leading
// zeros, filling two pieces starting at `piece`.
bool parse_ipv6_ipv4_tail(std::string_view text, Ipv6& address, std::size_t& piece) {
    if (piece > 6) {
        return false;
    }
    std::size_t i = 0;
    int numbers_seen = 0;
    while (i < text.size()) {
        if (numbers_seen > 0) {
            // After the first number, each number must follow a dot and a fifth is refused, so a
            // trailing dot fails as well.
            if (text[i] != '.' || numbers_seen >= 4) {
                return false;
            }
            ++i;
        }
        if (i >= text.size() || !is_ascii_digit(text[i])) {
            return false;
        }
        int value = -1;
        while (i < text.size() && is_ascii_digit(text[i])) {
            const int digit = text[i] - '0';
            // A digit after a leading 0 is refused, so "0" is accepted but "01" is not.
            if (value == 0) {
                return false;
            }
            value = value < 0 ? digit : value * 10 + digit;
            if (value > 255) {
                return false;
            }
            ++i;
        }
        // Two numbers share one 16-bit piece, building on the zero the address was created with:
        // 1.2 becomes 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
            ++piece;
        }
    }
    return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    const auto at_end = [&] { return i >= text.size(); };
    // A leading colon must be part of "::". compress records the index of the first piece written
    // after the zero run.
    if (at(i) == ':') {
        if (at(i + 1) != ':') {
            return std::nullopt;
        }
        i += 2;
        compress = ++piece;
    }
    while (!at_end()) {
        if (piece == 8) {
            return std::nullopt;
        }
        // A colon at the start of a piece means the previous piece ended in "::", and only one
        // such run is allowed.
        if (text[i] == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits per piece; a fifth digit is left for the check below,
        // which refuses it as neither ':' nor '.'.
        while (length < 4 && !at_end() && is_ascii_hex_digit(text[i])) {
            const auto c = static_cast<unsigned char>(text[i]);
            value = value * 16 + (is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10);
            ++i;
            ++length;
        }
        if (!at_end() && text[i] == '.') {
            // The digits just read begin an IPv4 tail, so the tail is re-parsed as decimal from
            // their first character.
            if (length == 0 || !parse_ipv6_ipv4_tail(text.substr(i - length), address, piece)) {
                return std::nullopt;
            }
            i = text.size();
            break;
        }
        if (!at_end() && text[i] == ':') {
            ++i;
            if (at_end()) {
                return std::nullopt;
            }
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Pieces written after the "::" move to the end: for "1::2", the value 2 moves from index
        // 2 to index 7, leaving zeros in between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // best starts at 1 so that a single zero piece is never compressed, and the strict > keeps the
    // first of several equal runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) {
            ++run;
        }
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // At index 0 no piece has written a separator yet, so both colons go here.
            // [1,0,0,0,2,0,0,3] becomes [1::2:0:0:3], and a run reaching the end leaves "[1::]".
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        const std::uint16_t value = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                out += HEX[digit];
                started = true;
            }
        }
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// Unlike domains, opaque hosts skip percent-decoding and mapping. After the forbidden-character
// check, the input is percent-encoded with the c0_control set.
std::expected<std::string, std::string> parse_opaque_host(std::string_view input) {
    if (std::ranges::any_of(input, [](char c) {
            return is_forbidden_host_code_point(static_cast<unsigned char>(c));
        })) {
        return std::unexpected(std::string(INVALID_DOMAIN_CHARACTER));
    }
    std::string out;
    append_percent_encoded(out, input, EncodeSet::c0_control);
    return out;
}

}  // namespace

std::expected<std::string, std::string> parse_host(std::string_view input, HostKind kind) {
    // A bracketed host is read as IPv6 for either kind and comes back bracketed and in canonical
    // form.
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return std::unexpected(std::string(INVALID_IPV6));
        }
        const std::optional<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(std::string(INVALID_IPV6));
        }
        return serialize_ipv6(*address);
    }
    if (kind == HostKind::opaque) {
        return parse_opaque_host(input);
    }
    // Domains are percent-decoded and passed through to_valid_utf8 before mapping.
    const std::string domain = to_valid_utf8(percent_decode(input));
    // A NUL is a forbidden domain code point; it is refused before the mapping sees it.
    if (domain.find('\0') != std::string::npos) {
        return std::unexpected(std::string(INVALID_DOMAIN_CHARACTER));
    }
    std::expected<std::string, std::string> ascii = domain_to_ascii(domain);
    if (!ascii) {
        return ascii;
    }
    if (std::ranges::any_of(*ascii, [](char c) {
            return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
        })) {
        return std::unexpected(std::string(INVALID_DOMAIN_CHARACTER));
    }
    if (ends_in_number(*ascii)) {
        const std::expected<std::uint32_t, std::string> address = parse_ipv4(*ascii);
        if (!address) {
            return std::unexpected(address.error());
        }
        return serialize_ipv4(*address);
    }
    return ascii;
}

}  // namespace support::url::detail
