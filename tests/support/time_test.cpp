/*
 * Tests format_local, which renders a system_clock time in the zone given by TZ using patterns
 * with %.3f, %.6f and %.9f fraction fields and %% for a percent sign, and tests
 * now_millis_since_epoch. The log pattern is compared with the date command for zones with
 * half-hour offsets, daylight saving, a far-future time and times before the epoch. LocalZone sets
 * TZ for one case and restores it when the case ends.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
namespace vtime = support::time;

// Runs the code under a given TZ and restores the previous one. POSIX TZ strings need no zone
// database, so the tests do not depend on tzdata.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // An unset TZ is remembered as an empty optional, so the destructor unsets it again instead of
    // setting it to an empty string.
    if (const char* old = std::getenv("TZ")) {
      m_previous = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Runs at the end of each loop pass, so the next case, and later tests, never see the previous
  // zone.
  ~LocalZone() {
    if (m_previous) {
      ::setenv("TZ", m_previous->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> m_previous;
};

// GNU date is the outside reference for the calendar part and the offset.
std::string date_command(const char* zone, std::int64_t seconds, const char* format) {
  // The single quotes keep zone strings with commas and slashes in one argument. The @ form takes
  // whole seconds, so the caller splits off the milliseconds.
  const std::string command = std::string("TZ='") + zone + "' date -d @" + std::to_string(seconds) +
                              " '+" + format + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    out += buffer;
  }
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(TimeTest, LogPatternMatchesGnuDateWithMilliseconds) {
  struct Case {
    const char* zone;
    std::int64_t millis;
  };
  const Case cases[] = {
      {"UTC0", 0},
      {"UTC0", 1'741'356'309'042},
      {"IST-5:30", 1'741'356'309'999},        // +0530
      {"NST3:30NDT,M3.2.0,M11.1.0", 1'751'356'309'007},  // summer: -0230
      {"NST3:30NDT,M3.2.0,M11.1.0", 1'736'000'000'100},  // winter: -0330
      {"XYZ-14", 4'102'444'799'500},          // +1400, end of 2099 in UTC
      {"UTC0", -1},                           // just before the epoch
      {"CET-1CEST,M3.5.0,M10.5.0/3", -86'400'001},
  };
  for (const auto& c : cases) {
    const LocalZone zone(c.zone);
    const system_clock::time_point when{milliseconds(c.millis)};
    // Floor division. For -1 ms, seconds is -((1 + 999) / 1000) = -1 and fraction is -1 + 1000 =
    // 999. For -86,400,001 it gives -86,401 and 999. Plain division would give 0 and a fraction of
    // -1.
    const std::int64_t seconds = c.millis >= 0 ? c.millis / 1000 : -((-c.millis + 999) / 1000);
    const std::int64_t fraction = c.millis - seconds * 1000;
    char millis_text[8];
    // %03lld pads to three digits, so 42 ms prints as .042.
    std::snprintf(millis_text, sizeof millis_text, ".%03lld", static_cast<long long>(fraction));
    const std::string expected = date_command(c.zone, seconds, "%Y-%m-%d %H:%M:%S") + millis_text +
                                 " " + date_command(c.zone, seconds, "%z");
    EXPECT_EQ(vtime::format_local(when, vtime::LOG_TIMESTAMP_PATTERN), expected) << c.zone << " " << c.millis;
  }
}

TEST(TimeTest, FractionsTruncateAndLiteralPercentSurvives) {
  const LocalZone zone("UTC0");
  // One day plus 123,456,789 ns. The six-digit result .123456 shows the fraction is cut rather
  // than rounded, since rounding would give .123457.
  const system_clock::time_point when{nanoseconds(1'000'000'000LL * 86'400 + 123'456'789)};
  EXPECT_EQ(vtime::format_local(when, "%H:%M:%S%.3f|%.6f|%.9f"),
            "00:00:00.123|.123456|.123456789");
  // %% yields one percent sign and the text after it is copied as is, so "%%.3f" prints literally
  // instead of as a fraction.
  EXPECT_EQ(vtime::format_local(when, "100%% %%.3f %Y"), "100% %.3f 1970");
  EXPECT_EQ(vtime::format_local(when, ""), "");
  EXPECT_EQ(vtime::format_local(when, "%.3f"), ".123");
}

TEST(TimeTest, NowMillisFollowsTheSystemClock) {
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = vtime::now_millis_since_epoch();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Reading the clock just before and just after brackets the value, so the check holds however
  // slow the machine is.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
