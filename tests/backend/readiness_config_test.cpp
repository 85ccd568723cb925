// Readiness configuration: clamped millisecond variables with their lines, the probe path, the
// overall limit, the heartbeat location and the once-computed ping time-outs.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backend/config.hpp"
#include "backend/runtime.hpp"
#include "backend_test_support.hpp"

namespace {

using namespace backend_test;
using namespace backend::config;

// Each case gives the raw text, the fallback, the range, the value expected back and the single
// log line expected, or none. Traced from the rows: surrounding spaces and a leading '+' are
// accepted (" +1500 " gives 1500). Zero, a sign alone, a negative, empty or non-numeric text all
// give the fallback with an "invalid" line. Values outside the range are clamped to the nearer
// bound with a line, while the bounds themselves pass silently.
TEST(ReadinessConfig, ClampedValueCases) {
  struct Case {
    std::string raw;
    std::uint64_t fallback, minimum, maximum;
    std::uint64_t result;
    std::optional<std::string> line;
  };
  // The name only shapes the log lines: the raw text is handed in directly, so no environment
  // variable is read here.
  const std::string name = "VELMORA_BACKEND_READY_POLL_INTERVAL_MS";
  // "20" with minimum 50 comes back as 50, but "0" is not clamped to 50: it is treated as invalid
  // and takes the fallback of 300.
  const std::vector<Case> cases = {
      {"20", 300, 50, 10000, 50, name + "='20' is below minimum 50ms, clamped to 50ms"},
      {"0", 300, 50, 10000, 300, "invalid " + name + "='0', fallback to 300ms"},
      {" +1500 ", 300, 50, 10000, 1500, std::nullopt},
      {" abc ", 300, 50, 10000, 300, "invalid " + name + "=' abc ', fallback to 300ms"},
      {"-5", 300, 50, 10000, 300, "invalid " + name + "='-5', fallback to 300ms"},
      {"+", 300, 50, 10000, 300, "invalid " + name + "='+', fallback to 300ms"},
      {"", 300, 50, 10000, 300, "invalid " + name + "='', fallback to 300ms"},
      {"1000000", 60000, 5000, 900000, 900000,
       name + "='1000000' is above maximum 900000ms, clamped to 900000ms"},
      // Within 128 bits: a number, above every maximum.
      {"99999999999999999999999", 300, 50, 10000, 10000,
       name + "='99999999999999999999999' is above maximum 10000ms, clamped to 10000ms"},
      // Beyond 128 bits: not a number.
      {"999999999999999999999999999999999999999999", 300, 50, 10000, 300,
       "invalid " + name + "='999999999999999999999999999999999999999999', fallback to 300ms"},
      {"50", 300, 50, 10000, 50, std::nullopt},
      {"10000", 300, 50, 10000, 10000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<std::string> lines;
    // The sink copies each string_view into an owned string, since the view is only known to be
    // valid during the callback.
    const auto value = parse_clamped_timeout_env(c.raw, name, c.fallback, c.minimum, c.maximum,
                                                 [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(value, c.result);
    // Exactly one line is expected when a line is given, so a parse that logged twice or added a
    // second line fails here.
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// An unset variable gives the default path with no line. Surrounding spaces are trimmed, and a
// missing leading slash is added with a line. Blank or non-UTF-8 text falls back to the default
// with a line. That line shows the bad byte as the UTF-8 replacement character, not raw.
TEST(ReadinessConfig, ProbePathCases) {
  struct Case {
    std::optional<std::string> raw;
    std::string path;
    std::optional<std::string> line;
  };
  const std::string name = "VELMORA_BACKEND_READY_HTTP_PATH";
  const std::vector<Case> cases = {
      {std::nullopt, "/api/stat/start-time", std::nullopt},
      {"  /health ", "/health", std::nullopt},
      {"api/health", "/api/health",
       name + " is missing leading '/': 'api/health', normalized to '/api/health'"},
      {"   ", "/api/stat/start-time", name + " is empty/whitespace, fallback to default '/api/stat/start-time'"},
      {"/x\xff", "/api/stat/start-time",
       name + " contains non-UTF-8 value '/x\xEF\xBF\xBD', fallback to default '/api/stat/start-time'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    // The raw value is nullopt for the unset case, which must yield the default without a line.
    ScopedEnv env(name, c.raw);
    // The probe and poll variables are cleared so their defaults apply silently and the only line
    // left to compare is the path's.
    ScopedEnv probe("PROBE_MS", std::nullopt);
    ScopedEnv poll("POLL_MS", std::nullopt);
    std::vector<std::string> lines;
    // The arguments are: the path variable and its default, then the probe variable with default
    // 60 and range 100 to 30000, then the poll variable with default 300 and range 50 to 10000,
    // then the sink.
    const auto config = backend_readiness_config(name, DEFAULT_READY_HTTP_PATH, "PROBE_MS", 60, 100,
                                                 30000, "POLL_MS", 300, 50, 10000,
                                                 [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(config.ready_http_path, c.path);
    // Defaults are not compared with the range: a probe default of 60 stays 60.
    EXPECT_EQ(config.probe_timeout_ms, 60u);
    // The poll default of 300 lies inside 50 to 10000 anyway; the probe check above is the one
    // that shows defaults skip the range.
    EXPECT_EQ(config.poll_interval_ms, 300u);
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The first argument selects packaged mode, followed by the variable's name, the default for a
// custom plan (20000) and the default for a packaged one (900000). Unset, invalid, negative and
// non-UTF-8 text all give the defaults. "0" means no limit for a custom plan but still 900000 when
// packaged, and a valid value applies to both.
TEST(ReadinessConfig, OverallLimitCases) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> raw;
    std::optional<milliseconds> custom;
    std::optional<milliseconds> packaged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, milliseconds(20000), milliseconds(900000)},
      {"abc", milliseconds(20000), milliseconds(900000)},
      {"0", std::nullopt, milliseconds(900000)},
      {" +1234 ", milliseconds(1234), milliseconds(1234)},
      {"-1", milliseconds(20000), milliseconds(900000)},
      {"\xff", milliseconds(20000), milliseconds(900000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    // BACKEND_TIMEOUT_ENV must name the variable set here; otherwise the " +1234 " row would read
    // the defaults instead.
    ScopedEnv env("VELMORA_BACKEND_TIMEOUT_MS", c.raw);
    EXPECT_EQ(resolve_backend_timeout_ms(false, BACKEND_TIMEOUT_ENV, 20000, 900000), c.custom);
    EXPECT_EQ(resolve_backend_timeout_ms(true, BACKEND_TIMEOUT_ENV, 20000, 900000), c.packaged);
  }
}

// A root given directly wins, then the root variable unless it is blank, then the fallback root. A
// blank relative part, or no root at all, gives nullopt.
TEST(ReadinessConfig, HeartbeatPathCases) {
  const std::string relative = "data/backend-startup-heartbeat.json";
  {
    ScopedEnv root("VELMORA_ROOT", "/env/root");
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::filesystem::path("/given"), std::nullopt, relative),
              std::filesystem::path("/given/data/backend-startup-heartbeat.json"));
    // With no given root, the root variable is used even though a fallback root is present.
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::nullopt, std::filesystem::path("/fb"), relative),
              std::filesystem::path("/env/root/data/backend-startup-heartbeat.json"));
    // A blank relative part gives nullopt even when a root is given.
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::filesystem::path("/given"), std::nullopt, "  "),
              std::nullopt);
  }
  {
    // A root variable that is only spaces counts as unset, so the fallback root is used, and with
    // no fallback there is no path.
    ScopedEnv root("VELMORA_ROOT", "   ");
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::nullopt, std::nullopt, relative), std::nullopt);
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::nullopt, std::filesystem::path("/fb"), relative),
              std::filesystem::path("/fb/data/backend-startup-heartbeat.json"));
  }
  {
    // An empty root given by the plan yields the relative path itself.
    EXPECT_EQ(resolve_backend_startup_heartbeat_path(std::filesystem::path(""), std::nullopt, relative),
              std::filesystem::path(relative));
  }
}

