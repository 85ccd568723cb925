// The backend restart against the real demo backend: its own restart through the API (the
// process really executes itself again and reports a new start time), the refusals, a restart
// that never happens, the managed fallback through the real stop and start, the page token on the
// wire, a packaged bundle that no longer validates, and a quit that overtakes the restart.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend/app_types.hpp"
#include "backend/launch_plan.hpp"
#include "backend/restart.hpp"
#include "backend/restart_backend_flow.hpp"
#include "backend_test_support.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"
#include "support/sha256.hpp"

namespace {

using namespace backend_test;
using backend::restart::EXITED_WITHOUT_ANSWER;
using backend::restart::REJECTED_UNMANAGED;
using backend::restart::RESTART_CANCELLED_BY_QUIT;
using backend::restart::UNREACHABLE_WITHOUT_ANSWER;
using test_support::read_file;
using test_support::split_lines;

// Every process whose parent is this test process, with its state letter ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> own_children() {
  std::vector<std::pair<pid_t, char>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "cannot read /proc";
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = '?';
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) {
      found.emplace_back(std::stoi(name), state);
    }
  }
  ::closedir(proc);
  return found;
}

std::string describe(const std::vector<std::pair<pid_t, char>>& children) {
  std::string text;
  for (const auto& [pid, state] : children) {
    text += std::to_string(pid) + ":" + state + " ";
  }
  return text;
}

class RestartTest : public BackendAppTest {
 protected:
  RestartTest() : BackendAppTest({4, 5, 6}) {}

  void TearDown() override {
    // Every path releases the flag, and no path leaves a second child or a zombie behind.
    EXPECT_FALSE(m_state->restarting.load());
    const auto children = own_children();
    EXPECT_LE(children.size(), 1u) << describe(children);
    EXPECT_TRUE(m_state->stop_backend().has_value());
    EXPECT_TRUE(own_children().empty()) << describe(own_children());
  }

  // The custom launch command: the demo backend with these switches and the wire log.
  void use_command(std::vector<std::string> args) {
    args.insert(args.end(), {"--wire-log", m_wire.string(), "--body-log", m_bodies.string()});
    BackendAppTest::use_command(args);
  }
  // The demo backend as the desktop's recorded child.
  void start_managed(const std::vector<std::string>& args) {
    use_command(args);
    const auto ready = m_state->ensure_backend_ready(m_app->handle());
    ASSERT_TRUE(ready.has_value()) << ready.error();
    ASSERT_TRUE(child_pid().has_value());
  }
  // The demo backend as an external backend the desktop did not start (a test asserts that it
  // listens).
  std::unique_ptr<FakeBackendProcess> start_external(std::vector<std::string> args) {
    // The launch plan must resolve; its command is only started by a fallback.
    use_command({});
    args.insert(args.end(), {"--wire-log", m_wire.string(), "--body-log", m_bodies.string()});
    return std::make_unique<FakeBackendProcess>(m_port, args);
  }

  std::expected<void, std::string> restart(std::optional<std::string> token = std::nullopt) {
    return m_state->restart_backend(m_app->handle(), std::move(token));
  }
  // Restarts, and answers the desktop-log lines of the "restart" category that the restart wrote,
  // in order; the restart's failure when it failed.
  std::expected<std::vector<std::string>, std::string> restart_lines() {
    const auto logged_before = m_log.entries().size();
    const auto restarted = restart();
    if (!restarted) {
      return std::unexpected(restarted.error());
    }
    std::vector<std::string> lines;
    const auto entries = m_log.entries();
    for (std::size_t i = logged_before; i < entries.size(); ++i) {
      if (entries[i].category == "restart") {
        lines.push_back(entries[i].message);
      }
    }
    return lines;
  }
  std::optional<std::uint32_t> child_pid() {
    auto guard = m_state->child.lock();
    if (!guard->has_value()) {
      return std::nullopt;
    }
    return (*guard)->id();
  }
  std::optional<std::int64_t> start_time() { return BackendState::fetch_backend_start_time(m_state->backend_url); }
  std::vector<std::string> wire() { return split_lines(read_file(m_wire)); }
  // Each POST's method, path, content type and body as the backend read them.
  std::vector<std::string> bodies() { return split_lines(read_file(m_bodies)); }
  // The categories of the desktop-log lines that contain `needle`, in order.
  std::vector<std::string> categories(std::string_view needle) {
    std::vector<std::string> found;
    for (const auto& entry : m_log.entries()) {
      if (entry.message.find(needle) != std::string::npos) {
        found.push_back(entry.category);
      }
    }
    return found;
  }
  // The position of the first desktop-log message that contains `needle` (npos when none).
  std::size_t position(std::string_view needle) {
    const auto messages = m_log.messages();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].find(needle) != std::string::npos) {
        return i;
      }
    }
    return std::string::npos;
  }

  std::filesystem::path m_wire = m_dir.path() / "wire.log";
  std::filesystem::path m_bodies = m_dir.path() / "bodies.log";
  ScopedEnv m_webui{"VELMORA_WEBUI_DIR", std::nullopt};
};

