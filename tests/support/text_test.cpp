/*
 * Tests the UTF-8 text helpers: trimming Unicode white space from both ends or one, a quoted debug
 * form, lossy conversion and validation, ASCII-only case mapping and comparison, strict unsigned
 * parsing, UTF-8 encoding of a code point, and length-limited quoting. Most expectations sit in
 * constexpr tables, and each row is run through several helpers so they must agree; is_blank, for
 * example, must be true exactly when trim leaves nothing. Ill-formed bytes appear throughout, to
 * check they are neither cut into nor taken for white space.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
namespace text = support::text;

// Expected values printed by Rust (scripts/unicode/text_reference_cases.rs): str::trim, which
// trims the Unicode White_Space property, and the Debug form of a str.
struct TrimAndDebugCase {
  std::string_view input;
  std::string_view trimmed;
  std::string_view debug;
};
// Each row gives the input, what trim must return, and what debug_quoted must return, surrounding
// quotes included.
constexpr TrimAndDebugCase TRIM_AND_DEBUG_CASES[] = {
    {""sv, ""sv, "\"\""sv},
    {"plain"sv, "plain"sv, "\"plain\""sv},
    {"  a b  "sv, "a b"sv, "\"  a b  \""sv},
    {"\x09\x0a\x0b\x0c\x0d x \xc2\x85"sv, "x"sv, "\"\\t\\n\\u{b}\\u{c}\\r x \\u{85}\""sv},
    {"\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "y\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv, "y"sv, "\"\\u{a0}\\u{1680}\\u{2000}\\u{200a}y\\u{2028}\\u{2029}\\u{202f}\\u{205f}\\u{3000}\""sv},
    {"\xe2\x80\x8b" "z\xe2\x80\x8b"sv, "\xe2\x80\x8b" "z\xe2\x80\x8b"sv, "\"\\u{200b}z\\u{200b}\""sv},
    {"\xef\xbb\xbf" "bom"sv, "\xef\xbb\xbf" "bom"sv, "\"\\u{feff}bom\""sv},
    {"\x1c\x1d\x1e\x1f"sv, "\x1c\x1d\x1e\x1f"sv, "\"\\u{1c}\\u{1d}\\u{1e}\\u{1f}\""sv},
    {"  "sv, ""sv, "\"  \""sv},
    {"\xe3\x80\x80"sv, ""sv, "\"\\u{3000}\""sv},
    {"\xc3\xa9" " "sv, "\xc3\xa9"sv, "\"\xc3\xa9" " \""sv},
    {"a\"b"sv, "a\"b"sv, "\"a\\\"b\""sv},
    {"it's"sv, "it's"sv, "\"it's\""sv},
    {"back\\slash"sv, "back\\slash"sv, "\"back\\\\slash\""sv},
    {"\x00\x01\x7f\xc2\x9f"sv, "\x00\x01\x7f\xc2\x9f"sv, "\"\\0\\u{1}\\u{7f}\\u{9f}\""sv},
    {"tab\x09here"sv, "tab\x09here"sv, "\"tab\\there\""sv},
    {"\xcc\x81" "a\xcc\x81"sv, "\xcc\x81" "a\xcc\x81"sv, "\"\\u{301}a\\u{301}\""sv},
    {"emoji \xf0\x9f\x98\x80"sv, "emoji \xf0\x9f\x98\x80"sv, "\"emoji \xf0\x9f\x98\x80\""sv},
    {"\xee\x80\x80\xf4\x8f\xbf\xbf"sv, "\xee\x80\x80\xf4\x8f\xbf\xbf"sv, "\"\\u{e000}\\u{10ffff}\""sv},
    {"\xc2\xad" "soft"sv, "\xc2\xad" "soft"sv, "\"\\u{ad}soft\""sv},
    {"\xcd\xb8"sv, "\xcd\xb8"sv, "\"\\u{378}\""sv},
    {"line1\x0d\x0aline2"sv, "line1\x0d\x0aline2"sv, "\"line1\\r\\nline2\""sv},
};

TEST(TextTest, TrimAndDebugFormMatchRust) {
  for (const auto& c : TRIM_AND_DEBUG_CASES) {
    // The trace uses debug_quoted so failing inputs stay readable, since many rows hold control or
    // non-ASCII bytes.
    SCOPED_TRACE(text::debug_quoted(c.input));
    EXPECT_EQ(text::trim(c.input), c.trimmed);
    EXPECT_EQ(text::debug_quoted(c.input), c.debug);
    // is_blank has no column of its own: it must be true exactly when the trimmed text is empty.
    EXPECT_EQ(text::is_blank(c.input), c.trimmed.empty());
  }
}

struct TrimEndsCase {
  std::string_view input;
  std::string_view start_trimmed;
  std::string_view end_trimmed;
};
// Same inputs as the trim table, with separate results for trim_start and trim_end so each end is
// checked alone.
constexpr TrimEndsCase TRIM_ENDS_CASES[] = {
    {""sv, ""sv, ""sv},
    {"plain"sv, "plain"sv, "plain"sv},
    {"  a b  "sv, "a b  "sv, "  a b"sv},
    {"\x09\x0a\x0b\x0c\x0d x \xc2\x85"sv, "x \xc2\x85"sv, "\x09\x0a\x0b\x0c\x0d x"sv},
    {"\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "y\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv, "y\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"sv, "\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "y"sv},
    {"\xe2\x80\x8b" "z\xe2\x80\x8b"sv, "\xe2\x80\x8b" "z\xe2\x80\x8b"sv, "\xe2\x80\x8b" "z\xe2\x80\x8b"sv},
    {"\xef\xbb\xbf" "bom"sv, "\xef\xbb\xbf" "bom"sv, "\xef\xbb\xbf" "bom"sv},
    {"\x1c\x1d\x1e\x1f"sv, "\x1c\x1d\x1e\x1f"sv, "\x1c\x1d\x1e\x1f"sv},
    {"  "sv, ""sv, ""sv},
    {"\xe3\x80\x80"sv, ""sv, ""sv},
    {"\xc3\xa9" " "sv, "\xc3\xa9" " "sv, "\xc3\xa9"sv},
    {"a\"b"sv, "a\"b"sv, "a\"b"sv},
    {"it's"sv, "it's"sv, "it's"sv},
    {"back\\slash"sv, "back\\slash"sv, "back\\slash"sv},
    {"\x00\x01\x7f\xc2\x9f"sv, "\x00\x01\x7f\xc2\x9f"sv, "\x00\x01\x7f\xc2\x9f"sv},
    {"tab\x09here"sv, "tab\x09here"sv, "tab\x09here"sv},
    {"\xcc\x81" "a\xcc\x81"sv, "\xcc\x81" "a\xcc\x81"sv, "\xcc\x81" "a\xcc\x81"sv},
    {"emoji \xf0\x9f\x98\x80"sv, "emoji \xf0\x9f\x98\x80"sv, "emoji \xf0\x9f\x98\x80"sv},
    {"\xee\x80\x80\xf4\x8f\xbf\xbf"sv, "\xee\x80\x80\xf4\x8f\xbf\xbf"sv, "\xee\x80\x80\xf4\x8f\xbf\xbf"sv},
    {"\xc2\xad" "soft"sv, "\xc2\xad" "soft"sv, "\xc2\xad" "soft"sv},
    {"\xcd\xb8"sv, "\xcd\xb8"sv, "\xcd\xb8"sv},
    {"line1\x0d\x0aline2"sv, "line1\x0d\x0aline2"sv, "line1\x0d\x0aline2"sv},
};

TEST(TextTest, TrimStartAndTrimEndMatchRust) {
  for (const auto& c : TRIM_ENDS_CASES) {
    SCOPED_TRACE(text::debug_quoted(c.input));
    EXPECT_EQ(text::trim_start(c.input), c.start_trimmed);
    EXPECT_EQ(text::trim_end(c.input), c.end_trimmed);
  }
}

TEST(TextTest, TrimNeverCutsIntoIllFormedBytes) {
  // A lone continuation byte 0x85 must not be mistaken for U+0085 (whose UTF-8 form is C2 85).
  EXPECT_EQ(text::trim(" \x85 "sv), "\x85"sv);
  // An incomplete sequence at either end is kept whole: trimming stops at bytes it cannot read as
  // a white-space character.
  EXPECT_EQ(text::trim_end("a\xc2"sv), "a\xc2"sv);
  EXPECT_EQ(text::trim_start("\xe3\x80 x"sv), "\xe3\x80 x"sv);
}

TEST(TextTest, DebugFormShowsIllFormedBytesAsReplacementCharacter) {
  EXPECT_EQ(text::debug_quoted("a\xff" "z"sv), "\"a\xef\xbf\xbd" "z\""sv);
}

// Expected values from Rust's String::from_utf8_lossy and str::from_utf8, which replace each
// maximal subpart of an ill-formed sequence with one U+FFFD.
struct LossyCase {
  std::string_view bytes;
  std::string_view lossy;
  bool valid;
};
// Each row gives input bytes, the expected lossy text and whether the input is valid UTF-8; only
// the last row is valid.
constexpr LossyCase LOSSY_CASES[] = {
    {"\x80"sv, "\xef\xbf\xbd"sv, false},
    {"\xc0\xaf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\xe0\x80\xaf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\xf4\x90\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\xf0\x9f\x98"sv, "\xef\xbf\xbd"sv, false},
    {"\x61\xf0\x9f\x98\x62"sv, "a\xef\xbf\xbd" "b"sv, false},
    {"\xe2\x82"sv, "\xef\xbf\xbd"sv, false},
    {"\xff\xfe"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\xc2\x41"sv, "\xef\xbf\xbd" "A"sv, false},
    {"\xf1\x80\x80\xe1\x80\xc2"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, false},
    {"\x6f\x6b\xe2\x82\xac"sv, "ok\xe2\x82\xac"sv, true},
};

TEST(TextTest, LossyConversionAndValidationMatchRust) {
  for (const auto& c : LOSSY_CASES) {
    SCOPED_TRACE(text::debug_quoted(c.bytes));
    EXPECT_EQ(text::from_utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
    // Whatever the input, the lossy result must itself be valid UTF-8, which checks the two
    // helpers against each other.
    EXPECT_TRUE(text::is_valid_utf8(text::from_utf8_lossy(c.bytes)));
  }
}

// Encodes a code point by hand, apart from the helpers under test, picking 1 to 4 bytes by range.
// For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. Surrogates are
// encoded like any other value, so validation can be asked to refuse them.
std::string encode(char32_t cp) {
  if (cp < 0x80) {
    return std::string(1, static_cast<char>(cp));
  }
  if (cp < 0x800) {
    return {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  if (cp < 0x10000) {
    return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

TEST(TextTest, ValidationAcceptsEveryScalarValueAndRejectsSurrogates) {
  // Walks all 0x110000 code points. ASSERT rather than EXPECT stops at the first failure instead
  // of printing over a million messages.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const std::string encoded = encode(cp);
    ASSERT_EQ(text::is_valid_utf8(encoded), !surrogate) << std::hex << static_cast<std::uint32_t>(cp);
    if (!surrogate) {
      // For every scalar value, lossy conversion must return the text unchanged.
      ASSERT_EQ(text::from_utf8_lossy(encoded), encoded);
    }
  }
}

TEST(TextTest, AsciiCaseHelpersLeaveNonAsciiBytesAlone) {
  EXPECT_EQ(text::to_ascii_lower("HeLLo \xc3\x89Z"), "hello \xc3\x89z");
  EXPECT_EQ(text::to_ascii_upper("hello \xc3\xa9z@["), "HELLO \xc3\xa9Z@[");
  EXPECT_TRUE(text::equals_ignore_ascii_case("Content-TYPE", "content-type"));
  EXPECT_FALSE(text::equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));  // not ASCII letters
  EXPECT_FALSE(text::equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_FALSE(text::equals_ignore_ascii_case("@", "`"));  // 0x40 and 0x60 differ by 32 too
  EXPECT_FALSE(text::equals_ignore_ascii_case("[", "{"));
  EXPECT_TRUE(text::starts_with_ignore_ascii_case("HTTP/1.1 200", "http/"));
  // A text shorter than the prefix never matches.
  EXPECT_FALSE(text::starts_with_ignore_ascii_case("HT", "http"));
}

TEST(TextTest, ParseUnsignedIsStrict) {
  struct Case {
    std::string_view input;
    std::optional<std::uint16_t> expected;
  };
  // With uint16_t, one leading plus and leading zeros are allowed. Spaces, a minus or second sign,
  // underscores, hex or exponent forms, non-ASCII digits and values above 65535 all give nullopt.
  const Case cases[] = {
      {"0", 0},      {"+7", 7},     {"00042", 42},  {"65535", 65535}, {"65536", {}},
      {"", {}},      {"+", {}},     {"++1", {}},    {"-1", {}},       {"+-1", {}},
      {" 1", {}},    {"1 ", {}},    {"1_000", {}},  {"0x10", {}},     {"1e3", {}},
      {"\xd9\xa3", {}},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_unsigned<std::uint16_t>(c.input), c.expected) << c.input;
  }
  // The largest 64-bit value parses and one more does not, so the overflow check holds at the
  // widest type as well.
  EXPECT_EQ(text::parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(text::parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace

namespace {

TEST(Text, AppendUtf8WritesEachEncodingLength) {
  std::string out;
  // Two code points from each edge of the 1-, 2-, 3- and 4-byte forms: 1 + 1 + 1 + 2 + 2 + 3 + 3 +
  // 4 + 4 = 21 bytes.
  for (const char32_t cp : {U'\0', U'A', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xfffd', U'\x10000',
                            U'\x10ffff'}) {
    support::text::append_utf8(out, cp);
  }
  // The explicit length 21 is needed because the text starts with a NUL, which would end a plain C
  // string at once.
  EXPECT_EQ(out, std::string_view("\0A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd\xf0\x90\x80\x80"
                                  "\xf4\x8f\xbf\xbf",
                                  21));
  EXPECT_TRUE(support::text::is_valid_utf8(out));
}

}  // namespace

namespace {

TEST(Text, QuotedTextsAreCutBetweenSequencesWithAMark) {
  // The limit counts bytes, and a multi-byte sequence that would cross it is dropped whole. "a"
  // plus a four-byte sequence ends at byte 5, so limit 4 keeps only "a" and limit 5 keeps both.
  // The mark always reports the full original length. An empty text is never marked, even at limit
  // 0.
  const struct {
    std::string text;
    std::size_t limit;
    std::string quoted;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef...[cut, 7 bytes]"},
      {"", 0, ""},
      {"a", 0, "...[cut, 1 bytes]"},
      // "é" is two bytes, "€" three, "𐀀" four: a limit inside one cuts before it.
      {"ab\xc3\xa9z", 3, "ab...[cut, 5 bytes]"},
      {"a\xe2\x82\xac" "b", 3, "a...[cut, 5 bytes]"},
      {"a\xf0\x90\x80\x80" "b", 4, "a...[cut, 6 bytes]"},
      {"a\xf0\x90\x80\x80" "b", 5, "a\xf0\x90\x80\x80...[cut, 6 bytes]"},
      // Ill-formed: a run of continuation bytes is cut at the limit.
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80...[cut, 6 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::text::quote_limited(c.text, c.limit), c.quoted) << c.text << " " << c.limit;
  }
  // A 1 << 20 byte text with the default limit keeps QUOTE_LIMIT_BYTES bytes, and the mark reports
  // all 1,048,576.
  const std::string page_text(1 << 20, 'x');
  EXPECT_EQ(support::text::quote_limited(page_text),
            std::string(support::text::QUOTE_LIMIT_BYTES, 'x') + "...[cut, 1048576 bytes]");
}

}  // namespace
