// Domain to ASCII for URL hosts: ICU's UTS #46 processing, non-transitional, with CheckBidi and
// CheckJoiners on and UseSTD3ASCIIRules off. ICU has no switch for CheckHyphens or
// VerifyDnsLength; it always reports their faults, so those error bits are ignored here.
#include <unicode/uidna.h>

#include <memory>
#include <string>

#include "support/url_detail.hpp"

namespace support::url::detail {
namespace {

constexpr std::string_view INVALID_IDN = "invalid international domain name";

// CheckJoiners is CONTEXTJ only; CONTEXTO is an IDNA2008 rule that UTS #46 does not have.
constexpr std::uint32_t UTS46_OPTIONS = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE;

// CheckHyphens off: leading, trailing and third-and-fourth-position hyphens are allowed.
// VerifyDnsLength off: empty labels and labels or domains of any length are allowed.
constexpr std::uint32_t IGNORED_ERRORS =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct UidnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaPtr = std::unique_ptr<UIDNA, UidnaClose>;

// The UTS #46 processor is immutable once opened and safe to share between threads. It is
// opened on first use; null when ICU cannot load its data.
const UIDNA* uts46() {
    static const UidnaPtr instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UidnaPtr idna(uidna_openUTS46(UTS46_OPTIONS, &status));
        return U_SUCCESS(status) ? std::move(idna) : UidnaPtr();
    }();
    return instance.get();
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// Whether the domain needs UTS #46 processing: any non-ASCII byte, or a label with the ACE
// prefix. For the others the processing only lower-cases.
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

std::expected<std::string, std::string> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::unexpected(std::string(INVALID_IDN));
    }
    const auto length = static_cast<int32_t>(domain.size());
    // Mapping rarely grows a domain by much; a second call gets the exact size when it does.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written =
            uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) {
            return std::unexpected(std::string(INVALID_IDN));
        }
        out.resize(static_cast<std::size_t>(written));
        return out;
    }
    return std::unexpected(std::string(INVALID_IDN));
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (!needs_idna(domain)) {
        out.assign(domain);
        for (char& c : out) {
            c = static_cast<char>(ascii_lower(c));
        }
    } else {
        std::expected<std::string, std::string> ascii = uts46_to_ascii(domain);
        if (!ascii) {
            return ascii;
        }
        out = std::move(*ascii);
    }
    if (out.empty()) {
        return std::unexpected(std::string(INVALID_IDN));
    }
    return out;
}

}  // namespace support::url::detail
