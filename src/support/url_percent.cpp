// Percent-encoding, UTF-8 repair and the application/x-www-form-urlencoded format.
#include <array>

#include "support/url.hpp"
#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

// Each set's bit index is its enumerator value.
constexpr std::uint16_t bit(EncodeSet set) { return std::uint16_t{1} << static_cast<int>(set); }

// For each byte, the sets that contain it, one bit per set.
constexpr std::array<std::uint16_t, 256> ENCODE_SETS = [] {
    // Built at compile time; each byte's entry holds the bits of every set containing it.
    std::array<std::uint16_t, 256> table{};
    const auto add = [&](std::string_view bytes, std::initializer_list<EncodeSet> sets) {
        for (const char c : bytes) {
            for (const EncodeSet set : sets) {
                table[static_cast<unsigned char>(c)] |= bit(set);
            }
        }
    };
    // 0xff sets the low eight bits, so each set whose enumerator is below 8 contains every control
    // byte, DEL and every byte of 0x80 and above.
    constexpr std::uint16_t all = 0xff;
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7e) {
            table[c] = all;
        }
    }
    using enum EncodeSet;
    // Each later add is a superset step: form contains everything the component set does, plus
    // "!()~".
    add(" \"<>", {fragment, query, special_query, path, userinfo, component, form});
    add("`", {fragment, path, userinfo, component, form});
    add("#", {query, special_query, path, userinfo, component, form});
    add("'", {special_query, form});
    add("?^{}", {path, userinfo, component, form});
    add("/:;=@[\\]|", {userinfo, component, form});
    add("$%&+,", {component, form});
    add("!()~", {form});
    return table;
}();

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

int hex_value(unsigned char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    // The caller has already checked for a hex digit: 'F' lowers to 'f', giving 15.
    return ascii_lower(c) - 'a' + 10;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it starts with an invalid
// one. `bad` then receives how many bytes form the maximal invalid subpart (at least 1).
std::size_t valid_sequence_length(std::string_view text, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // text must be non-empty.
    const unsigned char lead = byte(0);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // The narrowed second-byte ranges reject overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4). Only the second byte is narrowed; later
        // bytes use 80 to BF.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            // The bad run is the lead plus its i-1 valid continuations: E2 82 41 fails at i=2, so
            // E2 82 becomes one replacement and 41 is kept.
            bad = i;
            return 0;
        }
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return (ENCODE_SETS[byte] & bit(set)) != 0; }

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (in_encode_set(byte, set)) {
        out += '%';
        out += HEX_UPPER[byte >> 4];
        out += HEX_UPPER[byte & 0xf];
    } else {
        out += static_cast<char>(byte);
    }
}

void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (const char c : text) {
        append_percent_encoded(out, static_cast<unsigned char>(c), set);
    }
}

std::string percent_decode(std::string_view text) {
    // Text with no '%' is returned as a plain copy.
    if (text.find('%') == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Needs two hex digits after the '%'; otherwise, as with "%zz" or a trailing "%4", the '%'
        // is kept literally.
        if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string to_valid_utf8(std::string text) {
    std::size_t valid = 0;
    std::size_t bad = 0;
    // The first pass only checks for invalid sequences, so fully valid input is returned without
    // building a copy.
    while (valid < text.size()) {
        if (static_cast<unsigned char>(text[valid]) < 0x80) {
            ++valid;
            continue;
        }
        const std::size_t length = valid_sequence_length(text.substr(valid), bad);
        if (length == 0) {
            break;
        }
        valid += length;
    }
    if (valid == text.size()) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = valid_sequence_length(std::string_view(text).substr(i), bad);
        if (length == 0) {
            // Each maximal invalid run, or each stray byte, is replaced by one U+FFFD.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string remove_tabs_and_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

}  // namespace support::url::detail

namespace support::url {

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    const auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        for (char& c : plus_as_space) {
            // '+' is turned into a space before percent-decoding, so "%2B" still decodes to a
            // literal '+': "a+b=%2B" gives ("a b", "+").
            if (c == '+') {
                c = ' ';
            }
        }
        // Decoded bytes can form invalid UTF-8, so they are repaired after decoding.
        return detail::to_valid_utf8(detail::percent_decode(plus_as_space));
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        const std::size_t amp = input.find('&');
        const std::string_view sequence = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        // Empty pieces, such as those from "&&" or a trailing '&', yield no pair.
        if (sequence.empty()) {
            continue;
        }
        const std::size_t eq = sequence.find('=');
        const std::string_view name = sequence.substr(0, eq);
        // A piece without '=' gets an empty value.
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto encode = [](std::string& out, std::string_view text) {
        // Input is repaired to valid UTF-8 before encoding; spaces become '+', and everything in
        // the form set is percent-encoded.
        for (const char c : detail::to_valid_utf8(std::string(text))) {
            if (c == ' ') {
                out += '+';
            } else {
                detail::append_percent_encoded(out, static_cast<unsigned char>(c),
                                               detail::EncodeSet::form);
            }
        }
    };
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) {
            out += '&';
        }
        first = false;
        encode(out, name);
        // '=' is always written, so an empty value gives "name=".
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace support::url
