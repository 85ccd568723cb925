/*
 * Tests shell_words::split, which turns one command line into words by POSIX shell quoting rules.
 * The main cases come from a JSON table whose "words" holds either the expected list or null for
 * text that must be refused. Further tests fix the error texts and show that an embedded NUL byte
 * stays inside its word.
 */
#include "support/shell_words.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "support/text.hpp"

namespace {

namespace shell_words = support::shell_words;

// The case table is shared with shell_words_reference.py, which checks it against Python's shlex.
nlohmann::json load_cases() {
  const auto path = test_support::source_root() / "tests" / "support" / "shell_words_cases.json";
  std::ifstream in(path);
  return nlohmann::json::parse(in).at("cases");
}

TEST(ShellWordsTest, SplitsEveryTableCaseAsAPosixShell) {
  const auto cases = load_cases();
  // Keeps a truncated or emptied table from passing with few or no cases.
  ASSERT_GE(cases.size(), 40u);
  for (const auto& c : cases) {
    const auto text = c.at("text").get<std::string>();
    SCOPED_TRACE(support::text::debug_quoted(text));
    const auto result = shell_words::split(text);
    if (c.at("words").is_null()) {
      EXPECT_FALSE(result.has_value());
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.at("words").get<std::vector<std::string>>());
    }
  }
}

TEST(ShellWordsTest, ErrorsSayWhatIsMissing) {
  EXPECT_EQ(shell_words::split("run 'x").error(), "missing closing quote");
  // The backslash escapes the last double quote, so the quoted part never closes.
  EXPECT_EQ(shell_words::split("run \"x\\\"").error(), "missing closing quote");
  EXPECT_EQ(shell_words::split("run x\\").error(),
            "missing escaped character after the final backslash");
}

TEST(ShellWordsTest, EmbeddedNulIsAnOrdinaryCharacter) {
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL bytes, whereas a plain C string would end at the first one.
  const auto result = shell_words::split("a\0b 'c\0'"sv);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<std::string>{std::string("a\0b", 3), std::string("c\0", 2)}));
}

}  // namespace
