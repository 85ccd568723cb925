// Domain to ASCII for URL hosts: UTS #46 processing, non-transitional, with CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off and CheckBidi and CheckJoiners on.
//
// libidn2 does the mapping, normalisation, validation and Punycode encoding, but on top of
// UTS #46 it applies IDNA2008 and DNS rules that URL hosts must not get: symbols such as U+2603
// are DISALLOWED in IDNA2008, "--" in the third and fourth position and leading or trailing
// hyphens are refused, labels are limited to 63 octets and domains to 255. So labels are handled
// one at a time: ASCII labels here, the others through libidn2, with two ways around its extra
// rules:
// - Hyphens are set aside as a character that UTS #46 maps to itself and never composes, and
//   put back after the mapping; in right-to-left labels only '+', which shares the bidi class.
// - A label refused for an IDNA2008-only reason goes through libidn2's transitional mode, which
//   maps it as the non-transitional mode does when it has no deviation characters (ß, ς, ZWJ,
//   ZWNJ) and skips the IDNA2008 tests.
// What remains different, all refused although UTS #46 allows them: a label whose A-label is
// longer than 63 octets; a label with an IDNA2008-only fault together with a deviation
// character or a right-to-left script (libidn2 checks the bidi rule only in the mode that
// applies IDNA2008); a right-to-left label that has both a '+' and hyphens libidn2 refuses.
// And one accepted that UTS #46 refuses: libidn2 applies the bidi rule to each label on its own,
// so a label such as "1" beside a right-to-left label passes.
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

std::optional<std::string> map_label(const std::string& label, int& rc);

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

// Scripts written right to left: Hebrew to NKo and the Arabic extensions, the presentation
// forms, and the right-to-left ranges of the supplementary planes. A label with one of these
// needs the bidi rule, which only libidn2's own checks apply.
bool has_right_to_left_character(std::string_view label) {
    for (const char32_t c : utf8_to_utf32(label)) {
        if ((c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
            (c >= 0xfe70 && c <= 0xfefe) || (c >= 0x10800 && c <= 0x10fff) ||
            (c >= 0x1e800 && c <= 0x1efff)) {
            return true;
        }
    }
    return false;
}

// A stand-in for '-' that UTS #46 treats the same way: mapped to itself, a starter that never
// composes, not joining. Only '+' also shares the bidi class ES, which matters when the label
// is checked against the bidi rule; the others serve labels that already contain a '+'.
std::string_view hyphen_stand_ins(std::string_view label) {
    return has_right_to_left_character(label) ? std::string_view("+")
                                              : std::string_view("+=_~!$&*,;");
}

// Converts a label with the hyphens set aside as `stand_in`.
std::optional<std::string> label_with_stand_in_to_ascii(const std::string& label,
                                                        char stand_in) {
    std::string replaced = label;
    replace_all(replaced, '-', stand_in);
    int rc = IDN2_OK;
    const std::optional<std::string> ascii = map_label(replaced, rc);
    if (!ascii) {
        return std::nullopt;
    }
    // A stand-in that the mapping made cannot be told from a hyphen, so the counts must agree.
    const std::size_t hyphens = count(label, '-');
    if (!starts_with_ace_prefix(*ascii)) {
        // The label mapped to plain ASCII, such as a full-width "A-".
        std::string out = *ascii;
        if (count(out, stand_in) != hyphens) {
            return std::nullopt;
        }
        replace_all(out, stand_in, '-');
        return out;
    }
    std::optional<std::u32string> decoded = punycode_decode(std::string_view(*ascii).substr(4));
    const auto wide_stand_in = static_cast<char32_t>(stand_in);
    if (!decoded || count(*decoded, wide_stand_in) != hyphens) {
        return std::nullopt;
    }
    replace_all(*decoded, wide_stand_in, U'-');
    const std::optional<std::string> encoded = punycode_encode(*decoded);
    if (!encoded) {
        return std::nullopt;
    }
    return "xn--" + *encoded;
}

// Converts a label that libidn2 refused for its hyphen positions, with the hyphens set aside.
// A stand-in that is already in the label, or that the mapping makes from another form of it
// (a small or full-width plus, say), is no good; the next one is tried then.
std::optional<std::string> label_with_hyphens_to_ascii(const std::string& label) {
    for (const char stand_in : hyphen_stand_ins(label)) {
        if (label.find(stand_in) != std::string::npos) {
            continue;
        }
        if (std::optional<std::string> ascii = label_with_stand_in_to_ascii(label, stand_in)) {
            return ascii;
        }
    }
    return std::nullopt;
}

// Maps, validates and encodes one label through libidn2, going round its IDNA2008 label tests;
// `rc` receives the result of the non-transitional attempt.
std::optional<std::string> map_label(const std::string& label, int& rc) {
    if (std::optional<std::string> ascii = idn2_lookup(label, IDN2_NONTRANSITIONAL, rc)) {
        return ascii;
    }
    // The transitional mode skips the bidi rule as well, so right-to-left labels stay refused.
    if (!is_idna2008_only_failure(rc) || has_deviation_character(label) ||
        has_right_to_left_character(label)) {
        return std::nullopt;
    }
    int transitional_rc = IDN2_OK;
    return idn2_lookup(label, IDN2_TRANSITIONAL, transitional_rc);
}

// Maps, validates and encodes one label that is not plain ASCII.
std::optional<std::string> unicode_label_to_ascii(const std::string& label) {
    int rc = IDN2_OK;
    if (std::optional<std::string> ascii = map_label(label, rc)) {
        return ascii;
    }
    if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) {
        return label_with_hyphens_to_ascii(label);
    }
    return std::nullopt;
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

// UTS #46 maps three full stops to '.', so they separate labels too, and two hyphen-minus forms
// to '-', which must be visible as hyphens when they are set aside. All five are three bytes.
std::string fold_dots_and_hyphens(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const std::string_view rest = domain.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
            rest.starts_with("\xEF\xBD\xA1")) {
            out += '.';
            i += 2;
        } else if (rest.starts_with("\xEF\xB9\xA3") || rest.starts_with("\xEF\xBC\x8D")) {
            out += '-';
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
        const std::string unified = fold_dots_and_hyphens(domain);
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
