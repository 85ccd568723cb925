/*
 * Holds a parsed JSON tree together with where each of its values stood in the source text, and
 * reads typed members from it with error messages that carry those positions. Document::parse runs
 * the reader with a list of span records, then matches each record to a value's address by walking
 * the finished tree in the same pre-order. The as_* methods check one value's type, the get_*
 * methods find a member through field and then convert it, and the get_optional_* methods treat an
 * absent or null member as empty. Every error names what was found and what was expected, and ends
 * with " at line L column C" when the value has a span.
 */
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/json_number.hpp"
#include "support/json_reader.hpp"
#include "support/text.hpp"

namespace support::json {

// Scalars are shown with their contents and containers by kind alone: true gives "boolean `true`",
// 42 stored as unsigned gives "integer `42`", an object gives "map". Any type not listed falls to
// "binary data".
std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + detail::format_double(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + text::debug_quoted(value.get_ref<const std::string&>());
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
      return "sequence";
    default:
      return "binary data";
  }
}

// For example, the number 7 read where a boolean is wanted gives "invalid type: integer `7`,
// expected a boolean".
std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// A reader failure is returned with the reader's message unchanged, and no Document is built.
std::expected<Document, std::string> Document::parse(std::string_view text,
                                                     const RepeatedKeys& repeats) {
  std::vector<detail::SpanRecord> records;
  auto value = detail::parse(text, &records, repeats);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // The tree is moved to the heap before any address is taken, so the addresses used as span keys
  // stay valid when the Document itself is moved.
  auto root = std::make_unique<Value>(std::move(*value));
  // The records are in pre-order; walking the finished tree in the same order pairs each value's
  // final address with its record.
  std::unordered_map<const Value*, Span> spans;
  spans.reserve(records.size());
  std::size_t next = 0;
  std::vector<const Value*> stack{root.get()};
  while (!stack.empty()) {
    const Value* current = stack.back();
    stack.pop_back();
    // Values left over once the records run out get no span; span_of returns null for them, and
    // their errors carry no position.
    if (next < records.size()) {
      const auto& r = records[next++];
      spans.emplace(current, Span{r.start.line, r.start.column, r.end.line, r.end.column});
    }
    if (current->is_structured()) {
      // Children are pushed last to first so that the first child is popped first. For [a, b],
      // root takes record 0, then a takes record 1 and b takes record 2, matching the reader's
      // order.
      for (auto it = current->crbegin(); it != current->crend(); ++it) {
        stack.push_back(&*it);
      }
    }
  }
  return Document(std::move(root), std::move(spans));
}