const std::string REQUESTED = "backend restart requested";
const std::string COMPLETED = "graceful restart completed via backend api";
const std::string NO_STATUS =
    "graceful restart request returned no HTTP status; will verify restart by polling backend";

TEST_F(RestartTest, AcceptedRestartCompletesAtTheFirstPollThatReadsTheNewStartTime) {
  start_managed({});
  const auto pid = child_pid();
  const auto before = start_time();
  ASSERT_TRUE(before.has_value());

  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const auto lines = wire();  // before this test's own reads below
  const auto after = start_time();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);
  // The same child, replaced by a fresh run of the backend: nothing was stopped or started here.
  EXPECT_EQ(child_pid(), pid);
  EXPECT_EQ(categories(REQUESTED), std::vector<std::string>{"restart"});
  EXPECT_EQ(categories(COMPLETED), std::vector<std::string>{"restart"});
  EXPECT_EQ(m_log.count("fallback"), 0u);
  EXPECT_EQ(m_log.count(NO_STATUS), 0u);
  EXPECT_EQ(m_log.count("spawned backend:"), 1u);

  // On the wire: the request without a token, then the polls; the new process was asked exactly
  // once, by the poll that completed the restart, and nothing followed it.
  const std::string new_process = "start=" + std::to_string(*after) + " ";
  std::vector<std::string> from_new;
  for (const auto& line : lines) {
    if (line.starts_with(new_process)) {
      from_new.push_back(line);
    }
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(from_new.size(), 1u) << read_file(m_wire);
  EXPECT_EQ(from_new[0], new_process + "GET /api/stat/start-time authorization=- session=-");
  EXPECT_EQ(lines.back(), from_new[0]);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "start=" + std::to_string(*before) +
                           " POST /api/stat/restart-core authorization=- session=-"),
            1);
}

TEST_F(RestartTest, AnswerWithoutAStatusLineIsVerifiedByPolling) {
  start_managed({"--restart-answer", "no-status"});
  const auto before = start_time();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_NE(start_time(), before);
  EXPECT_EQ(categories(NO_STATUS), std::vector<std::string>{"restart"});
  EXPECT_EQ(m_log.count(COMPLETED), 1u);
  EXPECT_LT(position(NO_STATUS), position(COMPLETED));
}

TEST_F(RestartTest, WithoutAStartTimeBeforeOnlyADropAndAReturnCompletes) {
  // The start time cannot be read, before or after; the backend is down for 1.2 s while it
  // restarts, so the restart is proven by a poll that finds it unreachable and a later reachable one.
  auto external = start_external({"--probe-status", "503", "--restart-down-ms", "1200"});
  ASSERT_TRUE(external->listening());
  const auto started = std::chrono::steady_clock::now();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  EXPECT_EQ(m_log.count(COMPLETED), 1u);
  EXPECT_TRUE(port_open(m_port));
}

TEST_F(RestartTest, WithoutAStartTimeBeforeABackendThatNeverDropsTimesOut) {
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "1500");
  auto external = start_external({"--probe-status", "503", "--restart-action", "none"});
  ASSERT_TRUE(external->listening());
  // The bootstrap start after the time-out: a program that ends at once.
  m_command.emplace("VELMORA_BACKEND_CMD", "sh -c 'exit 7'");
  const auto started = std::chrono::steady_clock::now();
  const auto restarted = restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(m_log.count(COMPLETED), 0u);
  EXPECT_EQ(categories("graceful restart did not complete for unmanaged backend, bootstrap managed "
                       "restart: Timed out after 1500ms waiting for graceful restart."),
            std::vector<std::string>{"restart"});
  EXPECT_EQ(restarted.error(), "Backend process exited before becoming reachable: exit status: 7");
}

