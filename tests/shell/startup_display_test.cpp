// The dashboard URL and navigation, the startup error display and the main-thread dispatch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logging.hpp"
#include "startup/ui_dispatch.hpp"
#include "startup_harness.hpp"
#include "window/main_window.hpp"

namespace {

using shell_test::StartupApp;
using window::main_window::backend_dashboard_url;
using window::main_window::navigate_main_window_to_backend;

const std::string IDENTITY = "v1-" + std::string(64, 'a');

// backend_dashboard_url removes every existing velmora_bundle pair, with or without a value, keeps
// the other pairs in their order, and appends the given identity as the last query pair.
TEST(BackendDashboardUrl, DropsOldIdentityPairsAndAppendsTheNewOneLast) {
  struct Case {
    std::string backend;
    std::string expected;
  };
  // Traced from the second case: "?a=1&velmora_bundle=old&b=x+y" keeps a=1 and b=x+y as they were,
  // drops the old pair and appends the new one, giving "?a=1&b=x+y&velmora_bundle=" plus the
  // identity. A bare "?" ends the same as no query at all.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:6185/", "http://127.0.0.1:6185/?velmora_bundle=" + IDENTITY},
      {"http://127.0.0.1:6185/?a=1&velmora_bundle=old&b=x+y",
       "http://127.0.0.1:6185/?a=1&b=x+y&velmora_bundle=" + IDENTITY},
      {"http://127.0.0.1:6185/?velmora_bundle=1&velmora_bundle=2&velmora_bundle",
       "http://127.0.0.1:6185/?velmora_bundle=" + IDENTITY},
      // The name is compared decoded; kept pairs come back in the serializer's form.
      {"http://127.0.0.1:6185/?velmora%5Fbundle=old&%61=1&c=%7E",
       "http://127.0.0.1:6185/?a=1&c=%7E&velmora_bundle=" + IDENTITY},
      // A similar name is somebody else's pair.
      {"http://127.0.0.1:6185/?Velmora_Bundle=x", "http://127.0.0.1:6185/?Velmora_Bundle=x&velmora_bundle=" + IDENTITY},
      // Path and fragment stay.
      {"http://localhost:6185/app/?x=1#/chat", "http://localhost:6185/app/?x=1&velmora_bundle=" + IDENTITY + "#/chat"},
      {"http://127.0.0.1:6185/?", "http://127.0.0.1:6185/?velmora_bundle=" + IDENTITY},
  };
  // Every case must parse first; the assertion prints the error so that a failing case names its
  // own input.
  for (const auto& c : cases) {
    auto url = backend_dashboard_url(c.backend, IDENTITY);
    ASSERT_TRUE(url.has_value()) << c.backend << ": " << url.error();
    EXPECT_EQ(*url, c.expected) << c.backend;
  }
  // The identity is encoded like any form value.
  EXPECT_EQ(backend_dashboard_url("http://127.0.0.1:6185/", "a b&c").value(),
            "http://127.0.0.1:6185/?velmora_bundle=a+b%26c");
}

// Each error is "Invalid backend dashboard URL", then the input in double quotes, then the
// parser's reason. Port 99999 does not fit in 16 bits, hence "invalid port number".
TEST(BackendDashboardUrl, ParseFailureNamesTheQuotedUrlAndTheReason) {
  EXPECT_EQ(backend_dashboard_url("not a url", IDENTITY).error(),
            "Invalid backend dashboard URL \"not a url\": relative URL without a base");
  EXPECT_EQ(backend_dashboard_url("http://127.0.0.1:99999/", IDENTITY).error(),
            "Invalid backend dashboard URL \"http://127.0.0.1:99999/\": invalid port number");
  // Quotes inside the input are backslash-escaped within the quoted copy, so say "hi" appears as
  // \"hi\".
  EXPECT_EQ(backend_dashboard_url("say \"hi\"", IDENTITY).error(),
            "Invalid backend dashboard URL \"say \\\"hi\\\"\": relative URL without a base");
}

