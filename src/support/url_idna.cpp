// Domain to ASCII for URL hosts: UTS #46 processing with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, non-transitional, through libidn2.
#include <idn2.h>

#include <memory>

#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

constexpr std::string_view INVALID_IDN = "invalid international domain name";

struct Idn2Free {
    void operator()(void* p) const { idn2_free(p); }
};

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

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    if (!needs_idna(domain)) {
        // For ASCII labels without the ACE prefix the mapping only lower-cases.
        std::string out(domain);
        for (char& c : out) {
            c = static_cast<char>(ascii_lower(c));
        }
        if (out.empty()) {
            return std::unexpected(std::string(INVALID_IDN));
        }
        return out;
    }
    const std::string input(domain);
    uint8_t* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &raw,
                                  IDN2_NONTRANSITIONAL);
    const std::unique_ptr<uint8_t, Idn2Free> output(raw);
    if (rc != IDN2_OK || output == nullptr) {
        return std::unexpected(std::string(INVALID_IDN));
    }
    std::string out(reinterpret_cast<const char*>(output.get()));
    if (out.empty()) {
        return std::unexpected(std::string(INVALID_IDN));
    }
    return out;
}

}  // namespace support::url::detail
