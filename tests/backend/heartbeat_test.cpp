// The startup heartbeat step on real files, with the clocks given by the test.

#include <gtest/gtest.h>

#include <fstream>

#include "backend/readiness.hpp"
#include "backend_test_support.hpp"
#include "support/fd.hpp"

namespace {

using namespace backend_test;
using namespace backend::readiness;
using std::chrono::milliseconds;

// The pid every heartbeat must name. write_heartbeat writes it by default, and step passes it as
// the owner the file must match.
constexpr std::uint32_t PID = 4242;
// The wall clock a step sees unless a test passes another. Its milliseconds equal the
// updated_at_ms the tests write, so a beat at 1'700'000'000'000 is stamped exactly at "now".
const WallTime WALL0 = WallTime(std::chrono::milliseconds(1'700'000'000'000));
// The base for monotonic polls; tests add offsets to it to move time forward without sleeping.
const MonotonicTime MONO0 = MonotonicTime(std::chrono::seconds(1000));

class HeartbeatTest : public ::testing::Test {
 protected:
  // Truncates and rewrites the whole file, so a test can swap a valid beat for a partial or wrong
  // one between two steps.
  void write(std::string_view text) {
    std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
  }
  void write_heartbeat(std::uint64_t updated_at_ms, std::string_view state = "starting",
                       std::uint32_t pid = PID) {
    write("{\"pid\": " + std::to_string(pid) + ", \"state\": \"" + std::string(state) +
          "\", \"updated_at_ms\": " + std::to_string(updated_at_ms) + "}\n");
  }
  void remove() { std::filesystem::remove(m_path); }
  // One poll through the fixture's own tracker, so what was seen carries from call to call. The
  // idle limit defaults to 60000ms, the figure the stale error names.
  std::expected<void, std::string> step(MonotonicTime mono, milliseconds idle = milliseconds(60000),
                                        WallTime wall = WALL0) {
    return step_startup_heartbeat(m_path, PID, wall, mono, idle, m_tracker);
  }

  DesktopLogCapture m_log;
  TempDir m_dir;
  std::filesystem::path m_path = m_dir.path() / "backend-startup-heartbeat.json";
  StartupHeartbeatTracker m_tracker;
};

const std::string FRESH = "backend startup heartbeat is fresh while HTTP dashboard is not ready yet; waiting";
const std::string STALE_LINE = "backend startup heartbeat went stale before HTTP dashboard became ready";

// Before any valid beat has been seen, neither a missing file nor a truncated one counts as
// invalid, and nothing is logged, even hours later.
TEST_F(HeartbeatTest, NothingIsCountedBeforeTheFirstValidHeartbeat) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(step(MONO0 + std::chrono::hours(i)).has_value());
  }
  write("{\"pid\": 4242, \"state\": \"starting\"");
  EXPECT_TRUE(step(MONO0 + std::chrono::hours(6)).has_value());
  EXPECT_FALSE(m_tracker.last_valid_at.has_value());
  EXPECT_EQ(m_tracker.invalid_reads, 0);
  EXPECT_TRUE(m_log.messages().empty());
}

// Polls come 6000ms apart, past the 5000ms idle limit, but updated_at_ms rises by 1000 each time.
// That progress restarts the idle clock, and FRESH is logged only at the first sighting.
TEST_F(HeartbeatTest, AdvancingHeartbeatNeverGoesStaleAndLogsFreshOnce) {
  for (int i = 0; i < 10; ++i) {
    write_heartbeat(1'700'000'000'000 + static_cast<std::uint64_t>(i) * 1000);
    // Each poll is far beyond the idle limit after the first sighting, but the beat advanced.
    EXPECT_TRUE(step(MONO0 + milliseconds(6000) * i, milliseconds(5000)).has_value());
  }
  EXPECT_EQ(m_log.messages(), std::vector<std::string>{FRESH});
}

TEST_F(HeartbeatTest, FrozenHeartbeatGoesStaleNamingTheIdleLimit) {
  write_heartbeat(1'700'000'000'000);
  EXPECT_TRUE(step(MONO0).has_value());
  // Exactly 60000ms after the only sighting still passes; the step fails only at 60001ms, so the
  // limit itself is allowed.
  EXPECT_TRUE(step(MONO0 + milliseconds(60000)).has_value());
  const auto stale = step(MONO0 + milliseconds(60001));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "Backend startup heartbeat went stale after 60000ms without HTTP readiness.");
  EXPECT_EQ(m_log.messages(), (std::vector<std::string>{FRESH, STALE_LINE}));
}

// The beat moves back from ...5000 to ...1000. It is still valid, so no invalid read is counted,
// but last_valid_at stays at ...5000 and the idle time keeps running from MONO0, so the step fails
// at 5001ms.
TEST_F(HeartbeatTest, BackwardsTimeIsValidButNotProgress) {
  write_heartbeat(1'700'000'005'000);
  EXPECT_TRUE(step(MONO0, milliseconds(5000)).has_value());
  write_heartbeat(1'700'000'001'000);
  EXPECT_TRUE(step(MONO0 + milliseconds(5000), milliseconds(5000)).has_value());
  EXPECT_EQ(m_tracker.last_valid_at, WallTime(milliseconds(1'700'000'005'000)));
  EXPECT_FALSE(step(MONO0 + milliseconds(5001), milliseconds(5000)).has_value());
}

