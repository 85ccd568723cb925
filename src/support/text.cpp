/*
 * Decodes UTF-8 one step at a time with a strict decoder that reports each ill-formed sequence as
 * a single error of known length. On top of that decoder it builds white-space trimming,
 * validation, lossy repair with U+FFFD and a quoted debug form. Beside these sit ASCII-only case
 * mapping and comparison, a byte-limited cut that avoids splitting a character, errno text and a
 * trimmed environment lookup. Every decoding loop advances by the length decode returns, which is
 * never 0.
 */
#include "support/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/text_escape_table.hpp"

namespace support::text {
namespace {

// One step of UTF-8 decoding: the code point and the number of bytes it used, or, for an
// ill-formed sequence, no code point and the length of its maximal subpart (at least 1).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Reads the sequence that starts at `at`, which must be below bytes.size(). The lead byte fixes
// how many continuation bytes follow and supplies its own payload bits; each continuation byte
// then adds six more. For C3 A9 the lead gives 0x03 and one continuation, and (0x03 << 6) | 0x29 =
// 0xE9.
Decoded decode(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t needed = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte depends on the lead byte (Unicode Table 3-7); this
  // excludes overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) {
      second_low = 0xA0;
    } else if (lead == 0xED) {
      // For example, ED A0 80 would encode the surrogate U+D800; A0 is above 9F, so decoding stops
      // with an error of length 1.
      second_high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) {
      second_low = 0x90;
    } else if (lead == 0xF4) {
      second_high = 0x8F;
    }
  } else {
    // C0, C1, F5 to FF and lone continuation bytes 80 to BF are never a lead; each one is skipped
    // as a one-byte error.
    return {0, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    // When the input ends inside a sequence, the bytes read so far form the error, so E2 82 at the
    // very end gives length 2.
    if (at + length >= bytes.size()) {
      return {0, length, false};
    }
    const std::uint8_t next = byte(at + length);
    const std::uint8_t low = i == 0 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 0 ? second_high : std::uint8_t{0xBF};
    // The offending byte is not counted, so the next call decodes it afresh: E2 41 yields an error
    // of length 1, then 'A'.
    if (next < low || next > high) {
      return {0, length, false};
    }
    code_point = (code_point << 6) | (next & 0x3F);
    ++length;
  }
  return {code_point, length, true};
}

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Only ASCII letters change; every byte of a multi-byte UTF-8 sequence is 0x80 or above and passes
// through unchanged.
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// DEBUG_ESCAPE_RANGES must be sorted by first, with no overlaps. upper_bound finds the first range
// that starts above cp, and only the range just before it can contain cp.
bool needs_debug_escape(char32_t cp) noexcept {
  const auto& ranges = detail::DEBUG_ESCAPE_RANGES;
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](char32_t value, const detail::CodePointRange& range) {
                                     return value < range.first;
                                   });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

}  // namespace

// Picks one to four bytes by magnitude and puts the high bits in the lead byte; 0x20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode(text, at);
    // An ill-formed sequence also stops the scan, so such bytes are kept rather than trimmed.
    if (!d.valid || !is_white_space(d.code_point)) {
      break;
    }
    at += d.length;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) noexcept {
  // Decoding forwards keeps the UTF-8 rules in one place; the end of the last character that is
  // not white space is where the text ends.
  std::size_t keep = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode(text, at);
    at += d.length;
    // Invalid sequences count as content. For 61 C2 A0 20, keep ends up as 1, giving "a"; text of
    // only white space leaves keep at 0 and yields an empty view.
    if (!d.valid || !is_white_space(d.code_point)) {
      keep = at;
    }
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_upper);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded d = decode(bytes, at);
    if (!d.valid) {
      return false;
    }
    at += d.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded d = decode(bytes, at);
    if (d.valid) {
      out.append(bytes.substr(at, d.length));
    } else {
      // Writes one U+FFFD per maximal subpart: E2 82 41 becomes U+FFFD followed by 'A'.
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    at += d.length;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode(text, at);
    const char32_t cp = d.valid ? d.code_point : REPLACEMENT_CHARACTER;
    at += d.length;
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (!needs_debug_escape(cp)) {
      append_utf8(out, cp);
      continue;
    }
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const auto nibble = (cp >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out.push_back(HEX[nibble]);
        started = true;
      }
    }
    out.push_back('}');
  }
  out.push_back('"');
  return out;
}

std::string quote_limited(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // Back to the start of the sequence the limit falls into (a continuation byte is 10xxxxxx), at
  // most three bytes: ill-formed text is cut wherever the limit is.
  std::size_t end = limit;
  // With "aé" (61 C3 A9) and limit 2, text[2] is the continuation byte A9, so end moves back to 1.
  // The cut keeps only "a", and the note then reports all 3 bytes.
  for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++step) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    end = limit;
  }
  std::string out(text.substr(0, end));
  out += "...[cut, ";
  out += std::to_string(text.size());
  out += " bytes]";
  return out;
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

std::optional<std::string> non_blank_env(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  // Unset, non-UTF-8 and all-white-space values all give nullopt; any other value comes back
  // trimmed.
  if (raw == nullptr || !is_valid_utf8(raw)) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim(raw);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace support::text
