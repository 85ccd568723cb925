// Punycode (RFC 3492) and the UTF-8 / UTF-32 conversions the IDNA code needs around it.
#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

// These are the fixed bootstring parameters that RFC 3492 sets for Punycode.
constexpr std::uint32_t BASE = 36;
constexpr std::uint32_t TMIN = 1;
constexpr std::uint32_t TMAX = 26;
constexpr std::uint32_t SKEW = 38;
constexpr std::uint32_t DAMP = 700;
constexpr std::uint32_t INITIAL_BIAS = 72;
constexpr std::uint32_t INITIAL_N = 0x80;
constexpr std::uint32_t MAX = 0xffffffff;

// The bias adaptation step. The first delta is divided by DAMP and later ones by 2, then scaled by
// the number of code points so far.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / DAMP : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
        delta /= BASE - TMIN;
        k += BASE;
    }
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    // Clamps k - bias into [TMIN, TMAX].
    return k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
}

std::uint32_t digit_value(unsigned char c) {
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 26;
    }
    // BASE marks a byte that is not a Punycode digit; the decoder rejects it.
    return BASE;
}

char digit_char(std::uint32_t digit) {
    // Digits 0 to 25 map to 'a' to 'z' and 26 to 35 map to '0' to '9'.
    return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string output;
    // Everything before the last '-' is taken as basic code points and must be ASCII.
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            const auto c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80) {
                return std::nullopt;
            }
            output += static_cast<char32_t>(c);
        }
        in = delimiter + 1;
    }
    std::uint32_t n = INITIAL_N;
    std::uint32_t i = 0;
    std::uint32_t bias = INITIAL_BIAS;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = BASE;; k += BASE) {
            if (in >= input.size()) {
                return std::nullopt;
            }
            const std::uint32_t digit = digit_value(static_cast<unsigned char>(input[in++]));
            // Rejects bad digits, and rejects i + digit * w beyond 32 bits.
            if (digit >= BASE || digit > (MAX - i) / w) {
                return std::nullopt;
            }
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) {
                break;
            }
            // Stops before w * (BASE - t) could overflow.
            if (w > MAX / (BASE - t)) {
                return std::nullopt;
            }
            w *= BASE - t;
        }
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > MAX - n) {
            return std::nullopt;
        }
        n += i / points;
        i %= points;
        // Decoded values above U+10FFFF and surrogates are rejected.
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) {
            return std::nullopt;
        }
        // Inserts at position i; the increment makes the next delta count from just after the
        // inserted code point.
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string output;
    for (const char32_t c : input) {
        // Basic code points are copied first, in order; the '-' follows only if there is at least
        // one.
        if (c < 0x80) {
            output += static_cast<char>(c);
        }
    }
    const auto basic = static_cast<std::uint32_t>(output.size());
    std::uint32_t handled = basic;
    if (basic > 0) {
        output += '-';
    }
    std::uint32_t n = INITIAL_N;
    std::uint32_t delta = 0;
    std::uint32_t bias = INITIAL_BIAS;
    while (handled < input.size()) {
        // Finds the smallest code point not yet handled, at or above n.
        std::uint32_t m = MAX;
        for (const char32_t c : input) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        // Checks that the jump to m, weighted by the number of handled points plus one, fits in 32
        // bits.
        if (m - n > (MAX - delta) / (handled + 1)) {
            return std::nullopt;
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            // Each smaller code point adds one to delta; a wrap to 0 is overflow.
            if (c < n && ++delta == 0) {
                return std::nullopt;
            }
            if (c == n) {
                // Writes delta as a variable-length base-36 integer, ending with a digit below the
                // threshold.
                std::uint32_t q = delta;
                for (std::uint32_t k = BASE;; k += BASE) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) {
                        break;
                    }
                    output += digit_char(t + (q - t) % (BASE - t));
                    q = (q - t) / (BASE - t);
                }
                output += digit_char(q);
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

std::u32string utf8_to_utf32(std::string_view valid_utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < valid_utf8.size();) {
        const auto lead = static_cast<unsigned char>(valid_utf8[i]);
        // Input must already be valid UTF-8; the length comes from the lead byte alone.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // The mask keeps the lead's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4.
        char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t j = 1; j < length && i + j < valid_utf8.size(); ++j) {
            cp = (cp << 6) | (static_cast<unsigned char>(valid_utf8[i + j]) & 0x3f);
        }
        out += cp;
        i += length;
    }
    return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            // Values of 0x10000 and above always take four bytes.
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

}  // namespace support::url::detail
