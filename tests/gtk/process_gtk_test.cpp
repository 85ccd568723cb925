// Exit requests, single-instance hand-over and the pages' console output, each in real child
// processes of this executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "child_process.hpp"
#include "common/test_support.hpp"
#include "framework/json.hpp"
#include "framework/single_instance.hpp"

namespace {

using gtk_test::ChildProcess;

// Every signal that asks a program to end (from a user, a terminal that hung up, a session that
// closes) becomes an exit request that the application may hold back for its clean-up.
TEST(GtkProcess, VetoedExitKeepsTheLoopAliveAndTheOneThatPassesGivesTheExitStatus) {
    // Four children one after the other share one budget below the test's limit (120 s, both
    // scaled alike), so a slow step fails naming itself instead of the whole test timing out
    // without a word.
    using namespace std::chrono_literals;
    const test_support::WaitBudget budget(105s);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        auto child = ChildProcess::start("exit_veto", {}, std::filesystem::current_path(),
                                         {fmt::format("GTK_TEST_ID=org.example.gtk.veto.{}.{}", getpid(), signal)});
        ASSERT_TRUE(child);
        const auto ready_limit = budget.limit(60s);
        ASSERT_EQ(child->read_line(ready_limit), "ready")
            << "no \"ready\" from the child within " << test_support::scaled(ready_limit);
        ASSERT_EQ(::kill(child->pid(), signal), 0);
        const auto lines_limit = budget.limit(30s);
        const std::vector<std::string> lines = child->read_until("run returned 3", lines_limit);
        EXPECT_EQ(lines, (std::vector<std::string>{"exit-requested none", "vetoed", "alive", "exit-requested 3", "exit",
                                                   "run returned 3"}))
            << "the lines after the signal, read for at most " << test_support::scaled(lines_limit);
        const auto exit_limit = budget.limit(15s);
        EXPECT_EQ(child->wait_exit(exit_limit), 3)
            << "the child's exit status, waited for at most " << test_support::scaled(exit_limit);
    }
}

TEST(GtkProcess, SignalDuringAssemblyWaitsForTheLoopAndEndsWithZero) {
    auto child = ChildProcess::start("early_signal", {}, std::filesystem::current_path(),
                                     {fmt::format("GTK_TEST_ID=org.example.gtk.early.{}", getpid())});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->read_until("run returned 0", std::chrono::seconds(30)),
              (std::vector<std::string>{"raised", "exit-requested none", "exit", "run returned 0"}));
    EXPECT_EQ(child->wait_exit(), 0);
}

TEST(GtkProcess, SecondInstanceHandsItsArgumentsOverAndExitsWithZero) {
    const std::string identifier = fmt::format("org.example.gtk.single.{}", getpid());
    const std::string id = "GTK_TEST_ID=" + identifier;
    // The per-user folder of this identifier (its lock file stays there) goes with the test.
    struct RemoveFolder {
        std::filesystem::path folder;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remove_folder{framework::default_single_instance_folder(identifier)};
    // The steps' limits add up to 100 s, below the test's 120 s (all scaled alike).
    using namespace std::chrono_literals;
    auto first = ChildProcess::start("single_instance", {}, std::filesystem::current_path(), {id});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->read_line(40s), "ready")
        << "no \"ready\" from the first instance within " << test_support::scaled(40s);

    const std::filesystem::path elsewhere = std::filesystem::temp_directory_path();
    auto second = ChildProcess::start("single_instance", {"--open", "file name.txt"}, elsewhere, {id});
    ASSERT_TRUE(second);
    // The second launch ends without ever showing a window.
    EXPECT_EQ(second->read_all(15s), std::vector<std::string>{});
    EXPECT_EQ(second->wait_exit(10s), 0)
        << "the second instance's exit status, waited for at most " << test_support::scaled(10s);

    auto handed = first->read_line(10s);
    ASSERT_TRUE(handed) << "no hand-over line from the first instance within " << test_support::scaled(10s);
    ASSERT_TRUE(handed->starts_with("second-launch ")) << *handed;
    auto message = framework::Json::parse(handed->substr(std::string_view("second-launch ").size()));
    ASSERT_TRUE(message["args"].is_array());
    ASSERT_GE(message["args"].size(), 2U);
    const auto& args = message["args"];
    EXPECT_EQ(args[args.size() - 2], "--open");
    EXPECT_EQ(args[args.size() - 1], "file name.txt");
    EXPECT_EQ(message["cwd"], elsewhere.string());
    EXPECT_EQ(first->read_until("run returned 0", 15s), std::vector<std::string>{"run returned 0"});
    EXPECT_EQ(first->wait_exit(10s), 0)
        << "the first instance's exit status, waited for at most " << test_support::scaled(10s);
}