TEST_F(HeartbeatTest, OneInvalidReadIsToleratedTwoInARowEndTheWait) {
  write_heartbeat(1'700'000'000'000);
  EXPECT_TRUE(step(MONO0).has_value());
  write("{\"pid\": 42");  // caught mid-write
  EXPECT_TRUE(step(MONO0 + milliseconds(100)).has_value());
  write_heartbeat(1'700'000'000'200);
  EXPECT_TRUE(step(MONO0 + milliseconds(200)).has_value());
  // The valid beat that followed the half-written one reset the count of invalid reads.
  EXPECT_EQ(m_tracker.invalid_reads, 0);

  remove();
  EXPECT_TRUE(step(MONO0 + milliseconds(300)).has_value());
  // A second invalid read in a row ends the wait. The logged age is the wall time minus the last
  // valid beat: WALL0+1234 minus the beat at ...200 gives 1034.
  const auto gone = step(MONO0 + milliseconds(400), milliseconds(60000),
                         WALL0 + milliseconds(1234));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Backend startup heartbeat disappeared or became invalid before HTTP readiness.");
  EXPECT_EQ(m_log.messages().back(),
            "backend startup heartbeat disappeared or became invalid before HTTP dashboard became "
            "ready: last_valid_age_ms=1034");
}

// Each case starts from one valid beat with a fresh tracker, so the bad form must count as exactly
// one tolerated invalid read.
TEST_F(HeartbeatTest, InvalidFileForms) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stopping", R"({"pid": 4242, "state": "stopping", "updated_at_ms": 1700000000000})"},
      {"another pid", R"({"pid": 4243, "state": "starting", "updated_at_ms": 1700000000000})"},
      {"extra member", R"({"pid": 4242, "state": "starting", "updated_at_ms": 1, "x": 1})"},
      {"missing member", R"({"pid": 4242, "state": "starting"})"},
      {"repeated member", R"({"pid": 4242, "pid": 4242, "state": "starting", "updated_at_ms": 1})"},
      {"trailing text", R"({"pid": 4242, "state": "starting", "updated_at_ms": 1} x)"},
      {"unknown state", R"({"pid": 4242, "state": "Starting", "updated_at_ms": 1})"},
      {"negative time", R"({"pid": 4242, "state": "starting", "updated_at_ms": -1})"},
      {"time beyond the clock", R"({"pid": 4242, "state": "starting", "updated_at_ms": 18446744073709551615})"},
      {"pid beyond 32 bits", R"({"pid": 4294967296, "state": "starting", "updated_at_ms": 1})"},
      {"not UTF-8", "{\"pid\": 4242, \"state\": \"starting\", \"updated_at_ms\": 1, \"\xff\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupHeartbeatTracker tracker;
    write_heartbeat(1'700'000'000'000);
    ASSERT_TRUE(step_startup_heartbeat(m_path, PID, WALL0, MONO0, milliseconds(60000), tracker));
    write(c.text);
    ASSERT_TRUE(step_startup_heartbeat(m_path, PID, WALL0, MONO0, milliseconds(60000), tracker));
    EXPECT_EQ(tracker.invalid_reads, 1);
  }
}

TEST_F(HeartbeatTest, AFifoOrAHugeFileIsAnInvalidReadWithoutBlocking) {
  const auto fifo = m_dir.path() / "fifo";
  test_support::make_fifo(fifo);
  const auto huge = m_dir.path() / "huge";
  {
    // The JSON prefix plus SMALL_FILE_LIMIT spaces plus the closing brace makes the file longer
    // than the limit.
    std::ofstream(huge, std::ios::binary)
        << R"({"pid": 4242, "state": "starting", "updated_at_ms": 1700000000000)"
        << std::string(support::fd::SMALL_FILE_LIMIT, ' ') << "}";
  }
  // Each path is stepped with a tracker that has already seen a valid beat at m_path. The step
  // must return, and count one invalid read.
  for (const auto& path : {fifo, huge}) {
    SCOPED_TRACE(path.filename().string());
    StartupHeartbeatTracker tracker;
    write_heartbeat(1'700'000'000'000);
    ASSERT_TRUE(step_startup_heartbeat(m_path, PID, WALL0, MONO0, milliseconds(60000), tracker));
    std::expected<void, std::string> stepped;
    EXPECT_TRUE(test_support::returns_despite_fifo(fifo, [&] {
      stepped = step_startup_heartbeat(path, PID, WALL0, MONO0, milliseconds(60000), tracker);
    }));
    EXPECT_TRUE(stepped.has_value());
    EXPECT_EQ(tracker.invalid_reads, 1);
  }
}

// Ages are whole milliseconds, cut down, not rounded: 1999 microseconds gives "1". A beat ahead of
// now reads "future" with its time in seconds and nanoseconds, and no beat reads "none".
TEST(HeartbeatAge, AgeTexts) {
  EXPECT_EQ(describe_heartbeat_age(std::nullopt, WALL0), "none");
  EXPECT_EQ(describe_heartbeat_age(WALL0 - milliseconds(2500), WALL0), "2500");
  EXPECT_EQ(describe_heartbeat_age(WALL0 - std::chrono::microseconds(1999), WALL0), "1");
  EXPECT_EQ(describe_heartbeat_age(WALL0 + milliseconds(1500), WALL0),
            "future (SystemTime { tv_sec: 1700000001, tv_nsec: 500000000 })");
}

}  // namespace