TEST_F(RestartTest, RefusalWithARecordedChildFallsBackToTheManagedRestart) {
  start_managed({"--restart-answer", "401", "--restart-action", "none"});
  const auto old_pid = child_pid();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const auto new_pid = child_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(new_pid, old_pid);
  // The old child was stopped and reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(*old_pid), 0), 0);
  EXPECT_TRUE(port_open(m_port));

  const auto rejected = position("graceful restart request rejected with HTTP status 401");
  const auto fallback = position("graceful restart request was rejected, fallback to managed restart");
  ASSERT_NE(rejected, std::string::npos);
  ASSERT_NE(fallback, std::string::npos);
  EXPECT_LT(rejected, fallback);
  EXPECT_EQ(m_log.entries()[rejected].category, "restart");
  EXPECT_EQ(m_log.entries()[fallback].category, "restart");
  // Stop, start and readiness follow the fallback line: the second spawn comes after it.
  const auto messages = m_log.messages();
  std::vector<std::size_t> spawns;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with("spawned backend:")) {
      spawns.push_back(i);
    }
  }
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_LT(spawns[0], rejected);
  EXPECT_GT(spawns[1], fallback);
  EXPECT_EQ(m_log.count(COMPLETED), 0u);
}

TEST_F(RestartTest, RefusalByAnExternalBackendFailsWithoutAnotherRequest) {
  auto external = start_external({"--restart-answer", "401", "--restart-action", "none"});
  ASSERT_TRUE(external->listening());
  const auto restarted = restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), REJECTED_UNMANAGED);
  EXPECT_EQ(m_log.count("graceful restart request rejected with HTTP status 401"), 1u);
  EXPECT_EQ(m_log.count("fallback"), 0u);
  const auto lines = wire();
  ASSERT_EQ(lines.size(), 2u) << read_file(m_wire);
  EXPECT_NE(lines[0].find(" GET /api/stat/start-time "), std::string::npos);
  EXPECT_NE(lines[1].find(" POST /api/stat/restart-core "), std::string::npos);
  EXPECT_FALSE(child_pid().has_value());
}

TEST_F(RestartTest, EveryStatusOutsideTwoHundredsIsARefusalAndA204IsAnAcceptance) {
  struct Case {
    std::string answer;
    bool accepted;
  };
  const std::vector<Case> cases = {{"204", true}, {"302", false}, {"500", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + c.answer);
    std::filesystem::remove(m_bodies);
    const auto completed_before = m_log.count(COMPLETED);
    // An external backend: an accepted request restarts it for real, a refused one ends the
    // restart at once.
    auto external = start_external({"--restart-answer", c.answer});
    ASSERT_TRUE(external->listening());
    const auto before = start_time();
    const auto restarted = restart();
    const auto rejected_line = "graceful restart request rejected with HTTP status " + c.answer;
    if (c.accepted) {
      ASSERT_TRUE(restarted.has_value()) << restarted.error();
      EXPECT_NE(start_time(), before);
      EXPECT_EQ(m_log.count(COMPLETED), completed_before + 1);
      EXPECT_EQ(m_log.count(rejected_line), 0u);
    } else {
      ASSERT_FALSE(restarted.has_value());
      EXPECT_EQ(restarted.error(), REJECTED_UNMANAGED);
      EXPECT_EQ(categories(rejected_line), std::vector<std::string>{"restart"});
      EXPECT_EQ(m_log.count(COMPLETED), completed_before);
    }
    // The request's body and its type as the backend read them.
    EXPECT_EQ(bodies(), std::vector<std::string>{"POST /api/stat/restart-core content-type=application/json body={}"});
    external.reset();
    ASSERT_TRUE(wait_until([&] { return !port_open(m_port); })) << "the external backend kept its port";
  }
}

TEST_F(RestartTest, ARequestThatHangsEndsAtItsBoundAndIsVerifiedByPolling) {
  // The backend holds the request for 15 s without a byte and never restarts (nor is it ever
  // ready); the request gives up after 2.5 s, the poll after 1.5 s more, and the bootstrap start
  // fails at once.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "1500");
  auto external = start_external({"--restart-answer", "hang", "--restart-hang-ms", "15000", "--restart-action", "none",
                                  "--probe-status", "503"});
  ASSERT_TRUE(external->listening());
  m_command.emplace("VELMORA_BACKEND_CMD", "sh -c 'exit 7'");
  const auto started = std::chrono::steady_clock::now();
  const auto restarted = restart();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), "Backend process exited before becoming reachable: exit status: 7");
  EXPECT_GE(took, 4000ms);
  EXPECT_LT(took, 15s) << "the request waited for the backend to close the connection";
  EXPECT_EQ(categories(NO_STATUS), std::vector<std::string>{"restart"});
  EXPECT_EQ(m_log.count("graceful restart did not complete for unmanaged backend, bootstrap managed restart: "
                        "Timed out after 1500ms waiting for graceful restart."),
            1u);
}