TEST(GtkProcess, RestartCannotBeHeldBackAndStartsTheExecutableAfresh) {
    auto child = ChildProcess::start("restart", {"--some-flag", "two words"}, std::filesystem::current_path(),
                                     {fmt::format("GTK_TEST_ID=org.example.gtk.restart.{}", getpid())});
    ASSERT_TRUE(child);
    // One process id throughout: the restart replaces the program in place, with its arguments.
    // Two starts of the program, each with its first page: 85 s for the lines and 25 s for the
    // exit, below the test's 120 s (all scaled alike).
    EXPECT_EQ(child->read_until("run returned 0", std::chrono::seconds(85)),
              (std::vector<std::string>{"ready", "restart requested", "exit", "ready after restart: --some-flag two words",
                                        "exit requested", "exit", "run returned 0"}))
        << "the lines of both runs, read for at most " << test_support::scaled(std::chrono::seconds(85));
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(25)), 0)
        << "the exit status, waited for at most " << test_support::scaled(std::chrono::seconds(25));
}

// A quit that arrives while a restart is under way ends the program: one that comes while the
// restart request is handled, or once the loop has ended and the program is about to start again,
// waits in the signal pipe that no loop reads any more, and the restart gives way to it.
TEST(GtkProcess, AQuitDuringARestartEndsTheProgram) {
    using namespace std::chrono_literals;
    for (const char* moment : {"request", "loop-ended"}) {
        SCOPED_TRACE(moment);
        auto child = ChildProcess::start(
            "restart", {}, std::filesystem::current_path(),
            {fmt::format("GTK_TEST_ID=org.example.gtk.restart-quit.{}", getpid()),
             fmt::format("GTK_TEST_QUIT_DURING_RESTART={}", moment)});
        ASSERT_TRUE(child);
        // 45 s for the lines and 10 s for the exit, twice, below the test's 120 s (on a quiet machine).
        EXPECT_EQ(child->read_until("run returned 0", test_support::scaled(45s)),
                  (std::vector<std::string>{"ready", "restart requested", "exit", "run returned 0"}));
        EXPECT_EQ(child->wait_exit(test_support::scaled(10s)), 0);
    }
}

// The other half: a quit that arrives while the program is being replaced reaches the new program,
// which starts with the signals blocked and the quit pending; it takes the quit up once its loop
// runs and ends through its exit handling.
TEST(GtkProcess, AQuitHandedOverByARestartEndsTheNewProgram) {
    using namespace std::chrono_literals;
    auto child = ChildProcess::start("handed_over", {}, std::filesystem::current_path(),
                                     {fmt::format("GTK_TEST_ID=org.example.gtk.handed-over.{}", getpid())},
                                     gtk_test::Stream::Output, SIGTERM);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->read_until("run returned 0", test_support::scaled(45s)),
              (std::vector<std::string>{"exit-requested none", "exit", "run returned 0"}));
    EXPECT_EQ(child->wait_exit(test_support::scaled(10s)), 0);
}

// A page's console messages and its uncaught errors show on the program's standard error.
TEST(GtkProcess, PageConsoleMessagesAndErrorsGoToStandardError) {
    auto child = ChildProcess::start("console", {}, std::filesystem::current_path(),
                                     {fmt::format("GTK_TEST_ID=org.example.gtk.console.{}", getpid())},
                                     gtk_test::Stream::Error);
    ASSERT_TRUE(child);
    bool error_line = false, log_line = false, thrown_line = false;
    std::vector<std::string> seen;
    // 60 s for the three lines and 30 s for the exit, below the test's 120 s (all scaled alike).
    const test_support::WaitBudget lines_budget(std::chrono::seconds(60));
    while (!(error_line && log_line && thrown_line)) {
        auto line = child->read_line(lines_budget.limit(std::chrono::seconds(60)));
        if (!line) {
            break;
        }
        seen.push_back(*line);
        error_line = error_line || line->ends_with("CONSOLE ERROR page said: hello");
        log_line = log_line || line->ends_with("CONSOLE LOG page logged 42");
        thrown_line = thrown_line || (line->find("CONSOLE JS ERROR") != std::string::npos &&
                                      line->ends_with("Error: thrown by the page"));
    }
    std::string output;
    for (const auto& line : seen) {
        output += line + "\n";
    }
    EXPECT_TRUE(error_line) << output;
    EXPECT_TRUE(log_line) << output;
    EXPECT_TRUE(thrown_line) << output;
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    EXPECT_EQ(child->wait_exit(), 0);
}

} // namespace
