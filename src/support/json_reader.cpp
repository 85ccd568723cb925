// The strict JSON reader. It follows serde_json's parser step by step, because the shell shows
// the reader's messages verbatim and their positions must be the ones users already know:
// a "peek" error points at the byte that was looked at, an ordinary error at the last byte
// consumed; columns count bytes and restart at 0 after a line feed.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/json.hpp"
#include "support/json_reader.hpp"
#include "support/text.hpp"

namespace support::json::detail {
namespace {

// serde_json refuses nesting at this depth rather than risk the stack.
constexpr int MAX_DEPTH = 128;

class Parser {
 public:
  Parser(std::string_view text, std::vector<SpanRecord>* spans, const RepeatedKeys& repeats)
      : m_text(text), m_spans(spans), m_repeats(repeats) {}

  std::expected<Value, std::string> parse_document() {
    SpanNode root;
    auto value = parse_value(m_spans == nullptr ? nullptr : &root);
    if (!value) {
      return value;
    }
    if (skip_white_space()) {
      return fail_peek("trailing characters");
    }
    if (m_spans != nullptr) {
      flatten(root);
    }
    return value;
  }

 private:
  using Result = std::expected<Value, std::string>;

  [[nodiscard]] bool at_end() const { return m_index >= m_text.size(); }
  [[nodiscard]] char peek() const { return m_text[m_index]; }
  // NUL stands for the end of input where only a digit or a known byte would matter.
  [[nodiscard]] char peek_or_null() const { return at_end() ? '\0' : peek(); }

  void eat() {
    if (m_text[m_index] == '\n') {
      ++m_line;
      m_line_start = m_index + 1;
    }
    ++m_index;
  }

