/*
 * Checks Version::parse against the published semver regular expression on one list of texts, then
 * its error messages, its 64-bit limit on the three core numbers, and its ordering. Every accepted
 * text must print back unchanged through to_string, so parsing keeps the exact form, build
 * metadata included. Ordering is tested two ways: operator<=> must give a total order that also
 * separates versions differing only in build metadata, while compare_precedence must treat those
 * as equal.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

// GCC 12 reports a false "may be used uninitialized" inside std::regex's std::function when it
// is built with the sanitizers; the warning comes from the library's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using support::semver::Version;

// The regular expression published with Semantic Versioning 2.0.0 (semver.org, "Is there a
// suggested regular expression"): the outside judge of what is a valid version.
const std::regex& semver_org_pattern() {
  // A function-local static, so the pattern is compiled once on first call and shared by every
  // case.
  static const std::regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return pattern;
}

TEST(SemverTest, AcceptsExactlyWhatTheSemverOrgPatternAccepts) {
  const std::string_view texts[] = {
      // valid (from the semver.org test list)
      "0.0.4", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.1.2+meta", "1.1.2+meta-valid",
      "1.0.0-alpha", "1.0.0-beta", "1.0.0-alpha.beta", "1.0.0-alpha.beta.1", "1.0.0-alpha.1",
      "1.0.0-alpha0.valid", "1.0.0-alpha.0valid", "1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
      "1.0.0-rc.1+build.1", "2.0.0-rc.1+build.123", "1.2.3-beta", "10.2.3-DEV-SNAPSHOT",
      "1.2.3-SNAPSHOT-123", "2.0.0+build.1848", "2.0.1-alpha.1227", "1.0.0-alpha+beta",
      "1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "1.2.3----R-S.12.9.1--.12+meta", "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
      "1.0.0-0A.is.legal", "1.2.3-beta+00", "18446744073709551615.0.0",
      // invalid
      "", "1", "1.2", "1.2.3-0123", "1.2.3-0123.0123", "1.1.2+.123", "+invalid", "-invalid",
      "-invalid+invalid", "-invalid.01", "alpha", "alpha.beta", "alpha.1", "alpha0.valid", "1.0.0-alpha_beta",
      "-alpha.", "1.0.0-alpha..", "1.0.0-alpha..1", "1.0.0-alpha...1", "01.1.1", "1.01.1", "1.1.01",
      "1.2.3.DEV", "1.2-SNAPSHOT", "1.2.31.2.3----RC-SNAPSHOT.12.09.1--..12+788", "1.2-RC-SNAPSHOT",
      "-1.0.3-gamma+b7718", "+justmeta", "9.8.7+meta+meta", "9.8.7-whatever+meta+meta",
      "v1.2.3", " 1.2.3", "1.2.3 ", "1.0.0-", "1.0.0+", "1.0.0-\xc3\xa9", "1.2.3\n",
  };
  for (const auto text : texts) {
    // regex_match succeeds only when the whole text matches, so texts with a leading or trailing
    // space or a newline count as invalid.
    const bool valid = std::regex_match(text.begin(), text.end(), semver_org_pattern());
    const auto parsed = Version::parse(text);
    // When parse refuses a text, its own error is printed with the mismatch, so a wrongly rejected
    // version shows the reason.
    EXPECT_EQ(parsed.has_value(), valid) << '"' << text << "\" " << (parsed ? "" : parsed.error());
    if (parsed) {
      // Round trip: the printed form must equal the input byte for byte.
      EXPECT_EQ(parsed->to_string(), text);
    }
  }
}

TEST(SemverTest, NumbersBeyondSixtyFourBitsAreRefusedWithAReason) {
  // The pattern has no size limit; our fields are 64-bit.
  EXPECT_EQ(Version::parse("18446744073709551616.0.0").error(),
            "value of major version number exceeds u64::MAX");
  // Pre-release numbers have no such limit: they are compared as digit strings.
  const auto big = Version::parse("1.0.0-99999999999999999999999");
  // Both numbers have more digits than fit in 64 bits (23 and 24), yet both must parse. bigger
  // must sort after big, so the comparison has to account for length: a plain character comparison
  // would put the one starting with 1 first.
  const auto bigger = Version::parse("1.0.0-100000000000000000000000");
  ASSERT_TRUE(big && bigger);
  EXPECT_LT(*big, *bigger);
}

TEST(SemverTest, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
  };
  for (const auto& c : cases) {
    const auto parsed = Version::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(SemverTest, OrdersAsNodeSemverDoes) {
  // Sorted by node-semver 7.8.5's compareBuild (precedence, then build metadata). The second
  // list marks with 0 each version whose precedence equals the one before (semver.compare).
  const std::string_view sorted[] = {
      "0.9.99", "1.0.0-0", "1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-A", "1.0.0-a-b", "1.0.0-alpha",
      "1.0.0-alpha+a.1", "1.0.0-alpha+z", "1.0.0-alpha.1", "1.0.0-alpha.1.0", "1.0.0-alpha.beta",
      "1.0.0-alpha0.valid", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0-rc.1+b", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0", "1.0.0+2", "1.0.0+10",
      "1.0.0+build", "1.0.0+build.1", "1.2.0", "1.10.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"};
  // step[i] is 0 where version i has the same precedence as the one before, and -1 where it is
  // greater. The first entry's 0 just leaves the starting rank.
  const int step[] = {0, -1, -1, -1, -1, -1, -1, -1, 0, 0, -1, -1, -1, -1, -1, -1, -1,
                      -1, 0, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1};
  std::vector<Version> versions;
  std::vector<int> precedence_rank;
  int rank = 0;
  for (std::size_t i = 0; i < std::size(sorted); ++i) {
    versions.push_back(Version::parse(sorted[i]).value());
    // Only nonzero steps raise the rank, so equal precedence shares one rank. "1.0.0-alpha",
    // "1.0.0-alpha+a.1" and "1.0.0-alpha+z" sit at indices 7, 8 and 9 with steps -1, 0 and 0, and
    // all get rank 7.
    rank += step[i] != 0 ? 1 : 0;
    precedence_rank.push_back(rank);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // The list is in full order, so comparing indices gives the expected result of <=> for every
      // pair, a version with itself included.
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j) << sorted[i] << " vs " << sorted[j];
      // compare_precedence ignores build metadata, so it is checked against the ranks rather than
      // the indices.
      EXPECT_EQ(support::semver::compare_precedence(versions[i], versions[j]),
                precedence_rank[i] <=> precedence_rank[j])
          << sorted[i] << " vs " << sorted[j];
      // Equality follows the full order: versions with equal precedence but different build
      // metadata are not equal.
      EXPECT_EQ(versions[i] == versions[j], i == j);
    }
  }
}

}  // namespace