// The navigation script is window.location.replace with the target written as an escaped string
// literal. The cases run one after another on one app, so each checks only the newest script.
TEST(NavigateMainWindow, ScriptTargetsTheDashboardUrl) {
  struct Case {
    std::optional<std::string> identity;
    std::string backend;
    std::string script;
  };
  const std::vector<Case> cases = {
      {IDENTITY, "http://127.0.0.1:6185/?velmora_bundle=old",
       "window.location.replace(\"http://127.0.0.1:6185/?velmora_bundle=" + IDENTITY + "\");"},
      // The identity is trimmed before use.
      {"  " + IDENTITY + "\n", "http://127.0.0.1:6185/",
       "window.location.replace(\"http://127.0.0.1:6185/?velmora_bundle=" + IDENTITY + "\");"},
      // Without an identity (a blank one counts as none) the URL goes as held, query untouched.
      {std::nullopt, "http://127.0.0.1:6185/?velmora_bundle=old",
       "window.location.replace(\"http://127.0.0.1:6185/?velmora_bundle=old\");"},
      {" \t", "http://127.0.0.1:6185/", "window.location.replace(\"http://127.0.0.1:6185/\");"},
      // Quotes in the target cannot break out of the string.
      {std::nullopt, "http://127.0.0.1:6185/\"'</script>", "window.location.replace(\"http://127.0.0.1:6185/\\\"'</script>\");"},
  };
  // One started app serves every case; each call adds a script to the same main window.
  StartupApp app;
  app.start();
  for (const auto& c : cases) {
    std::expected<void, std::string> result;
    // on_loop runs the call on the event loop and waits for it, so result is set before it is
    // read.
    app.on_loop([&] { result = navigate_main_window_to_backend(app.handle(), c.backend, c.identity); });
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto scripts = app.main_window().scripts;
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(), c.script);
  }
}

// An unparsable URL fails before the window is used, so no script is recorded. A failing eval is
// wrapped as "Failed to navigate to backend dashboard: " plus the platform's reason.
TEST(NavigateMainWindow, FailuresAnswerTheirMessages) {
  StartupApp app;
  app.start();
  std::expected<void, std::string> result;

  app.on_loop([&] { result = navigate_main_window_to_backend(app.handle(), "::bad::", IDENTITY); });
  EXPECT_EQ(result.error(), "Invalid backend dashboard URL \"::bad::\": relative URL without a base");
  EXPECT_TRUE(app.main_window().scripts.empty()) << "the window is not touched";

  // platform.fail makes the named platform operation fail with the given message from now on.
  app.platform.fail("eval", "web view crashed");
  app.on_loop([&] {
    result = navigate_main_window_to_backend(app.handle(), "http://127.0.0.1:6185/", std::nullopt);
  });
  EXPECT_EQ(result.error(), "Failed to navigate to backend dashboard: web view crashed");
}

// Built with no main window, navigation answers with the unavailable-window message instead of
// evaluating a script.
TEST(NavigateMainWindow, MissingMainWindow) {
  StartupApp app("http://127.0.0.1:6185/", /*with_main_window=*/false);
  app.start();
  std::expected<void, std::string> result;
  app.on_loop([&] { result = navigate_main_window_to_backend(app.handle(), "http://127.0.0.1:6185/", IDENTITY); });
  EXPECT_EQ(result.error(), "Main window is unavailable after backend startup.");
}

// startup_error_offers_repair is a case-sensitive prefix check against two fixed prefixes. A
// lower-case first letter, a leading blank, a different word, a string one byte shorter than a
// prefix, and the empty string all answer false.
TEST(StartupErrorRepair, PrefixesMatchByteForByte) {
  struct Case {
    std::string message;
    bool repair;
  };
  const std::vector<Case> cases = {
      {"Packaged resources are unavailable for Velmora Desktop 4.29.3. direct: missing. Please run", true},
      {"Packaged resources are unavailable for Velmora Desktop ", true},
      {"packaged resources are unavailable for Velmora Desktop 4.29.3.", false},
      // One byte short of the prefix (its final blank).
      {"Packaged resources are unavailable for Velmora Desktop", false},
      {"A different or stale Velmora WebUI is already serving", true},
      {"A different or stale Velmora WebUI is already serving the Desktop port: expected index x", true},
      {"A different or stale Velmora backend is already serving the Desktop port", false},
      {" A different or stale Velmora WebUI is already serving", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_dispatch::startup_error_offers_repair(c.message), c.repair) << c.message;
  }
}

// show_startup_error writes the message to stderr and the startup log, retitles the main window,
// renders the message with one script, and unminimizes, shows and focuses the window.
TEST(StartupError, ShowsTheErrorInTheStartupPageAndBringsTheWindowUp) {
  StartupApp app;
  app.start();
  // A silent launch left the window hidden and it was minimised since.
  ASSERT_TRUE(app.handle().get_window("main")->minimize().has_value());
  const std::string message =
      "A different or stale Velmora WebUI is already serving the Desktop port: \"x\"\nline two";

  // Capture covers only the on_loop call, so err holds just what show_startup_error wrote.
  testing::internal::CaptureStderr();
  app.on_loop([&] { ui_dispatch::show_startup_error(app.handle(), message); });
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Velmora startup failed: " + message + "\n"), std::string::npos) << err;
  const auto window = app.main_window();
  EXPECT_EQ(window.title, "Velmora - 启动失败 / Startup failed");
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
  // The single script keeps the message and the repair flag on window globals and calls the page's
  // display function only when it is defined. The flag is true because the message starts with the
  // stale-WebUI prefix.
  ASSERT_EQ(window.scripts.size(), 1u);
  EXPECT_EQ(window.scripts[0],
            "(() => { const message = \"A different or stale Velmora WebUI is already serving the "
            "Desktop port: \\\"x\\\"\\nline two\"; window.__velmoraPendingStartupError = message; "
            "window.__velmoraStartupRepairAvailable = true; if (typeof "
            "window.__velmoraShowStartupError === 'function') { "
            "window.__velmoraShowStartupError(message); } })();");
  // One line in the log: the message's line break is written as "\n".
  EXPECT_NE(shell_test::read_file(app.env.log_path())
                .find("[startup] startup error: " + logging::escape_line_breaks(message) + "\n"),
            std::string::npos);
  // With a main window to show the error in, no exit is requested.
  EXPECT_TRUE(app.exit_requests().empty());
}