  // Skips blanks; true when a byte follows.
  bool skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        return true;
      }
      eat();
    }
    return false;
  }

  // Bytes other than a line feed never end a line, and white space (the only place where a
  // line feed is allowed) updates the line, so the column of any index on the current line is
  // a subtraction.
  [[nodiscard]] Position position_of(std::size_t index) const {
    return {m_line, index - m_line_start};
  }

  std::unexpected<std::string> fail_at(std::string_view message, std::size_t index) const {
    const Position p = position_of(index);
    return std::unexpected(std::string(message) + " at line " + std::to_string(p.line) +
                           " column " + std::to_string(p.column));
  }
  // At the last byte consumed.
  std::unexpected<std::string> fail(std::string_view message) const { return fail_at(message, m_index); }
  // At the byte looked at (or the last byte, at the end of input).
  std::unexpected<std::string> fail_peek(std::string_view message) const {
    return fail_at(message, std::min(m_text.size(), m_index + 1));
  }

  // Where a value and the values inside it stood. The tree follows the values as they are kept,
  // so that a member replaced by a repeated key takes its span tree along.
  struct SpanNode {
    SpanRecord record;
    std::vector<SpanNode> children;
  };

  // Writes the records in pre-order: a container before its members, members in their order.
  void flatten(const SpanNode& node) {
    m_spans->push_back(node.record);
    for (const auto& child : node.children) {
      flatten(child);
    }
  }

  // `node` (null when no spans are wanted) receives the value's span and those inside it.
  Result parse_value(SpanNode* node) {
    if (!skip_white_space()) {
      return fail_peek("EOF while parsing a value");
    }
    if (node != nullptr) {
      node->record.start = position_of(m_index);
    }
    Result value = parse_value_at(peek(), node);
    if (value && node != nullptr) {
      node->record.end = position_of(m_index);
    }
    return value;
  }

  Result parse_value_at(char c, SpanNode* node) {
    switch (c) {
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error()); return Value(nullptr);
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error()); return Value(true);
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error()); return Value(false);
      case '-': eat(); return parse_number(false);
      case '"': {
        eat();
        auto s = parse_string();
        if (!s) {
          return std::unexpected(std::move(s.error()));
        }
        return Value(std::move(*s));
      }
      case '[': return parse_array(node);
      case '{': return parse_object(node);
      default:
        if (c >= '0' && c <= '9') {
          return parse_number(true);
        }
        return fail_peek("expected value");
    }
  }

  std::expected<void, std::string> parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) {
        return fail("EOF while parsing a value");
      }
      const char next = peek();
      eat();
      if (next != expected) {
        return fail("expected ident");
      }
    }
    return {};
  }

  Result parse_number(bool positive) {
    const std::size_t start = positive ? m_index : m_index - 1;
    if (at_end()) {
      return fail("EOF while parsing a value");
    }
    const char first = peek();
    eat();
    if (first == '0') {
      if (const char c = peek_or_null(); c >= '0' && c <= '9') {
        return fail_peek("invalid number");
      }
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
      }
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) {
        return fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
      }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') {
        eat();
      }
      if (at_end()) {
        return fail("EOF while parsing a value");
      }
      const char c = peek();
      eat();
      if (c < '0' || c > '9') {
        return fail("invalid number");
      }
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
      }
    }
    const std::string_view lexeme = m_text.substr(start, m_index - start);
    if (!is_float) {
      if (positive) {
        std::uint64_t u = 0;
        if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u).ec == std::errc{}) {
          return Value(u);
        }
      } else {
        std::int64_t i = 0;
        // "-0" is a float in serde_json: an integer cannot carry the sign of zero.
        if (lexeme != "-0" &&
            std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), i).ec == std::errc{}) {
          return Value(i);
        }
      }
      // Integers beyond 64 bits become floats, as in serde_json.
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error rather than an infinity.
      if (decimal_magnitude(lexeme) > 0) {
        return fail("number out of range");
      }
      d = lexeme.starts_with('-') ? -0.0 : 0.0;
    }
    if (!std::isfinite(d)) {
      return fail("number out of range");
    }
    return Value(d);
  }

  // The power of ten of a number's first significant digit, for a number that from_chars found
  // out of range: positive means too large, otherwise too small.
  static long long decimal_magnitude(std::string_view lexeme) {
    if (lexeme.starts_with('-')) {
      lexeme.remove_prefix(1);
    }
    const auto e_at = lexeme.find_first_of("eE");
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view digits = lexeme.substr(e_at + 1);
      const bool negative = digits.starts_with('-');
      if (digits.starts_with('+') || negative) {
        digits.remove_prefix(1);
      }
      for (const char c : digits) {
        exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      }
      exponent = negative ? -exponent : exponent;
      lexeme = lexeme.substr(0, e_at);
    }
    const auto dot = lexeme.find('.');
    const std::string_view whole = lexeme.substr(0, dot);
    if (whole != "0") {
      return static_cast<long long>(whole.size()) - 1 + exponent;
    }
    const std::string_view fraction = dot == std::string_view::npos ? "" : lexeme.substr(dot + 1);
    const auto first_digit = fraction.find_first_not_of('0');
    if (first_digit == std::string_view::npos) {
      return std::numeric_limits<long long>::min();  // zero
    }
    return -static_cast<long long>(first_digit) - 1 + exponent;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::expected<char32_t, std::string> parse_hex4() {
    if (m_text.size() - m_index < 4) {
      m_index = m_text.size();
      return fail("EOF while parsing a string");
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(m_text[m_index + static_cast<std::size_t>(i)]);
      valid = valid && h >= 0;
      value = value * 16 + (h < 0 ? 0 : h);
    }
    m_index += 4;
    if (!valid) {
      return fail("invalid escape");
    }
    return static_cast<char32_t>(value);
  }

  std::expected<void, std::string> parse_unicode_escape(std::string& out) {
    auto first = parse_hex4();
    if (!first) {
      return std::unexpected(first.error());
    }
    const char32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      return fail("lone leading surrogate in hex escape");
    }
    if (n < 0xD800 || n > 0xDBFF) {
      support::text::append_utf8(out, n);
      return {};
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const char c = peek();
      eat();
      if (c != expected) {
        return fail("unexpected end of hex escape");
      }
    }
    auto second = parse_hex4();
    if (!second) {
      return std::unexpected(second.error());
    }
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return fail("lone leading surrogate in hex escape");
    }
    support::text::append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (*second - 0xDC00));
    return {};
  }

  // After the opening quote; leaves the index after the closing quote.
  std::expected<std::string, std::string> parse_string() {
    std::string out;
    bool raw_bytes_valid = true;
    std::size_t run_start = m_index;
    while (true) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) {
          break;
        }
        ++m_index;  // never a line feed here
      }
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const std::string_view run = m_text.substr(run_start, m_index - run_start);
      raw_bytes_valid = raw_bytes_valid && text::is_valid_utf8(run);
      out.append(run);
      const char c = peek();
      eat();
      if (c == '"') {
        break;
      }
      if (c != '\\') {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const char escape = peek();
      eat();
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (auto r = parse_unicode_escape(out); !r) {
            return std::unexpected(r.error());
          }
          break;
        default:
          return fail("invalid escape");
      }
      run_start = m_index;
    }
    if (!raw_bytes_valid) {
      return fail("invalid unicode code point");
    }
    return out;
  }

  std::expected<void, std::string> enter() {
    if (++m_depth >= MAX_DEPTH) {
      return fail_peek("recursion limit exceeded");
    }
    return {};
  }

  Result parse_array(SpanNode* node) {
    if (auto r = enter(); !r) {
      return std::unexpected(r.error());
    }
    eat();
    Value array = Value::array();
    bool first = true;
    while (true) {
      if (!skip_white_space()) {
        return fail_peek("EOF while parsing a list");
      }
      if (peek() == ']') {
        break;
      }
      if (!first) {
        if (peek() != ',') {
          return fail_peek("expected `,` or `]`");
        }
        eat();
        if (!skip_white_space()) {
          return fail_peek("EOF while parsing a value");
        }
        if (peek() == ']') {
          return fail_peek("trailing comma");
        }
      }
      first = false;
      m_path.emplace_back("[]");
      SpanNode child;
      auto element = parse_value(node == nullptr ? nullptr : &child);
      m_path.pop_back();
      if (!element) {
        return element;
      }
      array.push_back(std::move(*element));
      if (node != nullptr) {
        node->children.push_back(std::move(child));
      }
    }
    eat();
    --m_depth;
    return array;
  }

  // The keys that may not repeat in the object being read at the current path.
  [[nodiscard]] const std::vector<std::string>* single_keys_here() const {
    for (const auto& rule : m_repeats.refused) {
      if (rule.path == m_path) {
        return &rule.keys;
      }
    }
    return nullptr;
  }

  [[nodiscard]] bool repeat_refused(const std::vector<std::string>* single_keys,
                                    const std::string& key) const {
    return m_repeats.refuse_all ||
           (single_keys != nullptr && std::ranges::find(*single_keys, key) != single_keys->end());
  }

  Result parse_object(SpanNode* node) {
    if (auto r = enter(); !r) {
      return std::unexpected(r.error());
    }
    eat();
    Value object = Value::object();
    // Where each key's value stands among the members: found by a scan of the members while the
    // object is small, through an index once it has many (so that an object of many members
    // reads in linear time, and the many small ones allocate no index).
    constexpr std::size_t INDEXED_FROM = 16;
    std::unordered_map<std::string, std::size_t> members;
    const auto find_member = [&](const Value& built, const std::string& key) -> std::optional<std::size_t> {
      const auto& items = built.get_ref<const Value::object_t&>();
      if (items.size() < INDEXED_FROM) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if ((items.begin() + static_cast<std::ptrdiff_t>(i))->first == key) {
            return i;
          }
        }
        return std::nullopt;
      }
      const auto found = members.find(key);
      return found == members.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    };
    const std::vector<std::string>* single_keys = m_repeats.refuse_all ? nullptr : single_keys_here();
    bool first = true;
    while (true) {
      if (!skip_white_space()) {
        return fail_peek("EOF while parsing an object");
      }
      char c = peek();
      if (c == '}') {
        break;
      }
      if (!first) {
        if (c != ',') {
          return fail_peek("expected `,` or `}`");
        }
        eat();
        if (!skip_white_space()) {
          return fail_peek("EOF while parsing a value");
        }
        c = peek();
      }
      first = false;
      if (c == '}') {
        return fail_peek("trailing comma");
      }
      if (c != '"') {
        return fail_peek("key must be a string");
      }
      eat();
      auto key = parse_string();
      if (!key) {
        return std::unexpected(std::move(key.error()));
      }
      const bool more = skip_white_space();
      const auto earlier = find_member(object, *key);
      if (earlier && repeat_refused(single_keys, *key)) {
        return fail("duplicate field `" + *key + "`");
      }
      if (!more) {
        return fail_peek("EOF while parsing an object");
      }
      if (peek() != ':') {
        return fail_peek("expected `:`");
      }
      eat();
      m_path.push_back(*key);
      SpanNode child;
      auto member = parse_value(node == nullptr ? nullptr : &child);
      m_path.pop_back();
      if (!member) {
        return member;
      }
      auto& items = object.get_ref<Value::object_t&>();
      if (!earlier) {
        // A new key: appended without the ordered map's own search.
        if (items.size() + 1 == INDEXED_FROM) {
          for (std::size_t i = 0; i < items.size(); ++i) {
            members.emplace((items.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
          }
        }
        if (items.size() + 1 >= INDEXED_FROM) {
          members.emplace(*key, items.size());
        }
        items.Container::emplace_back(std::move(*key), std::move(*member));
        if (node != nullptr) {
          node->children.push_back(std::move(child));
        }
        continue;
      }
      // A repeated key that is accepted: the later value takes the earlier one's place.
      const auto index = static_cast<std::ptrdiff_t>(*earlier);
      (items.begin() + index)->second = std::move(*member);
      if (node != nullptr) {
        *(node->children.begin() + index) = std::move(child);
      }
    }
    eat();
    --m_depth;
    return object;
  }

  std::string_view m_text;
  std::vector<SpanRecord>* m_spans;
  const RepeatedKeys& m_repeats;
  // The member keys (or "[]" for array elements) from the root to the value being read.
  std::vector<std::string> m_path;
  std::size_t m_index = 0;
  std::size_t m_line = 1;
  std::size_t m_line_start = 0;
  int m_depth = 0;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, std::vector<SpanRecord>* spans,
                                        const RepeatedKeys& repeats) {
  return Parser(text, spans, repeats).parse_document();
}

}  // namespace support::json::detail

namespace support::json {

std::expected<Value, std::string> parse_strict(std::string_view text,
                                               const RepeatedKeys& repeats) {
  return detail::parse(text, nullptr, repeats);
}

}  // namespace support::json