TEST_F(RestartTest, ABackendThatComesBackWithTheSameStartTimeHasNotRestarted) {
  // The port drops for 0.8 s and comes back within the poll's six seconds, but the start time
  // read before the request is the one read after: only a changed start time proves a new
  // backend process. (The bootstrap start after the time-out is not what this is about.)
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "6000");
  auto external = start_external({"--restart-same-start-time", "--restart-down-ms", "800"});
  ASSERT_TRUE(external->listening());
  m_command.emplace("VELMORA_BACKEND_CMD", "sh -c 'exit 7'");
  ASSERT_TRUE(start_time().has_value());
  (void)restart();
  EXPECT_EQ(m_log.count(COMPLETED), 0u);
  EXPECT_EQ(m_log.count("graceful restart did not complete for unmanaged backend, bootstrap managed restart: "
                        "Timed out after 6000ms waiting for graceful restart."),
            1u);
  EXPECT_TRUE(port_open(m_port)) << "the backend did not come back";
}

TEST_F(RestartTest, AcceptedButNeverRestartingTimesOutAndFallsBack) {
  // The limit also bounds the fallback's start, which a busy machine may take seconds for.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "6000");
  start_managed({"--restart-action", "none"});
  const auto old_pid = child_pid();
  const auto started = std::chrono::steady_clock::now();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6000ms);
  EXPECT_EQ(categories("graceful restart did not complete, fallback to managed restart: Timed out "
                       "after 6000ms waiting for graceful restart."),
            std::vector<std::string>{"restart"});
  EXPECT_NE(child_pid(), old_pid);
  EXPECT_NE(::kill(static_cast<pid_t>(*old_pid), 0), 0);
}

TEST_F(RestartTest, ADeadChildFallsBackAtOnceAndOneThatEndsDuringItsRestartIsPolledFor) {
  // A limit long enough that a restart which polls it out is told apart from one that does not
  // poll at all; it also bounds the fallback's start.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "4000");
  const std::string fallback = "graceful restart did not complete, fallback to managed restart: ";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // The child is killed, and its end seen by the desktop, before the restart is asked for.
    bool dead_before;
    // The restart lines after "backend restart requested", in order.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a child that died before the request", {}, true,
       {fallback + std::string(EXITED_WITHOUT_ANSWER)}},
      // It ends itself on the request (it may be replacing itself): a new backend may still come,
      // so the poll runs its course.
      {"a child that ends during its restart",
       {"--restart-answer", "no-status", "--restart-action", "exit"},
       false,
       {NO_STATUS, fallback + "Timed out after 4000ms waiting for graceful restart."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_managed(c.args);
    const auto old_pid = child_pid();
    if (c.dead_before) {
      ASSERT_EQ(::kill(static_cast<pid_t>(*old_pid), SIGKILL), 0);
      ASSERT_TRUE(wait_until([&] {
        auto guard = m_state->child.lock();
        const auto polled = (*guard)->try_wait();
        return polled && polled->has_value();
      })) << "the killed child's end was not seen";
    }
    const auto lines = restart_lines();
    ASSERT_TRUE(lines.has_value()) << lines.error();
    auto expected = c.lines;
    expected.insert(expected.begin(), REQUESTED);
    EXPECT_EQ(*lines, expected);
    // A new child serves the port, and the old one is gone.
    const auto new_pid = child_pid();
    ASSERT_TRUE(new_pid.has_value());
    EXPECT_NE(new_pid, old_pid);
    EXPECT_NE(::kill(static_cast<pid_t>(*old_pid), 0), 0);
    EXPECT_TRUE(port_open(m_port));
    ASSERT_TRUE(m_state->stop_backend().has_value());
  }
}

