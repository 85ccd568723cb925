// Version parsing must never crash; a parsed version prints back to exactly its text (the parser
// is strict, so there is one spelling per version) and parses again to an equal version. With two
// versions (separated by a line feed) the orders must be consistent.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/semver.hpp"
#include "fuzz_check.hpp"

using support::semver::Version;

namespace {

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = Version::parse(text);
  if (version) {
    check(version->to_string() == text);
    const auto again = Version::parse(version->to_string());
    check(again.has_value() && *again == *version);
    check((*version <=> *again) == std::strong_ordering::equal);
  } else {
    check(!version.error().empty());
  }

  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) {
    return 0;
  }
  const auto a = Version::parse(text.substr(0, newline));
  const auto b = Version::parse(text.substr(newline + 1));
  if (!a || !b) {
    return 0;
  }
  const auto total = *a <=> *b;
  const auto precedence = support::semver::compare_precedence(*a, *b);
  check(reversed(total) == (*b <=> *a));
  check(reversed(precedence) == support::semver::compare_precedence(*b, *a));
  check((total == 0) == (*a == *b));
  // The total order refines precedence: it only breaks precedence ties.
  check(precedence == 0 || total == precedence);
  check(precedence != 0 || a->build != b->build || total == 0);
  return 0;
}
