// Domain to ASCII for URL hosts: UTS #46 processing, non-transitional, with CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off and CheckBidi and CheckJoiners on.
//
// libidn2 does the mapping, normalisation, validation and Punycode encoding, but on top of
// UTS #46 it applies IDNA2008 and DNS rules that URL hosts must not get: symbols such as U+2603
// are DISALLOWED in IDNA2008, "--" in the third and fourth position and leading or trailing
// hyphens are refused, labels are limited to 63 octets and domains to 255. So labels are handled
// one at a time: ASCII labels here, the others through libidn2, with two ways around its extra
// rules:
// - Hyphens are set aside as '+', which UTS #46 treats exactly like '-' (mapped to itself, a
//   starter for normalisation, bidi class ES, not joining), and put back after the mapping.
// - A label refused for an IDNA2008-only reason goes through libidn2's transitional mode, which
//   maps it as the non-transitional mode does when it has no deviation characters (ß, ς, ZWJ,
//   ZWNJ) and skips the IDNA2008 tests.
// What remains different: a single label whose A-label is longer than 63 octets is refused.
#include <idn2.h>

#include <algorithm>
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
    // The A-label round trip of libidn2 re-checks IDNA2008 rules, which URL hosts do not have;
    // A-labels in the input are checked by is_valid_a_label() instead.
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &raw,
                        flags | IDN2_NO_ALABEL_ROUNDTRIP);
    const std::unique_ptr<uint8_t, Idn2Free> output(raw);
    if (rc != IDN2_OK || output == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(output.get()));
}

std::optional<std::string> unicode_label_to_ascii(const std::string& label);

template <typename Text, typename Char>
void replace_all(Text& text, Char from, Char to) {
    for (auto& c : text) {
        if (c == from) {
            c = to;
        }
    }
}

template <typename Text, typename Char>
std::size_t count(const Text& text, Char c) {
    return static_cast<std::size_t>(std::ranges::count(text, c));
}

// Converts a label that libidn2 refused for its hyphen positions, with the hyphens set aside.
std::optional<std::string> label_with_hyphens_to_ascii(const std::string& label) {
    std::string replaced = label;
    replace_all(replaced, '-', '+');
    const std::optional<std::string> ascii = unicode_label_to_ascii(replaced);
    if (!ascii) {
        return std::nullopt;
    }
    const std::size_t hyphens = count(label, '-');
    if (!starts_with_ace_prefix(*ascii)) {
        // The label mapped to plain ASCII, such as a full-width "A-".
        std::string out = *ascii;
        if (count(out, '+') != hyphens) {
            return std::nullopt;
        }
        replace_all(out, '+', '-');
        return out;
    }
    std::optional<std::u32string> decoded = punycode_decode(std::string_view(*ascii).substr(4));
    // A '+' that the mapping made (from a full-width plus, say) cannot be told from a hyphen.
    if (!decoded || count(*decoded, U'+') != hyphens) {
        return std::nullopt;
    }
    replace_all(*decoded, U'+', U'-');
    const std::optional<std::string> encoded = punycode_encode(*decoded);
    if (!encoded) {
        return std::nullopt;
    }
    return "xn--" + *encoded;
}

// Maps, validates and encodes one label that is not plain ASCII.
std::optional<std::string> unicode_label_to_ascii(const std::string& label) {
    int rc = IDN2_OK;
    if (std::optional<std::string> ascii = idn2_lookup(label, IDN2_NONTRANSITIONAL, rc)) {
        return ascii;
    }
    if ((rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) && count(label, '+') == 0) {
        return label_with_hyphens_to_ascii(label);
    }
    if (!is_idna2008_only_failure(rc) || has_deviation_character(label)) {
        return std::nullopt;
    }
    return idn2_lookup(label, IDN2_TRANSITIONAL, rc);
}

// An A-label must decode to a non-ASCII label that is already in its mapped form, so encoding
// the decoded text again gives back the same A-label.
bool is_valid_a_label(const std::string& lower) {
    const std::optional<std::u32string> decoded =
        punycode_decode(std::string_view(lower).substr(4));
    if (!decoded || decoded->empty() ||
        std::ranges::all_of(*decoded, [](char32_t c) { return c < 0x80; })) {
        return false;
    }
    const std::optional<std::string> again = unicode_label_to_ascii(utf32_to_utf8(*decoded));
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
                // A label that maps to an A-label ("ｘｎ--...") gets the same check as one
                // written in ASCII; for the others the check confirms the encoding is stable.
                const std::optional<std::string> ascii = unicode_label_to_ascii(std::string(label));
                if (!ascii || (starts_with_ace_prefix(*ascii) && !is_valid_a_label(*ascii))) {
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