TEST_F(RestartTest, AnAdoptedBackendThatIsGoneFallsBackAtOnceAndOneThatDropsDuringItsRestartIsPolledFor) {
  // A limit long enough that a restart which polls it out is told apart from one that does not
  // poll at all; it also bounds the fallback's start.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "4000");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // The backend is ended, and its port closed, before the restart is asked for.
    bool gone_before;
    // The restart lines after "backend restart requested", in order.
    std::vector<std::string> lines;
    // Whether the desktop started a backend of its own (the managed fallback).
    bool started;
  };
  const std::vector<Case> cases = {
      {"an adopted backend that ended before the request", {}, true,
       {"graceful restart did not complete for unmanaged backend, bootstrap managed restart: " +
        std::string(UNREACHABLE_WITHOUT_ANSWER)},
       true},
      // Its start time cannot be read, but it takes connections; it answers without a status and
      // is down for 1.2 s while it restarts: a new backend may come, and does.
      {"an adopted backend without a start time that drops during its restart",
       {"--probe-status", "503", "--restart-answer", "no-status", "--restart-down-ms", "1200"},
       false,
       {NO_STATUS, COMPLETED},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto external = start_external(c.args);
    if (c.gone_before) {
      external.reset();
      ASSERT_TRUE(wait_until([&] { return !port_open(m_port); })) << "the ended backend kept its port";
    }
    const auto lines = restart_lines();
    ASSERT_TRUE(lines.has_value()) << lines.error();
    auto expected = c.lines;
    expected.insert(expected.begin(), REQUESTED);
    EXPECT_EQ(*lines, expected);
    EXPECT_EQ(child_pid().has_value(), c.started);
    EXPECT_TRUE(port_open(m_port));
    ASSERT_TRUE(m_state->stop_backend().has_value());
    external.reset();
    ASSERT_TRUE(wait_until([&] { return !port_open(m_port); })) << "a backend kept the port";
  }
}

TEST_F(RestartTest, NoOverallLimitOnACustomPlanPollsForTwentySeconds) {
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "0");
  start_managed({"--restart-action", "none"});
  const auto started = std::chrono::steady_clock::now();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(m_log.count("graceful restart did not complete, fallback to managed restart: Timed out "
                        "after 20000ms waiting for graceful restart."),
            1u);
}

TEST_F(RestartTest, ARestartWhileOneRunsIsRefusedAndLeavesTheFlagAlone) {
  // The backend restarts itself and stays down for 1.5 s meanwhile: the first restart runs at
  // least that long, and ends by itself.
  start_managed({"--restart-down-ms", "1500"});
  std::optional<std::expected<void, std::string>> first;
  std::thread runner([&] { first = restart(); });
  ASSERT_TRUE(wait_until([&] { return m_log.count(REQUESTED) == 1 && m_state->restarting.load(); })) << "the first restart was not requested and running within the wait; log: " << testing::PrintToString(m_log.messages());
  const auto second = restart();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), BACKEND_ACTION_IN_PROGRESS);
  EXPECT_TRUE(m_state->restarting.load());  // still the running restart's
  EXPECT_EQ(m_log.count(REQUESTED), 2u);
  runner.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value()) << first->error();
  // One request on the wire: the refused call sent nothing.
  const auto lines = wire();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("POST /api/stat/restart-core") != std::string::npos;
                          }),
            1);
}

// A flag whose plain read waits (boundedly) until a second caller has read it too, so that two
// claims that read before they set are made to overlap: both then find it clear. Its
// compare-and-exchange is one step, as an atomic's is.
class RacingFlag {
 public:
  bool load() {
    std::unique_lock lock(m_mutex);
    const bool seen = m_value;
    ++m_readers;
    m_read.notify_all();
    m_read.wait_for(lock, test_support::scaled(2s), [&] { return m_readers >= 2; });
    return seen;
  }
  operator bool() { return load(); }
  void store(bool value) {
    std::lock_guard lock(m_mutex);
    m_value = value;
  }
  RacingFlag& operator=(bool value) {
    store(value);
    return *this;
  }
  bool exchange(bool value) {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_value, value);
  }
  bool compare_exchange_strong(bool& expected, bool desired) {
    std::lock_guard lock(m_mutex);
    if (m_value != expected) {
      expected = m_value;
      return false;
    }
    m_value = desired;
    return true;
  }
  bool compare_exchange_weak(bool& expected, bool desired) { return compare_exchange_strong(expected, desired); }
  bool value() {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_read;
  int m_readers = 0;
  bool m_value = false;
};

