#pragma once
// POSIX shell-word splitting of a command line (no expansions, no operators).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace support::shell_words {

// Splits `text` into words as a POSIX shell would before expansion:
//  - blanks (space, tab, newline) separate words;
//  - '...' keeps everything literally up to the next single quote;
//  - "..." keeps everything, except that a backslash escapes $ ` " \ and newline (a backslash
//    before any other character stays);
//  - outside quotes a backslash keeps the next character literally, and backslash-newline
//    is removed (a line continuation);
//  - "#" at the start of a word begins a comment that runs to the end of the line.
// An unterminated quote is an error ("missing closing quote"), and so is a backslash at the very
// end ("missing escaped character after the final backslash").
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split(std::string_view text);

}  // namespace support::shell_words