// The host is lowercased and surrounding whitespace dropped. An empty path gets a slash, and
// http's port 80 is removed while other ports, queries and unknown schemes are kept. Unparsable or
// blank text returns the fallback unchanged.
TEST(ReadinessConfig, BackendUrlNormalisation) {
  const std::string fallback = "http://127.0.0.1:6185/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  http://LOCALHOST:8080  ", "http://localhost:8080/"},
      {"http://127.0.0.1:6185", "http://127.0.0.1:6185/"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x"},
      {"https://example.com:8443/a?b", "https://example.com:8443/a?b"},
      {"foo://host:1?q", "foo://host:1/?q"},
      {"not a url", fallback},
      {"", fallback},
      {" \t ", fallback},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(normalize_backend_url(raw, fallback), expected);
  }
}

// The body of PingTimeOutsAreComputedOnceWithTheirLines, which needs a process where nothing has
// asked for the ping time-outs yet.
void check_ping_timeouts_computed_once() {
  DesktopLogCapture log;
  // " 20 " trims to 20, which is below the minimum of 50, so both time-outs below come out as 50
  // with one clamping line.
  ScopedEnv ping("VELMORA_BACKEND_PING_TIMEOUT_MS", " 20 ");
  ScopedEnv bridge("VELMORA_BRIDGE_BACKEND_PING_TIMEOUT_MS", std::nullopt);
  // The bridge value is asked for first with its own variable unset, and still yields 50, so it
  // takes the ping time-out rather than a default of its own.
  EXPECT_EQ(backend::runtime::bridge_backend_ping_timeout_ms(), 50u);
  EXPECT_EQ(backend::runtime::backend_ping_timeout_ms(), 50u);
  {
    // The new values are ignored: both results were fixed by the first calls in this process.
    ScopedEnv changed("VELMORA_BACKEND_PING_TIMEOUT_MS", "1500");
    ScopedEnv changed_bridge("VELMORA_BRIDGE_BACKEND_PING_TIMEOUT_MS", "999");
    EXPECT_EQ(backend::runtime::backend_ping_timeout_ms(), 50u);
    EXPECT_EQ(backend::runtime::bridge_backend_ping_timeout_ms(), 50u);
  }
  // Four calls leave a single line, so the clamping is logged only when the value is computed.
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "VELMORA_BACKEND_PING_TIMEOUT_MS=' 20 ' is below minimum 50ms, clamped to 50ms"});

  // The probe time-out inherits the (once-computed) ping time-out when its variable is unset.
  launch_plan::LaunchPlan plan;
  // A heartbeat path set on the plan is used as it stands.
  plan.startup_heartbeat_path = "/tmp/hb.json";
  ScopedEnv probe("VELMORA_BACKEND_READY_PROBE_TIMEOUT_MS", std::nullopt);
  // 1000000 is above the idle maximum, so it is clamped to 900000 and logged once.
  ScopedEnv idle("VELMORA_BACKEND_STARTUP_IDLE_TIMEOUT_MS", "1000000");
  const auto readiness = backend::runtime::backend_readiness_config(plan);
  EXPECT_EQ(readiness.probe_timeout_ms, 50u);
  EXPECT_EQ(readiness.startup_idle_timeout_ms, 900000u);
  EXPECT_EQ(readiness.startup_heartbeat_path, std::filesystem::path("/tmp/hb.json"));
  EXPECT_EQ(log.count("VELMORA_BACKEND_STARTUP_IDLE_TIMEOUT_MS='1000000' is above maximum 900000ms, "
                      "clamped to 900000ms"),
            1u);
}

