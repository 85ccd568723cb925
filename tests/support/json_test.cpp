/*
 * Tests for support::json: the strict reader parse_strict, the RepeatedKeys policies, Document,
 * and the two writers. Valid input is compared against Value's own parse and accept, and errors
 * against serde_json-style messages with line and column. Document::parse keeps the place in the
 * text of every value, so its typed getters can report where a wrong or missing value sits.
 * write_compact and write_pretty turn a Value back into text, and the round-trip test chains
 * parse, write and parse again to check that nothing changes.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace json = support::json;
using json::Value;
using namespace std::string_view_literals;

// Valid documents: the strict reader must agree with nlohmann's own parser, keep key order, and
// keep integers as integers.
TEST(JsonReadTest, AcceptsWhatNlohmannAcceptsAndKeepsKeyOrder) {
  // The list covers every literal, each escape including a surrogate pair, nesting, every
  // whitespace byte, and both 64-bit integer extremes, so each kind of value meets both parsers.
  const std::string_view documents[] = {
      "null", " true ", "false", "0", "-0.5", "1E+2", "12.5e-1", "\"\"",
      "\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\ud83d\\ude00\"",
      "[]", "[ 1 , [ 2 , [ ] ] ]", "{}", "{\"z\":1,\"a\":{\"y\":[true,null],\"b\":\"x\"}}",
      "\t\r\n {\"k\" : \"v\" } \n", "18446744073709551615", "-9223372036854775808",
      "\"\xc3\xa9\xf0\x9f\x98\x80\"",
  };
  for (const auto document : documents) {
    auto ours = json::parse_strict(document);
    ASSERT_TRUE(ours.has_value()) << document << ": " << ours.error();
    const auto theirs = Value::parse(document);
    EXPECT_EQ(*ours, theirs) << document;
    // Comparing dump() as well as the values catches a number kept as a float where the other
    // parser kept an integer, since a float prints with a fraction (7.0) and an integer does not
    // (7).
    EXPECT_EQ(ours->dump(), theirs.dump()) << document;  // same order, same number kinds
  }
}

TEST(JsonReadTest, NumbersTakeTheKindSerdeJsonGivesThem) {
  // value() on a failed parse throws, so a case that should parse but does not fails the test by
  // exception.
  const auto value = [](std::string_view text) { return json::parse_strict(text).value(); };
  // Non-negative integers that fit in 64 bits are unsigned, and negative ones that fit int64 are
  // signed; anything with a fraction or exponent, out of range, or written "-0" is a float.
  // 18446744073709551615 is the largest unsigned 64-bit value, and the next integer up becomes a
  // float.
  EXPECT_TRUE(value("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(value("18446744073709551616").is_number_float());  // beyond 64 bits
  EXPECT_TRUE(value("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(value("-9223372036854775809").is_number_float());
  EXPECT_TRUE(value("7").is_number_unsigned());
  EXPECT_TRUE(value("7.0").is_number_float());
  const double negative_zero = value("-0").get<double>();
  EXPECT_TRUE(value("-0").is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero));
  // An exponent too small underflows to 0.0 and is accepted, while one too large (1e400) is an
  // error in ERROR_CASES.
  EXPECT_EQ(value("1e-400").get<double>(), 0.0);
  EXPECT_EQ(value("0.1").get<double>(), 0.1);
}

// One refused input and the exact message parse_strict must return for it.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// Messages and positions as serde_json reports them (worked out from its parser: a peeked byte
// is reported at its own column, a consumed one likewise, the end of input at the last byte).
constexpr ErrorCase ERROR_CASES[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"x", "expected value at line 1 column 1"},
    {"\xff", "expected value at line 1 column 1"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"{}x", "trailing characters at line 1 column 3"},
    {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\n  \"a\": 1\n ", "EOF while parsing an object at line 3 column 1"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"-1e400", "number out of range at line 1 column 6"},
    {"\"a\\x\"", "invalid escape at line 1 column 4"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
    {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
    {"{\"a\":{\"b\":1,\"c\":2,\"b\":3}}", "duplicate field `b` at line 1 column 21"},
    {"[1] [2]", "trailing characters at line 1 column 5"},
};

TEST(JsonReadTest, ErrorsCarrySerdeJsonMessagesAndPositions) {
  // Columns count bytes on the reported line. For "{}x" the stray x is byte 3, and for "[1,]" the
  // bracket after the comma is byte 4. Input that ends early is reported at its last byte ("{" at
  // column 1), or at column 0 when the line is still empty ("" and the third line of "[1,\n2,\n").
  for (const auto& c : ERROR_CASES) {
    const auto result = json::parse_strict(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
    // The same text is refused by nlohmann too, except for what only the strict rules refuse.
    if (!c.message.starts_with("duplicate field")) {
      // Duplicate keys are the only cases refused by the strict rules alone, so nlohmann's accept
      // is not expected to refuse them.
      EXPECT_FALSE(Value::accept(c.text)) << c.text;
    }
  }
}

TEST(JsonReadTest, DuplicateKeysInDifferentObjectsAreFine) {
  // Repeats are checked within one object only: "a" appears in the nested object and in both array
  // elements without an error.
  const auto result = json::parse_strict("{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}]}");
  ASSERT_TRUE(result.has_value()) << result.error();
}

TEST(JsonReadTest, RepeatedKeysModeRefusesOnlyTheNamedKeysWhereTheyAreNamed) {
  // Each entry pairs a path with the keys that must not repeat there. The empty path stands for
  // the root object, and {"items", "[]"} stands for each object that is an element of the root's
  // "items" array.
  const auto repeats = json::RepeatedKeys::last_wins({
      {{}, {"id"}},
      {{"items", "[]"}, {"name"}},
  });
  const struct {
    std::string_view text;
    // The outcome is either the value written compact or the error text, so a single comparison
    // covers both.
    std::string_view outcome;  // the compact value, or the error
  } cases[] = {
      // Other keys repeat freely; the last value counts and keeps the first one's place.
      {R"({"x":1,"id":2,"x":[3],"y":0})", R"({"x":[3],"id":2,"y":0})"},
      {R"({"o":{"k":1,"k":{"z":true,"z":false}}})", R"({"o":{"k":{"z":false}}})"},
      // A named key is refused only in the object it is named for.
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"o":{"id":1,"id":2}})", R"({"o":{"id":2}})"},
      {R"({"items":[{"name":"a"},{"name":"b","name":"c"}]})",
       "duplicate field `name` at line 1 column 41"},
      {R"({"items":{"name":1,"name":2}})", R"({"items":{"name":2}})"},
      {R"({"other":[{"name":1,"name":2}]})", R"({"other":[{"name":2}]})"},
  };
  for (const auto& c : cases) {
    const auto result = json::parse_strict(c.text, repeats);
    EXPECT_EQ(result ? json::write_compact(*result) : result.error(), c.outcome) << c.text;
    // The default stays strict, and the document form reads exactly the same.
    EXPECT_FALSE(json::parse_strict(c.text).has_value()) << c.text;
    const auto document = json::Document::parse(c.text, repeats);
    EXPECT_EQ(document ? json::write_compact(document->root()) : document.error(), c.outcome)
        << c.text;
  }
}

TEST(JsonReadTest, RepeatsAreFoundInObjectsOfAnySize) {
  // Objects of 1 to 40 members, in which the last member repeats the first, a middle or the one
  // before it: small objects are searched member by member, large ones through an index built
  // once they grow, and a repeat must be found either way, before and after the switch.
  for (int members = 1; members <= 40; ++members) {
    // Each case has members + 1 entries. For example, members = 3 and repeated = 1 give
    // {"k0":0,"k1":1,"k2":2,"k1":"last"}, and last_wins must give {"k0":0,"k1":"last","k2":2}.
    // With members = 1, all three choices are key 0.
    for (const int repeated : {0, members / 2, members - 1}) {
      std::string text = "{";
      std::string kept = "{";
      for (int i = 0; i < members; ++i) {
        const std::string member = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        text += member + ",";
        kept += (i == repeated ? "\"k" + std::to_string(i) + "\":\"last\"" : member) +
                (i + 1 < members ? "," : "}");
      }
      text += "\"k" + std::to_string(repeated) + "\":\"last\"}";
      const auto strict = json::parse_strict(text);
      ASSERT_FALSE(strict.has_value()) << text;
      // The strict error must name the repeated key, which shows the repeat was found at that
      // member and not at some other.
      EXPECT_TRUE(strict.error().starts_with("duplicate field `k" + std::to_string(repeated) + "`"))
          << strict.error();
      const auto last_wins = json::parse_strict(text, json::RepeatedKeys::last_wins());
      ASSERT_TRUE(last_wins.has_value()) << last_wins.error();
      EXPECT_EQ(json::write_compact(*last_wins), kept) << text;
    }
  }
}

TEST(JsonDocumentTest, PositionsStayRightAfterARepeatedKeyReplacesItsValue) {
  // The replaced value had more nested values than the one that replaces it, and members follow
  // it: each value must still be paired with its own place in the text.
  const std::string text =
      "{\"a\": [1, [2, 3], {\"q\": 4}],\n"
      " \"b\": \"x\",\n"
      " \"a\": {\"r\": \"s\"},\n"
      " \"c\": [true, \"t\"]}";
  // The first "a" is an array holding nested values, and it is replaced by a smaller object. "b"
  // and "c" come after it in the text, so their reported places show whether positions stay
  // aligned.
  auto document = json::Document::parse(text, json::RepeatedKeys::last_wins());
  ASSERT_TRUE(document.has_value()) << document.error();
  const Value& root = document->root();
  EXPECT_EQ(json::write_compact(root), R"({"a":{"r":"s"},"b":"x","c":[true,"t"]})");
  const auto a = document->get_object(root, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(document->get_bool(a->get(), "r").error(),
            "invalid type: string \"s\", expected a boolean at line 3 column 15");
  EXPECT_EQ(document->get_bool(root, "b").error(),
            "invalid type: string \"x\", expected a boolean at line 2 column 9");
  EXPECT_EQ(document->as_bool(root.at("c").at(1)).error(),
            "invalid type: string \"t\", expected a boolean at line 4 column 16");
  EXPECT_EQ(document->as_string(root.at("c").at(0)).error(),
            "invalid type: boolean `true`, expected a string at line 4 column 11");

  // The same text parsed once more after a value that grows instead of shrinking.
  auto grown = json::Document::parse("{\"a\": 1, \"b\": 2, \"a\": [[0], {\"k\": [5]}], \"c\": \"z\"}",
                                     json::RepeatedKeys::last_wins());
  ASSERT_TRUE(grown.has_value()) << grown.error();
  // Here the replacing value has more nested values than the replaced 1. Column 36 is the 5 inside
  // "k"; "c" at column 49 lies after it and "b" at column 15 before it, so both directions are
  // checked.
  EXPECT_EQ(grown->as_bool(grown->root().at("a").at(1).at("k").at(0)).error(),
            "invalid type: integer `5`, expected a boolean at line 1 column 36");
  EXPECT_EQ(grown->get_bool(grown->root(), "c").error(),
            "invalid type: string \"z\", expected a boolean at line 1 column 49");
  EXPECT_EQ(grown->get_bool(grown->root(), "b").error(),
            "invalid type: integer `2`, expected a boolean at line 1 column 15");
}

TEST(JsonReadTest, NestingStopsAtTheRecursionLimit) {
  // 127 nested arrays are the deepest accepted. The 128th opening bracket, at column 128, is the
  // one reported as over the limit.
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse_strict(deepest_allowed).has_value());
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(json::parse_strict(too_deep).error(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input must fail the same way, not exhaust the stack.
  EXPECT_FALSE(json::parse_strict(std::string(1'000'000, '{')).has_value());
}

struct FieldCase {
  std::string_view document;
  std::string_view message;
};

// Maps a kind name to the matching getter and returns that getter's error text. The "u8" branch
// calls value() on field(), so it needs the key to be present. An unmatched name yields "unknown
// kind", so a misspelt case fails its comparison instead of passing.
std::string typed_error(const json::Document& document, std::string_view kind, std::string_view key) {
  const Value& root = document.root();
  if (kind == "bool") return document.get_bool(root, key).error();
  if (kind == "string") return document.get_string(root, key).error();
  if (kind == "u64") return document.get_u64(root, key).error();
  if (kind == "i64") return document.get_i64(root, key).error();
  if (kind == "f64") return document.get_f64(root, key).error();
  if (kind == "u8") return document.as_unsigned<std::uint8_t>(document.field(root, key).value()).error();
  if (kind == "object") return document.get_object(root, key).error();
  if (kind == "array") return document.get_array(root, key).error();
  if (kind == "optional string") return document.get_optional_string(root, key).error();
  return "unknown kind";
}

TEST(JsonDocumentTest, TypedAccessReportsLikeSerdeDerive) {
  struct Case {
    std::string_view document;
    std::string_view kind;
    std::string_view key;
    std::string_view message;
  };
  // A scalar of the wrong type is reported at its last byte, a map or sequence at the byte
  // before its bracket, a missing field at the object's closing brace.
  const Case cases[] = {
      {"{\"a\":\"x\"}", "bool", "a", "invalid type: string \"x\", expected a boolean at line 1 column 8"},
      {"{\"a\":\"q\\\"\\t\"}", "u64", "a", "invalid type: string \"q\\\"\\t\", expected u64 at line 1 column 12"},
      {"{\"a\":5}", "string", "a", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {"{\"a\":-1}", "u64", "a", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"{\"a\":1.5}", "u64", "a", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      {"{\"a\":1e20}", "i64", "a", "invalid type: floating point `1e20`, expected i64 at line 1 column 9"},
      {"{\"a\":9223372036854775808}", "i64", "a", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"{\"a\":300}", "u8", "a", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {"{\"a\": [1]}", "bool", "a", "invalid type: sequence, expected a boolean at line 1 column 6"},
      {"{\"a\":{}}", "string", "a", "invalid type: map, expected a string at line 1 column 5"},
      {"{\"a\":null}", "string", "a", "invalid type: null, expected a string at line 1 column 9"},
      {"{\"a\":true}", "f64", "a", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
      {"{\"a\":[]}", "object", "a", "invalid type: sequence, expected a map at line 1 column 5"},
      {"{\"a\":{}}", "array", "a", "invalid type: map, expected a sequence at line 1 column 5"},
      {"{\"a\":1}", "bool", "b", "missing field `b` at line 1 column 7"},
      {"{\n  \"a\": 1\n}", "string", "b", "missing field `b` at line 3 column 1"},
      {"[1]", "bool", "a", "invalid type: sequence, expected a map at line 1 column 0"},
      {"{\"a\":7}", "optional string", "a", "invalid type: integer `7`, expected a string at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto document = json::Document::parse(c.document);
    ASSERT_TRUE(document.has_value()) << c.document;
    EXPECT_EQ(typed_error(*document, c.kind, c.key), c.message) << c.document;
  }
}

TEST(JsonDocumentTest, TypedAccessReturnsValuesAndPositionsSurviveAMove) {
  auto parsed = json::Document::parse(
      "{\"flag\": true, \"name\": \"n\", \"n\": 42, \"neg\": -4, \"f\": 2, \"none\": null,\n"
      " \"inner\": {\"deep\": [1, \"two\"]}}");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The document is moved before any lookup, so the error at the end shows the stored positions
  // still match the moved tree.
  const json::Document document = std::move(*parsed);
  const Value& root = document.root();
  EXPECT_EQ(document.get_bool(root, "flag"), true);
  EXPECT_EQ(document.get_string(root, "name"), "n");
  EXPECT_EQ(document.get_u64(root, "n"), 42u);
  // 42 is read as unsigned, yet get_i64 returns it, and get_f64 turns the integer 2 into 2.0.
  EXPECT_EQ(document.get_i64(root, "n"), 42);
  EXPECT_EQ(document.get_i64(root, "neg"), -4);
  EXPECT_EQ(document.get_f64(root, "f"), 2.0);
  // Both null and a missing key give an empty optional rather than an error.
  EXPECT_EQ(document.get_optional_string(root, "none").value(), std::nullopt);
  EXPECT_EQ(document.get_optional_string(root, "absent").value(), std::nullopt);
  EXPECT_EQ(document.get_optional_u64(root, "n").value(), std::optional<std::uint64_t>(42));
  const auto inner = document.get_object(root, "inner");
  ASSERT_TRUE(inner.has_value());
  const auto deep = document.get_array(inner->get(), "deep");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(document.as_bool(deep->get().at(1)).error(),
            "invalid type: string \"two\", expected a boolean at line 2 column 28");
  // Column 28 is the closing quote of "two", and column 30 is the inner object's closing brace,
  // where a missing field is reported.
  EXPECT_EQ(document.get_bool(inner->get(), "x").error(), "missing field `x` at line 2 column 30");
}

TEST(JsonDocumentTest, ValuesMadeInCodeGetMessagesWithoutPosition) {
  // Values built in code have no place in any text, so their messages end at "expected …" with no
  // "at line" part.
  EXPECT_EQ(json::invalid_type(Value("a\"b"), "a boolean"),
            "invalid type: string \"a\\\"b\", expected a boolean");
  EXPECT_EQ(json::describe_unexpected(Value(-3)), "integer `-3`");
  EXPECT_EQ(json::describe_unexpected(Value(0.5)), "floating point `0.5`");
  EXPECT_EQ(json::describe_unexpected(Value(false)), "boolean `false`");
  auto document = json::Document::parse("{}").value();
  const Value outside = {{"k", 1}};
  // outside is not part of the parsed tree, so get_bool reports its error without a position, even
  // though the call goes through the document.
  EXPECT_EQ(document.get_bool(outside, "k").error(), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonWriteTest, PrettyFormKeepsTopLevelOrderAndSortsNestedMaps) {
  // Keys are inserted out of order on purpose. The top level must keep zeta, alpha, mid, list,
  // while the nested maps must come out sorted: a before b, x before y, and k1 before k2.
  Value nested_inner = Value::object();
  nested_inner["y"] = true;
  nested_inner["x"] = nullptr;
  Value zeta = Value::object();
  zeta["b"] = Value::array({1, nested_inner});
  // Only the control bytes 0x00–0x1f, the quote and the backslash are escaped; 0x7f and the
  // multi-byte sequences are written unchanged, as the expected text shows.
  zeta["a"] = "q\"\\\n\r\t\b\f\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80";
  Value deep = Value::object();
  deep["k2"] = -3;
  deep["k1"] = "v";
  Value top = Value::object();
  top["zeta"] = zeta;
  top["alpha"] = Value::array();
  top["mid"] = Value::object();
  top["list"] = Value::array({Value::array(), Value::array({deep})});
  // Expected text printed by Python's json.dumps(indent=2, ensure_ascii=False) with the nested
  // maps sorted: the same layout and escapes.
  const std::string expected =
      "{\n"
      "  \"zeta\": {\n"
      "    \"a\": \"q\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f"" \xc3\xa9\xf0\x9f\x98\x80\",\n"
      "    \"b\": [\n"
      "      1,\n"
      "      {\n"
      "        \"x\": null,\n"
      "        \"y\": true\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"alpha\": [],\n"
      "  \"mid\": {},\n"
      "  \"list\": [\n"
      "    [],\n"
      "    [\n"
      "      {\n"
      "        \"k1\": \"v\",\n"
      "        \"k2\": -3\n"
      "      }\n"
      "    ]\n"
      "  ]\n"
      "}";
  EXPECT_EQ(json::write_pretty(top), expected);
  // Empty containers and a bare scalar print on one line, with no newline or indent.
  EXPECT_EQ(json::write_pretty(Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(Value("s")), "\"s\"");
}

TEST(JsonWriteTest, CompactFormKeepsDeclaredOrderEverywhere) {
  Value inner = Value::object();
  inner["z"] = 1;
  inner["a"] = 2;
  Value top = Value::object();
  top["b"] = inner;
  top["a"] = Value::array({nullptr, false, "x"});
  // Unlike the pretty form, inner objects keep insertion order too, so z stays before a.
  EXPECT_EQ(json::write_compact(top), R"({"b":{"z":1,"a":2},"a":[null,false,"x"]})");
}

TEST(JsonWriteTest, EveryControlCharacterIsEscapedAsSerdeJsonDoes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) {
    all_controls.push_back(static_cast<char>(c));
  }
  const std::string written = json::write_compact(Value(all_controls));
  EXPECT_EQ(written,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(Value::parse(written).get<std::string>(), all_controls);
  // Ill-formed UTF-8 from code is repaired rather than written into the file.
  EXPECT_EQ(json::write_compact(Value("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonWriteTest, FloatsPrintAsSerdeJsonPrintsThem) {
  struct Case {
    double value;
    std::string_view text;
  };
  // A float always prints with a fraction or an exponent, so it reads back as a float. 1e15 is
  // written in full but 1e16 switches to an exponent; 1e-5 is written plain but 1e-6 is not.
  // Exponents carry no plus sign or leading zeros, and NaN and infinity become null.
  const Case cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},       {-0.0, "-0.0"},         {0.0, "0.0"},
      {1.5, "1.5"},       {1e15, "1000000000000000.0"},                {1e16, "1e16"},
      {1.25e16, "1.25e16"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},         {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(Value(c.value)), c.text) << c.value;
  }
}

TEST(JsonWriteTest, CompactOutputReadsBackToTheSameValue) {
  const std::string_view documents[] = {
      R"({"b":{"z":[1,-2,3.25,1e-9,18446744073709551615],"a":"\u00e9\ud83d\ude00\u0000"},"a":null})",
      R"([[],{},"",-9223372036854775808,0.30000000000000004,true])",
  };
  // Each document is read back by both the strict reader and nlohmann, so the compact form must be
  // valid to both and lose nothing, including the 64-bit extremes.
  for (const auto document : documents) {
    const Value value = json::parse_strict(document).value();
    const std::string written = json::write_compact(value);
    EXPECT_EQ(json::parse_strict(written).value(), value) << written;
    EXPECT_EQ(Value::parse(written), value) << written;
    // The pretty form reorders nested maps only.
    EXPECT_EQ(nlohmann::json::parse(json::write_pretty(value)), nlohmann::json::parse(written));
  }
}

}  // namespace