TEST(RestartClaimRace, OfTwoClaimsMadeAtTheSameMomentOnlyOneWins) {
  // Two claims whose reads of the flag overlap: the seam that every claim of the restarting flag
  // goes through.
  RacingFlag flag;
  std::atomic<int> winners{0};
  {
    std::jthread first([&] { winners += backend::restart::claim_flag(flag) ? 1 : 0; });
    std::jthread second([&] { winners += backend::restart::claim_flag(flag) ? 1 : 0; });
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(flag.value());

  // Many claims of a real state's flag at once through the tray's claim, round after round: the
  // threads spin until their round is given, so that their claims meet. One winner each round, and
  // the flag is free again once the winner lets go.
  auto state = std::make_shared<BackendState>("http://127.0.0.1:9/", desktop_auth::DesktopSessionSecret::generate().value());
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 200;
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  std::vector<std::optional<backend::restart::RestartClaim>> claims(THREADS);
  std::optional<int> failed_round;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i](std::stop_token stop) {
        for (int next = 0; next < ROUNDS; ++next) {
          // A short spin lets the claims start together; then the thread gives way, so that a
          // busy machine is not held up by threads that only wait.
          for (int spins = 0; round.load() < next; ++spins) {
            if (stop.stop_requested()) {
              return;
            }
            if (spins > 2000) {
              std::this_thread::yield();
            }
          }
          claims[i] = backend::restart::RestartClaim::try_claim(state);
          ++done;
        }
      });
    }
    for (int r = 0; r < ROUNDS && !failed_round; ++r) {
      done = 0;
      round = r;
      while (done.load() < THREADS) {
        std::this_thread::yield();
      }
      const auto winners = std::count_if(claims.begin(), claims.end(), [](const auto& c) { return c.has_value(); });
      for (auto& claim : claims) {
        claim.reset();
      }
      if (winners != 1 || state->restarting.load()) {
        failed_round = r;
      }
    }
  }
  EXPECT_FALSE(failed_round.has_value()) << "round " << *failed_round
                                         << " had another number of winners than one, or kept the flag";
}

TEST_F(RestartTest, PageTokenOrStoredTokenOnTheWire) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> page;
    std::string sent;  // the Authorization header's value, "-" when none
    std::optional<std::string> stored_after;
  };
  const std::vector<Case> cases = {
      {"stored-token", "page-token\n", "Bearer stored-token", "stored-token"},
      {"stored-token", "   ", "Bearer stored-token", "stored-token"},
      {"stored-token", "  page-token  ", "Bearer page-token", "page-token"},
      {std::nullopt, "pa\rge", "-", std::nullopt},
      {std::nullopt, std::nullopt, "-", std::nullopt},
  };
  // A refusal by an external backend ends each restart right after the request.
  auto external = start_external({"--restart-answer", "401", "--restart-action", "none"});
  ASSERT_TRUE(external->listening());
  for (const auto& c : cases) {
    std::filesystem::remove(m_wire);
    m_state->set_restart_auth_token(c.stored);
    const auto restarted = restart(c.page);
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), REJECTED_UNMANAGED);
    const auto lines = wire();
    ASSERT_EQ(lines.size(), 2u) << read_file(m_wire);
    EXPECT_TRUE(lines[1].ends_with(" POST /api/stat/restart-core authorization=" + c.sent + " session=-"))
        << lines[1];
    EXPECT_EQ(*m_state->restart_auth_token.lock(), c.stored_after);
  }
}

TEST_F(RestartTest, PoisonedChildLockFailsWithTheLoggedLine) {
  auto external = start_external({});
  ASSERT_TRUE(external->listening());
  use_command({});
  poison(m_state->child);
  const auto restarted = restart();
  ASSERT_FALSE(restarted.has_value());
  const std::string line =
      "backend child lock poisoned while resolving restart strategy: poisoned lock: another task "
      "failed inside";
  EXPECT_EQ(restarted.error(), line);
  EXPECT_EQ(categories(line), std::vector<std::string>{"runtime"});
  EXPECT_TRUE(wire().empty());
  m_state->child.clear_poison();
}

TEST_F(RestartTest, QuitDuringThePollEndsTheRestartWithoutAStart) {
  start_managed({"--restart-action", "none"});
  std::optional<std::expected<void, std::string>> result;
  std::thread runner([&] { result = restart(); });
  ASSERT_TRUE(wait_until([&] {
    const auto lines = wire();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("POST /api/stat/restart-core") != std::string::npos;
    });
  })) << "the backend never received POST /api/stat/restart-core; wire: " << testing::PrintToString(wire());
  // What the exit does: the quit mark, then the one backend stop.
  const auto quit_at = std::chrono::steady_clock::now();
  m_state->mark_quitting();
  ASSERT_TRUE(m_state->try_begin_exit_cleanup());
  EXPECT_TRUE(m_state->stop_backend().has_value());
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), RESTART_CANCELLED_BY_QUIT);
  EXPECT_FALSE(child_pid().has_value());
  EXPECT_EQ(m_log.matching("spawned backend:").size(), 1u);
}

