// Argument decoding and the responder's answer-once rule.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "framework/invoke.hpp"

namespace framework {
namespace {

Invoke call_with(Json args) {
    Invoke invoke;
    invoke.command = "save_note";
    invoke.args = std::move(args);
    return invoke;
}

TEST(InvokeArgs, RequiredString) {
    struct Case {
        Json args;
        std::expected<std::string, std::string> expected;
    };
    const std::string missing = "invalid args `title` for command `save_note`: command save_note missing required key title";
    for (const Case& c : {
             Case{Json{{"title", "Hello"}}, std::string("Hello")},
             Case{Json{{"title", ""}}, std::string("")},
             Case{Json{{"title", "  spaced  "}}, std::string("  spaced  ")},
             Case{Json::object(), std::unexpected(missing)},
             Case{Json{{"title", nullptr}}, std::unexpected(missing)},
             Case{Json{{"Title", "x"}}, std::unexpected(missing)},
             Case{Json::array(), std::unexpected(missing)},
             Case{Json{{"title", 5}},
                  std::unexpected(std::string("invalid args `title` for command `save_note`: invalid type: number, expected a string"))},
             Case{Json{{"title", true}},
                  std::unexpected(std::string("invalid args `title` for command `save_note`: invalid type: boolean, expected a string"))},
             Case{Json{{"title", Json::object()}},
                  std::unexpected(std::string("invalid args `title` for command `save_note`: invalid type: object, expected a string"))},
         }) {
        EXPECT_EQ(required_string(call_with(c.args), "title"), c.expected) << c.args.dump();
    }
}

TEST(InvokeArgs, OptionalStringAndBool) {
    using OptionalText = std::expected<std::optional<std::string>, std::string>;
    using OptionalFlag = std::expected<std::optional<bool>, std::string>;
    EXPECT_EQ(optional_string(call_with(Json::object()), "path"), OptionalText(std::nullopt));
    EXPECT_EQ(optional_string(call_with(Json{{"path", nullptr}}), "path"), OptionalText(std::nullopt));
    EXPECT_EQ(optional_string(call_with(Json{{"path", "/tmp"}}), "path"), OptionalText(std::string("/tmp")));
    auto wrong = optional_string(call_with(Json{{"path", Json::array()}}), "path");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid args `path` for command `save_note`: invalid type: array, expected a string");

    EXPECT_EQ(optional_bool(call_with(Json{{"flag", true}}), "flag"), OptionalFlag(true));
    EXPECT_EQ(optional_bool(call_with(Json::object()), "flag"), OptionalFlag(std::nullopt));
    EXPECT_FALSE(optional_bool(call_with(Json{{"flag", "true"}}), "flag"));
    EXPECT_EQ(command_not_found_message("nope"), "command nope not found");
}

struct Replies {
    std::mutex mutex;
    std::vector<InvokeReply> got;
    Responder responder(const std::string& command) {
        return Responder(command, [this](InvokeReply reply) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(reply));
        });
    }
};

TEST(Responder, OnlyTheFirstAnswerCounts) {
    Replies replies;
    {
        Responder responder = replies.responder("cmd");
        responder.resolve(Json{{"ok", true}});
        responder.reject("late");
        responder.resolve(1);
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_TRUE(replies.got[0].ok);
    EXPECT_EQ(replies.got[0].value, (Json{{"ok", true}}));
}

TEST(Responder, DroppedOrOverwrittenWithoutAnAnswerRejects) {
    Replies replies;
    { Responder dropped = replies.responder("first"); }
    Responder replaced = replies.responder("second");
    replaced = replies.responder("third");
    replaced.reject("refused");
    ASSERT_EQ(replies.got.size(), 3u);
    EXPECT_FALSE(replies.got[0].ok);
    EXPECT_EQ(replies.got[0].error, "command first was dropped without an answer");
    EXPECT_EQ(replies.got[1].error, "command second was dropped without an answer");
    EXPECT_FALSE(replies.got[2].ok);
    EXPECT_EQ(replies.got[2].error, "refused");
}

TEST(Responder, MovedFromResponderStaysSilent) {
    Replies replies;
    Responder original = replies.responder("cmd");
    Responder moved = std::move(original);
    moved.resolve("value");
    original.reject("ignored");  // NOLINT(bugprone-use-after-move): a moved-from responder is inert
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0].value, "value");
}

TEST(Responder, RacingAnswersFromThreadsGiveExactlyOneReply) {
    for (int round = 0; round < 200; ++round) {
        Replies replies;
        auto responder = std::make_shared<Responder>(replies.responder("race"));
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) {
            }
            responder->resolve(1);
        });
        std::thread b([&] {
            while (!go) {
            }
            responder->reject("b");
        });
        go = true;
        a.join();
        b.join();
        responder.reset();
        ASSERT_EQ(replies.got.size(), 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace framework
