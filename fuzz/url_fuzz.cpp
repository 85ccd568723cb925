// Fuzz target for the URL parser: whatever parses must serialise to an href that parses back to
// itself, alone and against a base, and the form-urlencoded query of the result must survive a
// serialise-and-parse round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace {

using support::url::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  %s\n", what, static_cast<int>(input.size()),
                 input.data(), detail.c_str());
    std::abort();
}

void check_stable(const Url& url, std::string_view input) {
    const std::expected<Url, std::string> again = Url::parse(url.href());
    if (!again) {
        fail("href does not parse again", input, url.href() + " -> " + again.error());
    }
    if (again->href() != url.href()) {
        fail("href is not stable", input, url.href() + " -> " + again->href());
    }
    const auto pairs = url.query_pairs();
    if (support::url::parse_form_urlencoded(support::url::serialize_form_urlencoded(pairs)) !=
        pairs) {
        fail("query pairs do not round-trip", input, url.href());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const Url base = Url::parse("http://user@example.org:8080/a/b/c?q#f").value();
    static const Url file_base = Url::parse("file:///C:/dir/file").value();
    if (const std::expected<Url, std::string> url = Url::parse(input)) {
        check_stable(*url, input);
        // Resolving against the URL itself exercises bases of every scheme.
        if (const std::expected<Url, std::string> relative = Url::parse("../x?y#z", &*url)) {
            check_stable(*relative, input);
        }
    }
    for (const Url* b : {&base, &file_base}) {
        if (const std::expected<Url, std::string> url = Url::parse(input, b)) {
            check_stable(*url, input);
        }
    }
    return 0;
}
