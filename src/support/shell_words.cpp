#include "support/shell_words.hpp"

#include <utility>

namespace support::shell_words {

std::expected<std::vector<std::string>, std::string> split(std::string_view text) {
  enum class State {
    Between,                // between words
    BackslashBetween,       // after a backslash that may start a word
    Unquoted,               // inside a word, outside quotes
    UnquotedBackslash,      // after a backslash inside a word
    SingleQuoted,
    DoubleQuoted,
    DoubleQuotedBackslash,
    Comment,
  };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  // Moves the word into the list and leaves an empty word for the next one.
  const auto finish_word = [&] { words.push_back(std::exchange(word, std::string())); };

  for (const char c : text) {
    switch (state) {
      case State::Between:
        switch (c) {
          // A quote starts a word even if the word stays empty: '' ends in Unquoted, so the next
          // blank or the end of input records one empty word.
          case '\'': state = State::SingleQuoted; break;
          case '"': state = State::DoubleQuoted; break;
          case '\\': state = State::BackslashBetween; break;
          case ' ': case '\t': case '\n': break;
          // '#' starts a comment only between words; in Unquoted it is literal, so "a#b" is one
          // word.
          case '#': state = State::Comment; break;
          default: word.push_back(c); state = State::Unquoted; break;
        }
        break;
      case State::BackslashBetween:
        // A line continuation between words starts no word.
        if (c == '\n') {
          state = State::Between;
        } else {
          word.push_back(c);
          state = State::Unquoted;
        }
        break;
      case State::Unquoted:
        switch (c) {
          case '\'': state = State::SingleQuoted; break;
          case '"': state = State::DoubleQuoted; break;
          case '\\': state = State::UnquotedBackslash; break;
          case ' ': case '\t': case '\n': finish_word(); state = State::Between; break;
          default: word.push_back(c); break;
        }
        break;
      case State::UnquotedBackslash:
        // Backslash-newline inside a word is dropped and the word continues, so "ab\<newline>c"
        // gives "abc".
        if (c != '\n') {
          word.push_back(c);
        }
        state = State::Unquoted;
        break;
      case State::SingleQuoted:
        if (c == '\'') {
          state = State::Unquoted;
        } else {
          word.push_back(c);
        }
        break;
      case State::DoubleQuoted:
        if (c == '"') {
          state = State::Unquoted;
        } else if (c == '\\') {
          state = State::DoubleQuotedBackslash;
        } else {
          word.push_back(c);
        }
        break;
      case State::DoubleQuotedBackslash:
        // Inside double quotes a backslash is special only before these characters.
        switch (c) {
          case '\n': break;
          case '$': case '`': case '"': case '\\': word.push_back(c); break;
          // Any other escaped character keeps its backslash, so "a\b" in double quotes gives a\b.
          default: word.push_back('\\'); word.push_back(c); break;
        }
        state = State::DoubleQuoted;
        break;
      case State::Comment:
        if (c == '\n') {
          state = State::Between;
        }
        break;
    }
  }

  // Empty input returns no words. An unclosed quote, or a backslash as the last character, fails
  // instead of returning a partial word.
  switch (state) {
    case State::Between:
    case State::Comment:
      return words;
    case State::Unquoted:
      finish_word();
      return words;
    case State::BackslashBetween:
    case State::UnquotedBackslash:
      return std::unexpected(std::string("missing escaped character after the final backslash"));
    case State::SingleQuoted:
    case State::DoubleQuoted:
    case State::DoubleQuotedBackslash:
      break;
  }
  return std::unexpected(std::string("missing closing quote"));
}

}  // namespace support::shell_words
