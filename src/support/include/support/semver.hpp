#pragma once
// Semantic Versioning 2.0.0: parsing, printing, precedence and a total order.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace support::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
  std::vector<std::string> build;  // dot-separated build metadata identifiers

  // Strict: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", no "v" prefix, no white space, no leading zeros
  // in numeric parts or numeric pre-release identifiers, no empty identifiers, numbers that fit
  // 64 bits. The error text says what is wrong and where.
  [[nodiscard]] static std::expected<Version, std::string> parse(std::string_view text);

  [[nodiscard]] std::string to_string() const;

  // The total order: precedence first, then build metadata as the last tie-break, so that
  // equality means identical versions.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
};

// SemVer precedence (section 11): build metadata is ignored, a pre-release sorts before the
// release, numeric identifiers compare numerically and before alphanumeric ones, a longer set of
// identifiers wins when all before are equal.
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace support::semver
