#pragma once
// Text helpers shared by every layer: Unicode white-space trimming, ASCII case handling, UTF-8
// validation and repair, the debug form of a string used in log lines, strict number parsing.

#include <charconv>
#include <cstddef>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace support::text {

// True for the code points with the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t code_point) noexcept;

// Trim White_Space characters, decoded as UTF-8, from both ends / the start / the end.
// Bytes that are not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
// True when the text is empty or consists of White_Space characters only.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] std::string to_ascii_upper(std::string_view text);
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool starts_with_ignore_ascii_case(std::string_view text,
                                                 std::string_view prefix) noexcept;

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are the caller's concern).
void append_utf8(std::string& out, char32_t code_point);
// Replaces every maximal subpart of an ill-formed sequence with U+FFFD (the W3C/WHATWG practice).
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

// The debug form of a string as the log lines print it: double quotes around the text, `\"`,
// `\\`, `\t`, `\r`, `\n`, `\0`, and `\u{hex}` for other control and invisible format characters.
// A single quote is written as it is. Ill-formed UTF-8 is shown as U+FFFD.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// How much of a text from outside (a page, a file) replies and log lines quote.
inline constexpr std::size_t QUOTE_LIMIT_BYTES = 200;

// The text as a reply or a log line quotes it: whole when it has at most `limit` bytes; else its
// longest start of at most `limit` bytes that ends between two UTF-8 sequences, followed by the
// mark "...[cut, <size> bytes]". A page can send texts of any size; quoting one whole would copy
// it into every answer and log line that names it.
[[nodiscard]] std::string quote_limited(std::string_view text, std::size_t limit = QUOTE_LIMIT_BYTES);

// The operating system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string os_error_text(int error);

// The environment variable `name` trimmed, when it is set, valid UTF-8 and not blank; else nullopt.
// The environment is read on every call.
[[nodiscard]] std::optional<std::string> non_blank_env(const std::string& name);

// Strict unsigned decimal: an optional leading "+", then one or more ASCII digits and nothing
// else. No white space, no sign "-", overflow of T gives nullopt.
template <std::unsigned_integral T>
[[nodiscard]] std::optional<T> parse_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace support::text
