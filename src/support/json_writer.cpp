/*
 * Turns a Value tree into JSON text, either indented two spaces per level or with no whitespace at
 * all. Both writers recurse through objects and arrays and hand each leaf to write_scalar, which
 * sends strings through write_string and floats through format_double. The pretty writer keeps the
 * top-level object's members in stored order but sorts the keys of every nested object, while the
 * compact writer keeps stored order throughout. Non-finite floats are written as null because JSON
 * text has no literal for them.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_number.hpp"
#include "support/text.hpp"

namespace support::json {

// Builds the shortest decimal text that parses back to the same double, and marks integral values
// with ".0". write_scalar never passes NaN or infinities here, so their spellings are not reached
// from this file.
std::string detail::format_double(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::string out;
  // signbit is used rather than value < 0 so that negative zero keeps its sign and prints as
  // "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0) {
    return out + "0.0";
  }
  // Shortest round-trip digits, then the layout rules of ryu's "pretty" formatter.
  char buffer[64];
  // Scientific format with no precision gives the shortest round-trip digits; for example, 1234.5
  // becomes "1.2345e+03".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e_at = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e_at)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent10 = 0;
  // from_chars rejects a leading '+', so that sign is skipped, and a '-' is left for from_chars to
  // parse.
  std::from_chars(scientific.data() + e_at + (scientific[e_at + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent10);
  const int length = static_cast<int>(digits.size());
  // Tracing 1234.5: digits "12345", exponent10 3, length 5, k = -1, kk = 4. The second branch then
  // writes "1234" "." "5".
  const int k = exponent10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;                // 10^(kk-1) <= value < 10^kk
  // Integral values of up to 16 digits are written in full; 1e15 gives k = 15, kk = 16,
  // "1000000000000000.0", while 1e16 gives kk = 17 and falls to the exponent form "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent written, kk - 1, equals exponent10 and carries no '+'; 1.5e20 gives "1.5e20"
    // and 1.5e-7 gives "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_string(std::string& out, const std::string& raw) {
  static constexpr char HEX[] = "0123456789abcdef";
  // A string built in code may hold ill-formed UTF-8; the file must stay readable JSON.
  const std::string repaired = text::is_valid_utf8(raw) ? std::string() : text::from_utf8_lossy(raw);
  const std::string& value = repaired.empty() ? raw : repaired;
  out.push_back('"');
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(HEX[(c >> 4) & 0xF]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_scalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      out += std::isfinite(d) ? detail::format_double(d) : "null";
      break;
    }
    case Value::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // null, and the binary/discarded kinds that JSON text lacks
  }
}

// Declared keeps an object's own iteration order, and Ascending sorts its keys by byte comparison.
enum class KeyOrder { Declared, Ascending };

struct PrettyWriter {
  std::string out;

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // Every nested member and element is written with Ascending, so Declared can only affect the
  // object passed at the top. For example, {"a":[1]} at depth 0 gives "{\n  \"a\": [\n    1\n
  // ]\n}".
  void write(const Value& value, int depth, KeyOrder order) {
    if (value.is_object()) {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // The writer sorts pointers to the members, so it copies no keys or values.
      std::vector<const Value::object_t::value_type*> members;
      for (const auto& member : value.get_ref<const Value::object_t&>()) {
        members.push_back(&member);
      }
      if (order == KeyOrder::Ascending) {
        std::ranges::sort(members, {}, [](const auto* m) { return std::string_view(m->first); });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        out += first ? "" : ",";
        first = false;
        newline(depth + 1);
        write_string(out, member->first);
        out += ": ";
        write(member->second, depth + 1, KeyOrder::Ascending);
      }
      newline(depth);
      out.push_back('}');
    } else if (value.is_array()) {
      // Empty containers return early so that no line break is written between the brackets.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        out += first ? "" : ",";
        first = false;
        newline(depth + 1);
        write(element, depth + 1, KeyOrder::Ascending);
      }
      newline(depth);
      out.push_back(']');
    } else {
      write_scalar(out, value);
    }
  }
};

// Writes objects in the order items() yields them. No empty-container case is needed because the
// loop simply does not run, which gives "{}" and "[]".
void write_compact_to(std::string& out, const Value& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      out += first ? "" : ",";
      first = false;
      write_string(out, key);
      out.push_back(':');
      write_compact_to(out, member);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      out += first ? "" : ",";
      first = false;
      write_compact_to(out, element);
    }
    out.push_back(']');
  } else {
    write_scalar(out, value);
  }
}

}  // namespace

std::string write_pretty(const Value& value) {
  PrettyWriter writer;
  // The caller chose the top-level order; nested maps are written sorted, as the state file's
  // nested maps have always been.
  writer.write(value, 0, value.is_object() ? KeyOrder::Declared : KeyOrder::Ascending);
  return std::move(writer.out);
}

std::string write_compact(const Value& value) {
  std::string out;
  write_compact_to(out, value);
  return out;
}

}  // namespace support::json
