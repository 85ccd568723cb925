#pragma once
// Strict JSON reading and the state-file writers, on nlohmann::json values.
//
// The reader accepts exactly one JSON document followed only by white space, refuses a key given
// twice in one object (or, in the mode of RepeatedKeys::last_wins, only the repeats a reader
// names), and reports failures with the message texts and line/column rules of the
// serde_json library ("expected value at line 1 column 1", "trailing characters at line 1 column 5",
// "EOF while parsing an object at line 3 column 1"), which the shell shows verbatim.
//
// Columns count bytes on the current line; the column of an error is the one of the byte the
// message is about (column 0 for an error at the very start of a line, e.g. on empty input).

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace support::json {

using Value = nlohmann::ordered_json;

// Keys that may appear only once in one object of a document: `path` names the object by the
// member keys that lead to it from the root, "[]" standing for every element of an array; the
// empty path is the root.
struct SingleKeys {
  std::vector<std::string> path;
  std::vector<std::string> keys;
};

// How the reader treats a key given twice in one object.
struct RepeatedKeys {
  // Every repeat is refused with "duplicate field `<key>`" (the default).
  bool refuse_all = true;
  // Without refuse_all: the repeats still refused; any other repeat replaces the earlier value
  // (the last one wins), which keeps the place of the first.
  std::vector<SingleKeys> refused;

  // Accepts repeats, except those of `refused`.
  [[nodiscard]] static RepeatedKeys last_wins(std::vector<SingleKeys> refused = {}) {
    return RepeatedKeys{false, std::move(refused)};
  }
};

// Parses one strict JSON document. The value keeps the object keys in document order.
[[nodiscard]] std::expected<Value, std::string> parse_strict(std::string_view text,
                                                            const RepeatedKeys& repeats = {});

// serde_json's description of a value that had the wrong type: `string "a"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
[[nodiscard]] std::string describe_unexpected(const Value& value);
// "invalid type: <describe_unexpected(value)>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Value& value, std::string_view expected);

// Serializes in the state-file form: two blanks of indentation, one member or element per line,
// `"key": value`, the top-level object's keys in its own order, nested objects with ascending keys,
// "{}" and "[]" for empty containers, no line break at the end. Non-ASCII is written as UTF-8;
// escapes are `\"`, `\\`, `\n`, `\r`, `\t`, `\b`, `\f` and `\u00xx` (lower-case hex) for other
// control characters. Numbers print as serde_json prints them (1.0 stays "1.0", 1e20 is "1e20").
[[nodiscard]] std::string write_pretty(const Value& value);
// The same escaping on one line without blanks, every object in its declared key order.
[[nodiscard]] std::string write_compact(const Value& value);

// A parsed document that remembers where each value stood in the text, so that typed access can
// report a failure at the position serde_json would report for the same field:
//   "missing field `x` at line 1 column 7", "invalid type: string \"a\", expected a boolean at
//   line 2 column 9", "invalid value: integer `-1`, expected u32 at line 1 column 8".
// A Document is move-only; references to its values stay valid while it lives.
class Document {
 public:
  [[nodiscard]] static std::expected<Document, std::string> parse(
      std::string_view text, const RepeatedKeys& repeats = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  [[nodiscard]] const Value& root() const noexcept { return *m_root; }

  // The member of `object` named `key`; "missing field `key`" when absent; an invalid-type error
  // (expected "a map") when `object` is not an object.
  [[nodiscard]] std::expected<std::reference_wrapper<const Value>, std::string> field(
      const Value& object, std::string_view key) const;

  [[nodiscard]] std::expected<bool, std::string> get_bool(const Value& object,
                                                          std::string_view key) const;
  [[nodiscard]] std::expected<std::string, std::string> get_string(const Value& object,
                                                                   std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> get_u64(const Value& object,
                                                                  std::string_view key) const;
  [[nodiscard]] std::expected<std::int64_t, std::string> get_i64(const Value& object,
                                                                 std::string_view key) const;
  [[nodiscard]] std::expected<double, std::string> get_f64(const Value& object,
                                                           std::string_view key) const;
  // Fields that must hold an object ("a map") or an array ("a sequence").
  [[nodiscard]] std::expected<std::reference_wrapper<const Value>, std::string> get_object(
      const Value& object, std::string_view key) const;
  [[nodiscard]] std::expected<std::reference_wrapper<const Value>, std::string> get_array(
      const Value& object, std::string_view key) const;

  // Optional fields in serde's `Option<T>` sense: absent or null gives nullopt.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> get_optional_string(
      const Value& object, std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<bool>, std::string> get_optional_bool(
      const Value& object, std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> get_optional_u64(
      const Value& object, std::string_view key) const;

  // Converts a value of this document (not only a field) with the same messages.
  [[nodiscard]] std::expected<bool, std::string> as_bool(const Value& value) const;
  [[nodiscard]] std::expected<std::string, std::string> as_string(const Value& value) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> as_u64(const Value& value) const;
  [[nodiscard]] std::expected<std::int64_t, std::string> as_i64(const Value& value) const;
  [[nodiscard]] std::expected<double, std::string> as_f64(const Value& value) const;
  // Unsigned integers of a narrower type: "invalid value: integer `300`, expected u8".
  template <std::unsigned_integral T>
  [[nodiscard]] std::expected<T, std::string> as_unsigned(const Value& value) const {
    auto wide = as_u64(value);
    if (!wide) {
      return std::unexpected(std::move(wide.error()));
    }
    if (*wide > std::numeric_limits<T>::max()) {
      return std::unexpected(error_at_end(
          value, "invalid value: integer `" + std::to_string(*wide) + "`, expected u" +
                     std::to_string(sizeof(T) * 8)));
    }
    return static_cast<T>(*wide);
  }

  // "<message> at line L column C" for a message about `value`, placed as serde_json places an
  // error found after reading the value (its last byte) or before reading it (the byte before).
  [[nodiscard]] std::string error_at_end(const Value& value, std::string_view message) const;
  [[nodiscard]] std::string error_at_start(const Value& value, std::string_view message) const;
  // The invalid-type message for `value`, with its position.
  [[nodiscard]] std::string invalid_type_at(const Value& value, std::string_view expected) const;

 private:
  struct Span {
    std::size_t start_line;
    std::size_t start_column;  // of the byte before the value
    std::size_t end_line;
    std::size_t end_column;  // of the value's last byte
  };
  Document(std::unique_ptr<Value> root, std::unordered_map<const Value*, Span> spans);
  [[nodiscard]] const Span* span_of(const Value& value) const;

  // The root lives on the heap so that moving the Document keeps every value's address.
  std::unique_ptr<Value> m_root;
  std::unordered_map<const Value*, Span> m_spans;
};

}  // namespace support::json