// Runs the check in the death test's child and ends the child: gtest prints nothing there, so
// the failures go to standard error, which the death test shows when the code is not 0.
[[noreturn]] void check_ping_timeouts_and_exit() {
  // Collects every assertion result raised inside the check instead of letting gtest report it,
  // since nothing would be printed in this child.
  testing::TestPartResultArray results;
  {
    // Intercepting all threads catches failures raised from any thread the check might touch, not
    // only this one.
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    check_ping_timeouts_computed_once();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& result = results.GetTestPartResult(i);
    if (result.failed()) {
      ++failures;
      // Each failure is printed as file:line: message; "?" stands in when gtest has no file name.
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.message());
    }
  }
  // _Exit ends the child at once, without exit handlers or static destructors, and gives 0 only
  // when no check failed, which is what ExitedWithCode(0) requires.
  std::_Exit(failures == 0 ? 0 : 1);
}

// The ping time-outs are computed once per process, so the check runs in a fresh process of its
// own whatever ran before it in this one: the "threadsafe" death-test style starts this binary
// again for this test alone.
TEST(ReadinessConfig, PingTimeOutsAreComputedOnceWithTheirLines) {
  // The previous style is saved and restored after the check, so later death tests in the binary
  // keep the style they were given.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any standard error output, so only the exit code decides the result.
  EXPECT_EXIT(check_ping_timeouts_and_exit(), testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