// With repair false the flag is written as false. The invalid byte 0xFF is replaced by the UTF-8
// encoding of U+FFFD, EF BF BD, so the script stays valid UTF-8.
TEST(StartupError, RepairFlagFalseAndInvalidUtf8Repaired) {
  EXPECT_EQ(ui_dispatch::startup_error_script("bad \xff byte", false),
            "(() => { const message = \"bad \xEF\xBF\xBD byte\"; window.__velmoraPendingStartupError = "
            "message; window.__velmoraStartupRepairAvailable = false; if (typeof "
            "window.__velmoraShowStartupError === 'function') { "
            "window.__velmoraShowStartupError(message); } })();");
}

// Every window step fails here. The log lists each failure in the order set_title, eval,
// unminimize, show, focus, after the "startup error" line, so one failure does not stop the later
// steps.
TEST(StartupError, EveryFailedWindowStepIsLoggedAndTheNextStillRuns) {
  StartupApp app;
  app.start();
  for (const char* op : {"set_title", "eval", "unminimize", "show", "focus"}) {
    app.platform.fail(op, std::string(op) + " refused");
  }
  testing::internal::CaptureStderr();
  app.on_loop([&] { ui_dispatch::show_startup_error(app.handle(), "boom"); });
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(app.startup_log(), (std::vector<std::string>{
                                   "startup error: boom",
                                   "failed to set startup error window title: set_title refused",
                                   "failed to render startup error in startup shell: eval refused",
                                   "failed to unminimize startup error window: unminimize refused",
                                   "failed to show startup error window: show refused",
                                   "failed to focus startup error window: focus refused",
                               }));
}

// With no main window, the dispatched display logs that the window was not found and requests exit
// code 1. exit_code waits for the loop to end, with a scaled deadline.
TEST(StartupError, WithoutMainWindowTheApplicationIsAskedToExit) {
  StartupApp app("http://127.0.0.1:6185/", /*with_main_window=*/false);
  app.start();
  testing::internal::CaptureStderr();
  ui_dispatch::show_startup_error_on_main_thread(app.handle(), "backend gone");
  EXPECT_EQ(app.exit_code(), std::optional<int>(1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Velmora startup failed: backend gone\n"), std::string::npos);
  EXPECT_EQ(app.exit_requests(), (std::vector<std::optional<int>>{1}));
  EXPECT_EQ(app.startup_log(), (std::vector<std::string>{
                                   "startup error: backend gone",
                                   "failed to display startup error: main window not found",
                               }));
}

// The probe job records whether it ran on the main thread. The promise lets the test wait for it
// with a scaled deadline.
TEST(MainThreadDispatch, RunsTheJobOnTheLoopOrNamesTheTaskWhenPostingFails) {
  StartupApp app;
  app.start();
  std::promise<bool> ran;
  auto posted = ui_dispatch::run_on_main_thread_dispatch(
      app.handle(), "probe", [&] { ran.set_value(app.handle().on_main_thread()); });
  ASSERT_TRUE(posted.has_value());
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(test_support::scaled(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_TRUE(future.get());

  // Once post fails, the error names the task in single quotes, followed by the platform's reason.
  app.platform.fail("post", "event loop is gone");
  bool dropped_job_ran = false;
  posted = ui_dispatch::run_on_main_thread_dispatch(app.handle(), "navigate backend",
                                                    [&] { dropped_job_ran = true; });
  EXPECT_EQ(posted.error(), "Failed to dispatch 'navigate backend' on main thread: event loop is gone");

  // A failed dispatch of the startup error is only logged, with the dispatch error and the
  // original message, and nothing reaches stderr because the display never runs.
  testing::internal::CaptureStderr();
  ui_dispatch::show_startup_error_on_main_thread(app.handle(), "original message");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is shown";
  EXPECT_EQ(app.startup_log(),
            std::vector<std::string>{
                "failed to dispatch startup error to main thread: Failed to dispatch 'show startup "
                "error' on main thread: event loop is gone; original: original message"});
  // Clearing the failure and draining the loop shows the job refused by post was not queued for
  // later.
  app.platform.clear_failure("post");
  ASSERT_TRUE(app.platform.drain());
  EXPECT_FALSE(dropped_job_ran);
}

}  // namespace