Document::Document(std::unique_ptr<Value> root, std::unordered_map<const Value*, Span> spans)
    : m_root(std::move(root)), m_spans(std::move(spans)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Null for a value outside this document's tree or one without a record. The pointer refers into
// the map, so it lasts as long as this Document.
const Document::Span* Document::span_of(const Value& value) const {
  const auto it = m_spans.find(&value);
  return it == m_spans.end() ? nullptr : &it->second;
}

// Falls back to the bare message when the value has no span; error_at_start below does the same
// with the start position.
std::string Document::error_at_end(const Value& value, std::string_view message) const {
  const Span* span = span_of(value);
  if (span == nullptr) {
    return std::string(message);
  }
  return std::string(message) + " at line " + std::to_string(span->end_line) + " column " +
         std::to_string(span->end_column);
}

std::string Document::error_at_start(const Value& value, std::string_view message) const {
  const Span* span = span_of(value);
  if (span == nullptr) {
    return std::string(message);
  }
  return std::string(message) + " at line " + std::to_string(span->start_line) + " column " +
         std::to_string(span->start_column);
}

std::string Document::invalid_type_at(const Value& value, std::string_view expected) const {
  // serde_json reads a scalar of the wrong type to describe it, but only peeks at the bracket
  // of a map or sequence: the position differs accordingly.
  const std::string message = invalid_type(value, expected);
  return value.is_structured() ? error_at_start(value, message) : error_at_end(value, message);
}

std::expected<std::reference_wrapper<const Value>, std::string> Document::field(
    const Value& object, std::string_view key) const {
  // A non-object is reported like any other type mismatch, so an array points at its opening
  // bracket and a scalar at its end.
  if (!object.is_object()) {
    return std::unexpected(invalid_type_at(object, "a map"));
  }
  const auto it = object.find(key);
  if (it == object.end()) {
    // Known only once the whole object was read: the closing brace.
    return std::unexpected(error_at_end(object, "missing field `" + std::string(key) + "`"));
  }
  return std::cref(*it);
}

std::expected<bool, std::string> Document::as_bool(const Value& value) const {
  if (!value.is_boolean()) {
    return std::unexpected(invalid_type_at(value, "a boolean"));
  }
  return value.get<bool>();
}

std::expected<std::string, std::string> Document::as_string(const Value& value) const {
  if (!value.is_string()) {
    return std::unexpected(invalid_type_at(value, "a string"));
  }
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> Document::as_u64(const Value& value) const {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {  // negative: the reader stores non-negative ones as unsigned
    // This is an "invalid value" rather than an "invalid type" error: -5 gives "invalid value:
    // integer `-5`, expected u64" at the number's end.
    return std::unexpected(error_at_end(value, "invalid value: " + describe_unexpected(value) + ", expected u64"));
  }
  return std::unexpected(invalid_type_at(value, "u64"));
}

std::expected<std::int64_t, std::string> Document::as_i64(const Value& value) const {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775808 (2^63) is stored as unsigned and is one above the i64 maximum, so it is
    // refused as an invalid value rather than wrapped to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(error_at_end(value, "invalid value: " + describe_unexpected(value) + ", expected i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::unexpected(invalid_type_at(value, "i64"));
}

std::expected<double, std::string> Document::as_f64(const Value& value) const {
  // Integer values pass this check too, so 3 is read as 3.0.
  if (!value.is_number()) {
    return std::unexpected(invalid_type_at(value, "f64"));
  }
  return value.get<double>();
}

namespace {

// Applies a conversion to a field, passing on "missing field" and conversion failures.
template <class Convert>
auto convert_field(const Document& document, const Value& object, std::string_view key,
                   Convert convert) -> decltype(convert(object)) {
  // A failure from field (not an object, or no such key) is returned as it is, and convert is
  // never called.
  auto member = document.field(object, key);
  if (!member) {
    return std::unexpected(std::move(member.error()));
  }
  return convert(member->get());
}

// serde's Option<T>: an absent field or null is None.
template <class T, class Convert>
std::expected<std::optional<T>, std::string> convert_optional(const Value& object,
                                                              std::string_view key,
                                                              const Document& document,
                                                              Convert convert) {
  // When `object` is not an object this check is skipped, and convert_field reports the type
  // mismatch instead of returning an empty optional.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
      return std::optional<T>();
    }
  }
  // Only a member that is present and not null reaches here, so a wrong type such as "x": 5 for an
  // optional string is still an error.
  auto value = convert_field(document, object, key, convert);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::expected<bool, std::string> Document::get_bool(const Value& object, std::string_view key) const {
  return convert_field(*this, object, key, [this](const Value& v) { return as_bool(v); });
}

std::expected<std::string, std::string> Document::get_string(const Value& object,
                                                             std::string_view key) const {
  return convert_field(*this, object, key, [this](const Value& v) { return as_string(v); });
}

std::expected<std::uint64_t, std::string> Document::get_u64(const Value& object,
                                                            std::string_view key) const {
  return convert_field(*this, object, key, [this](const Value& v) { return as_u64(v); });
}

std::expected<std::int64_t, std::string> Document::get_i64(const Value& object,
                                                           std::string_view key) const {
  return convert_field(*this, object, key, [this](const Value& v) { return as_i64(v); });
}

std::expected<double, std::string> Document::get_f64(const Value& object, std::string_view key) const {
  return convert_field(*this, object, key, [this](const Value& v) { return as_f64(v); });
}

std::expected<std::reference_wrapper<const Value>, std::string> Document::get_object(
    const Value& object, std::string_view key) const {
  // A member of the wrong type is reported at the member's own position, not at the enclosing
  // object's. On success the reference points into the tree and stays valid while the Document
  // lives.
  return convert_field(*this, object, key,
                       [this](const Value& v) -> std::expected<std::reference_wrapper<const Value>, std::string> {
                         if (!v.is_object()) {
                           return std::unexpected(invalid_type_at(v, "a map"));
                         }
                         return std::cref(v);
                       });
}

std::expected<std::reference_wrapper<const Value>, std::string> Document::get_array(
    const Value& object, std::string_view key) const {
  // Same as get_object, except that the member must be an array and a mismatch expects "a
  // sequence".
  return convert_field(*this, object, key,
                       [this](const Value& v) -> std::expected<std::reference_wrapper<const Value>, std::string> {
                         if (!v.is_array()) {
                           return std::unexpected(invalid_type_at(v, "a sequence"));
                         }
                         return std::cref(v);
                       });
}

std::expected<std::optional<std::string>, std::string> Document::get_optional_string(
    const Value& object, std::string_view key) const {
  // Optional variants exist only for string, bool and u64; each uses the matching as_* conversion
  // once the member is known to be present and not null.
  return convert_optional<std::string>(object, key, *this, [this](const Value& v) { return as_string(v); });
}

std::expected<std::optional<bool>, std::string> Document::get_optional_bool(const Value& object,
                                                                            std::string_view key) const {
  return convert_optional<bool>(object, key, *this, [this](const Value& v) { return as_bool(v); });
}

std::expected<std::optional<std::uint64_t>, std::string> Document::get_optional_u64(
    const Value& object, std::string_view key) const {
  return convert_optional<std::uint64_t>(object, key, *this, [this](const Value& v) { return as_u64(v); });
}

}  // namespace support::json
