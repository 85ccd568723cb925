// Reading a page call's JSON text: the page object's own form is read without parsing the whole
// object, and every text means what the whole object means.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "framework/call_text.hpp"

namespace framework {
namespace {

constexpr std::string_view NOT_OBJECT = "the bridge message is not a JSON object";
constexpr std::string_view NO_COMMAND = "the bridge message names no command";

TEST(CallText, CommandAndArgumentsMeanWhatTheWholeObjectMeans) {
    struct Case {
        std::string_view text;
        std::expected<CallText, std::string_view> expected;
    };
    const Case cases[] = {
        // The page object's form.
        {R"({"command":"report","args":{}})", CallText{"report", Json::object()}},
        {R"({"command":"plugin:event|listen","args":{"event":"tick","handler":7}})",
         CallText{"plugin:event|listen", Json{{"event", "tick"}, {"handler", 7}}}},
        {R"({"command":"report","args":null})", CallText{"report", nullptr}},
        {R"({"command":"report","args":[1,"}"]})", CallText{"report", Json{1, "}"}}},
        {R"({"command":"report","args":{"a":"\"}"}})", CallText{"report", Json{{"a", "\"}"}}}},
        {R"({"command":"","args":{}})", CallText{"", Json::object()}},
        // Escaped or non-ASCII names are read as JSON reads them.
        {R"({"command":"rep\u006frt","args":{}})", CallText{"report", Json::object()}},
        {R"({"command":"a\"b","args":{}})", CallText{"a\"b", Json::object()}},
        {R"({"command":"a\nb","args":{}})", CallText{"a\nb", Json::object()}},
        {"{\"command\":\"caf\xc3\xa9\",\"args\":{}}", CallText{"caf\xc3\xa9", Json::object()}},
        // A key given again after the arguments counts with its last value.
        {R"({"command":"report","args":{},"command":"other"})", CallText{"other", Json::object()}},
        {R"({"command":"report","args":{"a":1},"args":2})", CallText{"report", 2}},
        // Other spellings and orders of the same object.
        {R"({"command":"report","args":{}} )", CallText{"report", Json::object()}},
        {R"( {"command" : "report", "args" : {"a" : 1}})", CallText{"report", Json{{"a", 1}}}},
        {R"({"args":{"a":1},"command":"report"})", CallText{"report", Json{{"a", 1}}}},
        {R"({"command":"report"})", CallText{"report", Json::object()}},
        {R"({"command":"report","args":{},"extra":true})", CallText{"report", Json::object()}},
        // No call.
        {R"({"command":"report","args":{}}})", std::unexpected(NOT_OBJECT)},
        {R"({"command":"report","args":})", std::unexpected(NOT_OBJECT)},
        {R"({"command":"report","args":"})", std::unexpected(NOT_OBJECT)},
        {R"({"command":"report","args":1}x})", std::unexpected(NOT_OBJECT)},
        {R"({"command":"rep)", std::unexpected(NOT_OBJECT)},
        {R"(["report",{}])", std::unexpected(NOT_OBJECT)},
        {"", std::unexpected(NOT_OBJECT)},
        {"{\"command\":\"a\x01\",\"args\":{}}", std::unexpected(NOT_OBJECT)},
        {"{\"command\":\"\xff\",\"args\":{}}", std::unexpected(NOT_OBJECT)},
        {R"({"command":7,"args":{}})", std::unexpected(NO_COMMAND)},
        {R"({"args":{}})", std::unexpected(NO_COMMAND)},
    };
    for (const Case& c : cases) {
        const auto got = parse_call_text(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->command, c.expected->command) << c.text;
            EXPECT_EQ(got->args, c.expected->args) << c.text;
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << c.text;
        }
    }
}

// A call of exactly `size` bytes whose argument is a string of `fill`.
std::string call_of_size(std::size_t size, char fill = 'x') {
    const std::string head = R"({"command":"report","args":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// The arguments nested `levels` deep in arrays (the call's own object adds one level).
std::string call_nesting(std::size_t levels, std::string_view inner = "") {
    return R"({"command":"report","args":)" + std::string(levels, '[') + std::string(inner) + std::string(levels, ']') + "}";
}

TEST(CallText, SizeAndNestingAreBoundedBeforeTheTextIsParsed) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string_view> error; // nullopt: a call
    };
    const Case cases[] = {
        {"the largest call", call_of_size(MAX_CALL_TEXT_BYTES), std::nullopt},
        {"one byte more", call_of_size(MAX_CALL_TEXT_BYTES + 1), CALL_TOO_LARGE_ERROR},
        // Refused for its size, not read as the broken JSON it is.
        {"too large and no JSON", std::string(MAX_CALL_TEXT_BYTES + 1, '{'), CALL_TOO_LARGE_ERROR},
        {"the deepest call", call_nesting(MAX_CALL_NESTING - 1), std::nullopt},
        {"one level more", call_nesting(MAX_CALL_NESTING), CALL_TOO_DEEP_ERROR},
        {"objects count as levels", R"({"command":"report","args":)" + [] {
                                            std::string deep;
                                            for (std::size_t i = 0; i < MAX_CALL_NESTING; ++i) {
                                                deep += R"({"a":)";
                                            }
                                            return deep + "1" + std::string(MAX_CALL_NESTING, '}');
                                        }() + "}",
         CALL_TOO_DEEP_ERROR},
        // A deep nesting, then the levels closed again: depth, not the count of brackets.
        {"levels closed again", R"({"command":"report","args":[)" + [] {
             std::string wide;
             for (std::size_t i = 0; i < MAX_CALL_NESTING; ++i) {
                 wide += i == 0 ? "[[]]" : ",[[]]";
             }
             return wide;
         }() + "]}",
         std::nullopt},
        // Brackets inside strings, escaped quotes among them, are text.
        {"brackets in strings", call_nesting(MAX_CALL_NESTING - 1, R"("\"[[[[{{{{\\")"), std::nullopt},
        {"a key of brackets", R"({"command":"report","args":{")" + std::string(MAX_CALL_NESTING * 2, '[') + R"(":1}})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_call_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        }
    }
}

} // namespace
} // namespace framework
