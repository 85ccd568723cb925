// The strict JSON reader must never crash, must agree with Document::parse, must accept nothing
// that nlohmann's parser refuses, and what it reads must survive the compact writer unchanged
// (and the pretty writer up to the order of nested keys). In the mode that accepts repeated keys
// the two readers must agree as well, accept everything the strict mode accepts with the same
// value, and know the position of every value they keep.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "fuzz_check.hpp"

namespace json = support::json;

namespace {

// Every value of the tree below `value` has a position in `document`.
void check_positions(const json::Document& document, const json::Value& value) {
  check(document.error_at_end(value, "x").find(" at line ") != std::string::npos);
  if (value.is_structured()) {
    for (const auto& member : value) {
      check_positions(document, member);
    }
  }
}

void check_repeats_mode(std::string_view text,
                        const std::expected<json::Value, std::string>& strict) {
  const auto repeats = json::RepeatedKeys::last_wins({{{}, {"a"}}, {{"b", "[]"}, {"c"}}});
  const auto value = json::parse_strict(text, repeats);
  const auto document = json::Document::parse(text, repeats);
  check(value.has_value() == document.has_value());
  if (!value) {
    check(value.error() == document.error());
    check(!strict.has_value());
    return;
  }
  check(*value == document->root());
  check(!strict || *strict == *value);
  check_positions(*document, document->root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_strict(text);
  const auto document = json::Document::parse(text);
  check_repeats_mode(text, value);
  check(value.has_value() == document.has_value());
  if (!value) {
    check(value.error() == document.error());
    check(value.error().find(" at line ") != std::string::npos);
    return 0;
  }
  check(*value == document->root());
  check(json::Value::accept(text));

  const std::string compact = json::write_compact(*value);
  const auto reread = json::parse_strict(compact);
  check(reread.has_value() && *reread == *value);
  check(json::write_compact(*reread) == compact);

  const auto pretty = json::parse_strict(json::write_pretty(*value));
  check(pretty.has_value() && nlohmann::json(*pretty) == nlohmann::json(*value));

  // Typed access on every top-level member: any outcome but a crash.
  if (value->is_object()) {
    const auto& root = document->root();
    for (const auto& [key, member] : root.items()) {
      (void)document->get_bool(root, key);
      (void)document->get_u64(root, key);
      (void)document->get_i64(root, key);
      (void)document->get_f64(root, key);
      (void)document->get_string(root, key);
      (void)document->get_optional_string(root, key);
      (void)document->as_unsigned<std::uint16_t>(member);
    }
    check(!document->field(root, "\x01missing").has_value());
  }
  return 0;
}
