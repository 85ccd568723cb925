// Domain to ASCII for URL hosts: UTS #46 processing, non-transitional, with CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off and CheckBidi and CheckJoiners on.
//
// libidn2 does the mapping, normalisation and the Punycode encoding, but on top of UTS #46 it
// applies the IDNA2008 label rules (symbols such as U+2603 are DISALLOWED there, "--" in the
// third and fourth position and leading or trailing hyphens are refused, labels are limited to
// 63 octets and domains to 255). URL hosts must not get those rules, so labels are handled one
// at a time: ASCII labels here, the others through libidn2, and a label that libidn2 refuses for
// an IDNA2008-only reason goes through its transitional mode, which maps the label the same way
// when it has no deviation characters (ß, ς, ZWJ, ZWNJ) and skips the IDNA2008 tests.
#include <idn2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

constexpr std::string_view INVALID_IDN = "invalid international domain name";

struct Idn2Free {
    void operator()(void* p) const { idn2_free(p); }
};

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(ascii_lower(c));
    }
    return out;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

bool needs_idna(std::string_view domain) {
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && static_cast<unsigned char>(domain[i]) >= 0x80) {
            return true;
        }
        if (i == domain.size() || domain[i] == '.') {
            if (starts_with_ace_prefix(domain.substr(label_start, i - label_start))) {
                return true;
            }
            label_start = i + 1;
        }
    }
    return false;
}

void append_utf8(std::string& out, char32_t cp) {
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
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Punycode decoding (RFC 3492) of the part of an A-label after "xn--", as UTF-8.
std::optional<std::string> punycode_decode(std::string_view input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    constexpr std::uint32_t max = 0xffffffff;
    const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::u32string output;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            output += static_cast<char32_t>(static_cast<unsigned char>(input[j]));
        }
        in = delimiter + 1;
    }
    std::uint32_t n = 0x80;
    std::uint32_t i = 0;
    std::uint32_t bias = 72;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= input.size()) {
                return std::nullopt;
            }
            const auto c = static_cast<unsigned char>(input[in++]);
            std::uint32_t digit = base;
            if (c >= 'a' && c <= 'z') {
                digit = c - 'a';
            } else if (c >= 'A' && c <= 'Z') {
                digit = c - 'A';
            } else if (c >= '0' && c <= '9') {
                digit = c - '0' + 26;
            }
            if (digit >= base || digit > (max - i) / w) {
                return std::nullopt;
            }
            i += digit * w;
            const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (digit < t) {
                break;
            }
            if (w > max / (base - t)) {
                return std::nullopt;
            }
            w *= base - t;
        }
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > max - n) {
            return std::nullopt;
        }
        n += i / points;
        i %= points;
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) {
            return std::nullopt;
        }
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    std::string utf8;
    for (const char32_t cp : output) {
        append_utf8(utf8, cp);
    }
    return utf8;
}

bool has_deviation_character(std::string_view label) {
    constexpr std::string_view deviations[] = {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C",
                                               "\xE2\x80\x8D"};
    for (const std::string_view deviation : deviations) {
        if (label.find(deviation) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Failures that come from IDNA2008 or DNS rules, which UTS #46 with the URL flags does not have.
bool is_idna2008_only_failure(int rc) {
    switch (rc) {
    case IDN2_DISALLOWED:
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE:
    case IDN2_UNASSIGNED:
        return true;
    default:
        return false;
    }
}

std::optional<std::string> idn2_lookup(const std::string& label, int flags, int& rc) {
    uint8_t* raw = nullptr;
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw, flags);
    const std::unique_ptr<uint8_t, Idn2Free> output(raw);
    if (rc != IDN2_OK || output == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(output.get()));
}

// Maps, validates and encodes one label that is not plain ASCII.
std::optional<std::string> unicode_label_to_ascii(const std::string& label) {
    int rc = IDN2_OK;
    if (std::optional<std::string> ascii = idn2_lookup(label, IDN2_NONTRANSITIONAL, rc)) {
        return ascii;
    }
    if (!is_idna2008_only_failure(rc) || has_deviation_character(label)) {
        return std::nullopt;
    }
    return idn2_lookup(label, IDN2_TRANSITIONAL, rc);
}

// An A-label must decode to a non-ASCII label that is already in its mapped form, so encoding
// the decoded text again gives back the same A-label.
bool is_valid_a_label(const std::string& lower) {
    const std::optional<std::string> decoded = punycode_decode(std::string_view(lower).substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) {
        return false;
    }
    const std::optional<std::string> again = unicode_label_to_ascii(*decoded);
    return again && *again == lower;
}

// UTS #46 maps these full stops to '.', so they separate labels too.
std::string unify_label_separators(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
            rest.starts_with("\xEF\xBD\xA1")) {
            out += '.';
            i += 2;
        } else {
            out += domain[i];
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (!needs_idna(domain)) {
        // For ASCII labels without the ACE prefix the mapping only lower-cases.
        out = ascii_lowercase(domain);
    } else {
        const std::string unified = unify_label_separators(domain);
        std::string_view rest = unified;
        while (true) {
            const std::size_t dot = rest.find('.');
            const std::string_view label = rest.substr(0, dot);
            if (is_ascii(label)) {
                std::string lower = ascii_lowercase(label);
                if (starts_with_ace_prefix(lower) && !is_valid_a_label(lower)) {
                    return std::unexpected(std::string(INVALID_IDN));
                }
                out += lower;
            } else {
                const std::optional<std::string> ascii = unicode_label_to_ascii(std::string(label));
                if (!ascii) {
                    return std::unexpected(std::string(INVALID_IDN));
                }
                out += *ascii;
            }
            if (dot == std::string_view::npos) {
                break;
            }
            out += '.';
            rest.remove_prefix(dot + 1);
        }
    }
    if (out.empty()) {
        return std::unexpected(std::string(INVALID_IDN));
    }
    return out;
}

}  // namespace support::url::detail