TEST_F(RestartTest, QuitDuringTheFallbackStopStartsNoChild) {
  // The refused restart stops a child that ignores TERM: the stop takes its full polite limit,
  // and the quit arrives meanwhile.
  start_managed({"--restart-answer", "401", "--restart-action", "none", "--ignore-term"});
  std::optional<std::expected<void, std::string>> result;
  std::thread runner([&] { result = restart(); });
  ASSERT_TRUE(wait_until(
      [&] { return m_log.count("graceful restart request was rejected, fallback to managed restart") == 1; })) << "the rejected graceful restart was not logged; log: " << testing::PrintToString(m_log.messages());
  m_state->mark_quitting();
  ASSERT_TRUE(m_state->try_begin_exit_cleanup());
  // The exit's stop waits for the restart's stop to let go of the child.
  std::thread exit_cleanup([&] { EXPECT_TRUE(m_state->stop_backend().has_value()); });
  runner.join();
  exit_cleanup.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), RESTART_CANCELLED_BY_QUIT);
  EXPECT_FALSE(child_pid().has_value());
  EXPECT_EQ(m_log.matching("spawned backend:").size(), 1u);
  EXPECT_TRUE(own_children().empty()) << describe(own_children());
}

TEST_F(RestartTest, QuitDuringTheFallbackReadinessWaitStopsTheNewChild) {
  // The refused restart starts its fallback child from the plan resolved for the restart, which
  // now names a backend that is slow to listen: the quit arrives while the fallback waits for it.
  start_managed({"--restart-answer", "401", "--restart-action", "none"});
  const auto old_pid = child_pid();
  use_command({"--startup-delay-ms", "8000"});
  std::optional<std::expected<void, std::string>> result;
  std::thread runner([&] { result = restart(); });
  ASSERT_TRUE(wait_until([&] { return m_log.matching("spawned backend:").size() == 2; }, 10s)) << "the backend was not spawned twice within " << test_support::scaled(std::chrono::seconds(10)) << "; log: " << testing::PrintToString(m_log.messages());
  const auto new_pid = child_pid();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(new_pid, old_pid);
  // What the exit does: the quit mark, the wait for the restart to give way, then its own stop.
  const auto quit_at = std::chrono::steady_clock::now();
  m_state->mark_quitting();
  ASSERT_TRUE(m_state->try_begin_exit_cleanup());
  ASSERT_TRUE(wait_until([&] { return !m_state->restarting.load(); }, 10s)) << "the restart still ran after " << test_support::scaled(std::chrono::seconds(10));
  EXPECT_TRUE(m_state->stop_backend().has_value());
  runner.join();
  // Well before the slow backend would have listened.
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "Backend startup was cancelled because Velmora Desktop is quitting.");
  EXPECT_EQ(m_log.count("backend startup cancelled: desktop is quitting"), 1u);
  // The new child was stopped and reaped by the restart itself, before the exit's stop.
  EXPECT_FALSE(child_pid().has_value());
  EXPECT_NE(::kill(static_cast<pid_t>(*new_pid), 0), 0);
  EXPECT_TRUE(own_children().empty()) << describe(own_children());
  EXPECT_FALSE(port_open(m_port));
}

TEST_F(RestartTest, AsyncEntryReportsTheOutcomeAsABridgeResult) {
  auto external = start_external({"--restart-answer", "401", "--restart-action", "none"});
  ASSERT_TRUE(external->listening());
  std::mutex mutex;
  std::vector<BackendBridgeResult> results;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  restart_backend_flow::run_restart_backend_task(m_app->handle(), std::nullopt,
                                                 [&](BackendBridgeResult result) {
                                                   std::lock_guard lock(mutex);
                                                   ran_on = std::this_thread::get_id();
                                                   results.push_back(std::move(result));
                                                 });
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !results.empty();
  })) << "the restart task gave no result within the wait";
  std::lock_guard lock(mutex);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], BackendBridgeResult::failure(std::string(REJECTED_UNMANAGED)));
  EXPECT_EQ(results[0].to_json(),
            R"({"ok":false,"reason":"graceful restart request was rejected and backend is not desktop-managed."})");
  EXPECT_NE(ran_on, caller);
}

TEST_F(RestartTest, AsyncEntryAfterTheRunTimeShutDownReportsTheTaskFailure) {
  m_app->handle().runtime().shutdown();
  std::optional<BackendBridgeResult> result;
  restart_backend_flow::run_restart_backend_task(m_app->handle(), std::nullopt,
                                                 [&](BackendBridgeResult r) { result = std::move(r); });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->reason, "Backend restart task failed: the async run time has shut down");
  EXPECT_EQ(m_log.count(REQUESTED), 0u);
}

// A copy of the build tree's demo installation, whose bundle a test may break; the manifest digest
// compiled into the shell is the demo bundle's.
class PackagedRestartTest : public RestartTest {
 protected:
  std::filesystem::path executable_path() override {
    namespace fs = std::filesystem;
    const char* build_root = std::getenv("VELMORA_BUILD_ROOT");
    const fs::path demo = fs::path(build_root != nullptr ? build_root : ".") / "resources";
    const fs::path install = m_dir.path() / "demo-install";
    if (!fs::exists(install / "resources")) {
      fs::create_directories(install / "bin");
      std::error_code error;
      fs::copy(demo, install / "resources",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
      EXPECT_FALSE(error) << "cannot copy the demo bundle from " << demo << ": " << error.message();
    }
    return install / "bin" / "velmora-desktop";
  }
  std::filesystem::path resources() { return executable_path().parent_path().parent_path() / "resources"; }

  ScopedEnv m_no_command{"VELMORA_BACKEND_CMD", std::nullopt};
};

TEST_F(PackagedRestartTest, DemoBundleRestartsItselfAndProvesItsIdentity) {
  ASSERT_TRUE(std::filesystem::is_regular_file(resources() / "backend" / "runtime-manifest.json"))
      << "build the velmora_demo_bundle target first";
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_TRUE(ready.has_value()) << ready.error();
  const auto before = start_time();
  const auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_NE(start_time(), before);
  EXPECT_EQ(m_log.count(COMPLETED), 1u);
}

TEST_F(PackagedRestartTest, BackendThatComesBackAsAnotherVersionFailsTheIdentityCheck) {
  ASSERT_TRUE(std::filesystem::is_regular_file(resources() / "backend" / "runtime-manifest.json"))
      << "build the velmora_demo_bundle target first";
  // Another backend serves the port: it restarts itself when asked, but what comes back is not
  // the bundle's version, so the restart must not end in success.
  FakeBackendProcess external(m_port, {"--version", "0.0.1", "--wire-log", m_wire.string()});
  ASSERT_TRUE(external.listening());
  const auto before = start_time();
  ASSERT_TRUE(before.has_value());
  const auto restarted = restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_NE(start_time(), before);
  EXPECT_EQ(m_log.count(COMPLETED), 1u);
  EXPECT_TRUE(restarted.error().starts_with(
      "A different or stale Velmora backend is already serving the Desktop port: expected Core/WebUI "))
      << restarted.error();
  EXPECT_NE(restarted.error().find("got running Core 0.0.1, code 0.0.1, WebUI 0.0.1."), std::string::npos)
      << restarted.error();
  // The identity was read from the backend that came back, after the restart.
  const auto lines = wire();
  const auto restart_at = std::ranges::find_if(
      lines, [](const std::string& line) { return line.find(" POST /api/stat/restart-core ") != std::string::npos; });
  ASSERT_NE(restart_at, lines.end()) << read_file(m_wire);
  EXPECT_TRUE(std::any_of(restart_at, lines.end(), [&](const std::string& line) {
    return !line.starts_with("start=" + std::to_string(*before) + " ") &&
           line.find(" GET /api/v1/stats/versions ") != std::string::npos;
  })) << read_file(m_wire);
  EXPECT_FALSE(child_pid().has_value());
}

TEST_F(PackagedRestartTest, BundleThatNoLongerValidatesFailsBeforeAnyRequest) {
  ASSERT_TRUE(std::filesystem::is_regular_file(resources() / "backend" / "runtime-manifest.json"))
      << "build the velmora_demo_bundle target first";
  // A backend on the port that would record any request.
  FakeBackendProcess external(m_port, {"--wire-log", m_wire.string()});
  ASSERT_TRUE(external.listening());
  {
    std::ofstream index(resources() / "webui" / "index.html", std::ios::app);
    index << "<!-- changed after the bundle was built -->\n";
  }
  const auto plan = m_state->resolve_launch_plan(m_app->handle());
  ASSERT_FALSE(plan.has_value());
  const auto restarted = restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), plan.error());
  EXPECT_TRUE(restarted.error().starts_with(launch_plan::PACKAGED_RESOURCES_UNAVAILABLE_PREFIX))
      << restarted.error();
  EXPECT_TRUE(wire().empty()) << read_file(m_wire);
}

}  // namespace
