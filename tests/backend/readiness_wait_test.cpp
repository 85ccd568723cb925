// The readiness wait against the real demo backend, started as the desktop's child through the
// launch plan and the process start.

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <thread>

#include "backend/app_types.hpp"
#include "backend/readiness.hpp"
#include "backend_test_support.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"
#include "support/sha256.hpp"

namespace {

using namespace backend_test;
using backend::readiness::ensure_backend_ready_with;
using backend::readiness::LaunchOperations;

using test_support::write_file;

// The fixture's state, app, folder, log capture and port come from BackendAppTest; TearDown stops
// any backend a test left running so the next test starts with a free port.
class ReadinessWaitTest : public BackendAppTest {
 protected:
  ReadinessWaitTest() : BackendAppTest({1, 2, 3}) {}

  void TearDown() override {
    // A null state means nothing was set up, so there is no backend to stop.
    if (m_state) {
      EXPECT_TRUE(m_state->stop_backend().has_value());
    }
  }

  // A packaged-style plan for the demo backend serving a WebUI folder, with the identity the
  // running backend must prove.
  LaunchPlan identity_plan(const std::vector<std::string>& extra_args) {
    const auto webui = m_dir.path() / "webui";
    // index.html points at assets/app.js, and both files are hashed below, so the backend serving
    // this folder can match the plan's digests.
    write_file(webui / "index.html", "<!doctype html><script src=\"/assets/app.js\"></script>\n");
    write_file(webui / "assets" / "app.js", "console.log('dashboard');\n");
    LaunchPlan plan;
    plan.cmd = "python3";
    // The script path is the first argument, which the adoption test relies on when it drops it;
    // any extra flags follow the web folder.
    plan.args = {test_support::demo_backend_script().string(), "--webui-dir", webui.string()};
    plan.args.insert(plan.args.end(), extra_args.begin(), extra_args.end());
    plan.cwd = m_dir.path() / "cwd";
    plan.root_dir = m_dir.path() / "root";
    plan.webui_dir = webui;
    // On a proven identity the ensure returns exactly this text, as the identity tests compare.
    plan.resource_identity = "v1-" + std::string(64, 'c');
    plan.expected_version = "4.29.3";
    // The digests are taken from the files just written, and the optional result is dereferenced
    // on the assumption that they are readable.
    plan.expected_webui_index_sha256 = *support::sha256::file_hex_digest(webui / "index.html");
    plan.expected_webui_entry_digests = std::vector<launch_plan::RuntimeWebuiEntryDigest>{
        {"assets/app.js", *support::sha256::file_hex_digest(webui / "assets" / "app.js")}};
    // The heartbeat is placed under the root's data folder, where the demo backend is expected to
    // write it.
    plan.startup_heartbeat_path = *plan.root_dir / "data" / "backend-startup-heartbeat.json";
    // A packaged plan makes the wait prove the running backend's version and web digests before it
    // answers ready.
    plan.packaged = true;
    return plan;
  }

  // The ensure with the real start and a fixed plan.
  std::expected<std::optional<std::string>, std::string> ensure_with_plan(const LaunchPlan& plan) {
    // The resolver captures the plan by value so it stays valid for every call, and the starter is
    // the real process start with the app's handle.
    return ensure_backend_ready_with(
        *m_state, LaunchOperations{[plan] { return std::expected<LaunchPlan, std::string>(plan); },
                                   [&](const LaunchPlan& p) {
                                     return m_state->start_backend_process(m_app->handle(), p);
                                   }});
  }

  // The child slot holds a value only while a started backend is recorded in the state.
  [[nodiscard]] bool child_recorded() { return m_state->child.lock()->has_value(); }

};

// The fresh-heartbeat line must be logged once per wait, however many polls see it.
const std::string FRESH = "backend startup heartbeat is fresh while HTTP dashboard is not ready yet; waiting";

TEST_F(ReadinessWaitTest, EnsureStartsTheCustomBackendAndWaitsForIt) {
  // The 800ms delay keeps the dashboard unready long enough for the wait to see a fresh heartbeat
  // first.
  use_command({"--startup-delay-ms", "800"});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, std::nullopt);  // a custom plan carries no resource identity
  EXPECT_TRUE(child_recorded());
  // The spawning flag is cleared when the ensure returns, so another ensure may start.
  EXPECT_FALSE(m_state->spawning.load());
  EXPECT_TRUE(BackendState::ping_backend(m_state->backend_url, 500));
  EXPECT_EQ(m_log.count(FRESH), 1u);
  // No "already reachable" line means the backend was started here, not adopted.
  EXPECT_EQ(m_log.count("backend already reachable"), 0u);
}

// The identity endpoint stays pending for 1200ms. The wait keeps polling, logs the pending message
// once, and ends with the plan's identity.
TEST_F(ReadinessWaitTest, PendingIdentityBecomesVerifiedWithOneLine) {
  const auto plan = identity_plan({"--versions-pending-ms", "1200"});
  const auto ready = ensure_with_plan(plan);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, plan.resource_identity);
  EXPECT_EQ(m_log.count("backend HTTP dashboard is ready but packaged resource identity is not "
                        "readable yet; waiting: Cannot verify the running Velmora Core/WebUI identity "
                        "at /api/v1/stats/versions. Close any stale backend process, then restart "
                        "Velmora Desktop."),
            1u);
  EXPECT_EQ(m_log.count("backend TCP port is reachable but HTTP dashboard is not ready yet; waiting"), 1u);
}

// A version that is read and differs ends the wait at once with this error; the started child
// stays recorded and is stopped by TearDown.
TEST_F(ReadinessWaitTest, ProvenIdentityMismatchEndsTheWaitAndKeepsTheChild) {
  const auto plan = identity_plan({"--version", "9.9.9"});
  const auto ready = ensure_with_plan(plan);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(),
            "A different or stale Velmora backend is already serving the Desktop port: expected "
            "Core/WebUI 4.29.3, got running Core 9.9.9, code 9.9.9, WebUI 9.9.9. Close the stale "
            "backend process, then restart Velmora Desktop.");
  EXPECT_TRUE(child_recorded());
  EXPECT_FALSE(m_state->spawning.load());
}

// An early exit is the one failure that empties the child slot; the stale-heartbeat case keeps its
// child.
TEST_F(ReadinessWaitTest, ChildExitingEarlyEndsTheWaitAndEmptiesTheSlot) {
  use_command({"--startup-delay-ms", "200", "--exit-before-ready", "3"});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Backend process exited before becoming reachable: exit status: 3");
  EXPECT_FALSE(child_recorded());
  EXPECT_FALSE(m_state->spawning.load());
}

// A frozen heartbeat is fresh at first, hence one FRESH line, and then ages past the 5000ms idle
// limit, which ends the wait.
TEST_F(ReadinessWaitTest, StaleHeartbeatEndsTheWaitAfterTheIdleLimit) {
  ScopedEnv idle("VELMORA_BACKEND_STARTUP_IDLE_TIMEOUT_MS", "5000");
  use_command({"--startup-delay-ms", "60000", "--heartbeat", "frozen"});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Backend startup heartbeat went stale after 5000ms without HTTP readiness.");
  EXPECT_EQ(m_log.count(FRESH), 1u);
  EXPECT_EQ(m_log.count("backend startup heartbeat went stale before HTTP dashboard became ready"), 1u);
  EXPECT_TRUE(child_recorded());  // a failed wait does not stop the child
}

// The heartbeat file goes away 400ms after start, and the line reports the age of the last valid
// one.
TEST_F(ReadinessWaitTest, VanishedHeartbeatEndsTheWait) {
  use_command({"--startup-delay-ms", "60000", "--heartbeat", "vanish", "--heartbeat-vanish-after-ms", "400"});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Backend startup heartbeat disappeared or became invalid before HTTP readiness.");
  EXPECT_EQ(m_log.count("backend startup heartbeat disappeared or became invalid before HTTP dashboard "
                        "became ready: last_valid_age_ms="),
            1u);
}

// With no heartbeat and no listener, only the overall 1500ms limit can end the wait. The line
// records that TCP was never reachable and no HTTP status was seen.
TEST_F(ReadinessWaitTest, OverallTimeOutWithItsLine) {
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "1500");
  use_command({"--startup-delay-ms", "60000", "--heartbeat", "none"});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Timed out after 1500ms waiting for backend startup.");
  EXPECT_EQ(m_log.count("backend HTTP readiness check timed out after 1500ms: backend_url=" +
                        base_url(m_port) +
                        ", path=/api/stat/start-time, probe_timeout_ms=500, tcp_reachable=false, "
                        "last_http_status=none, startup_heartbeat_age_ms=none"),
            1u);
}

// A 302 from the probe path counts as ready, while 404 and 503 keep the wait going until its
// limit.
TEST_F(ReadinessWaitTest, ProbeStatusDecidesHttpReadiness) {
  struct Case {
    std::string status;
    bool ready;
  };
  // The limit also covers the start of the backend, which a busy machine may take seconds for:
  // the refused statuses get five seconds, a ready one the fixture's thirty.
  for (const auto& c : std::vector<Case>{{"302", true}, {"404", false}, {"503", false}}) {
    SCOPED_TRACE(c.status);
    // The optional scope sets the limit only for refused statuses and drops it at the end of each
    // pass.
    std::optional<ScopedEnv> timeout;
    if (!c.ready) {
      timeout.emplace("VELMORA_BACKEND_TIMEOUT_MS", "5000");
    }
    use_command({"--probe-status", c.status});
    const auto ready = m_state->ensure_backend_ready(m_app->handle());
    EXPECT_EQ(ready.has_value(), c.ready);
    if (!c.ready) {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error(), "Timed out after 5000ms waiting for backend startup.");
      EXPECT_EQ(m_log.count(", tcp_reachable=true, last_http_status=" + c.status + ", "), 1u);
    }
    // Each case stops its backend and waits for the port to close, so the next case's backend can
    // bind the same port.
    ASSERT_TRUE(m_state->stop_backend().has_value());
    ASSERT_TRUE(wait_until([&] { return !port_open(m_port); }, std::chrono::seconds(5))) << "port " << m_port << " was still open after " << test_support::scaled(std::chrono::seconds(5));
  }
  // One TCP line per wait: the two failed waits wrote one each.
  EXPECT_EQ(m_log.count("backend TCP port is reachable but HTTP dashboard is not ready yet; waiting"), 2u);
}

// The identity endpoint answers 500 throughout, so the wait runs to its limit and its error ends
// with the last identity message.
TEST_F(ReadinessWaitTest, TimeOutCarriesTheLastIdentityMessage) {
  // Long enough for the backend to start and be asked on a busy machine.
  ScopedEnv timeout("VELMORA_BACKEND_TIMEOUT_MS", "5000");
  const auto plan = identity_plan({"--versions-status", "500"});
  const auto ready = ensure_with_plan(plan);
  ASSERT_FALSE(ready.has_value());
  const std::string pending =
      "Cannot verify the running Velmora Core/WebUI identity at /api/v1/stats/versions. Close any "
      "stale backend process, then restart Velmora Desktop.";
  EXPECT_EQ(ready.error(), "Timed out after 5000ms waiting for backend startup. Last identity check error: " + pending);
  // The same message over many polls leaves one line.
  EXPECT_EQ(m_log.count("packaged resource identity is not readable yet; waiting: " + pending), 1u);
}

// A backend already on the port is checked against the plan and used or refused without starting
// anything. A missing identity answer is an error at once here, unlike in a wait.
TEST_F(ReadinessWaitTest, ReachableExternalBackendIsAdoptedOrRefused) {
  const auto webui_plan = identity_plan({});
  // The fake gets the plan's arguments minus the first, the script path, followed by each case's
  // extra flags.
  std::vector<std::string> args(webui_plan.args.begin() + 1, webui_plan.args.end());
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"same build", {}, std::nullopt},
      {"another build", {"--version", "4.0.0"},
       "A different or stale Velmora backend is already serving the Desktop port: expected "
       "Core/WebUI 4.29.3, got running Core 4.0.0, code 4.0.0, WebUI 4.0.0. Close the stale backend "
       "process, then restart Velmora Desktop."},
      // Not yet readable counts at once when adopting; only a wait keeps waiting.
      {"versions not answering", {"--versions-status", "503"},
       "Cannot verify the running Velmora Core/WebUI identity at /api/v1/stats/versions. Close any "
       "stale backend process, then restart Velmora Desktop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake_args = args;
    fake_args.insert(fake_args.end(), c.extra.begin(), c.extra.end());
    FakeBackendProcess external(m_port, fake_args);
    ASSERT_TRUE(external.listening());
    // Counts calls to the starter, which must stay at zero because the port is already taken.
    int starts = 0;
    const auto ready = ensure_backend_ready_with(
        *m_state, LaunchOperations{[&] { return std::expected<LaunchPlan, std::string>(webui_plan); },
                                   [&](const LaunchPlan&) {
                                     ++starts;
                                     return std::expected<void, std::string>();
                                   }});
    EXPECT_EQ(starts, 0);
    // Adoption records no child, so stopping later leaves the external process alone.
    EXPECT_FALSE(child_recorded());
    if (c.error) {
      ASSERT_FALSE(ready.has_value());
      EXPECT_EQ(ready.error(), *c.error);
    } else {
      ASSERT_TRUE(ready.has_value()) << ready.error();
      EXPECT_EQ(*ready, webui_plan.resource_identity);
    }
  }
  // One "skip spawn" line is logged per case, whether the backend was adopted or refused.
  EXPECT_EQ(m_log.count("backend already reachable, skip spawn"), cases.size());
}

TEST_F(ReadinessWaitTest, AutoStartOff) {
  ScopedEnv off("VELMORA_BACKEND_AUTO_START", "0");
  int resolves = 0;
  // The resolver counts its calls and always fails, so a resolve that was reached shows up as "no
  // plan here".
  const LaunchOperations operations{[&] {
                                      ++resolves;
                                      return std::expected<LaunchPlan, std::string>(
                                          std::unexpected(std::string("no plan here")));
                                    },
                                    [](const LaunchPlan&) { return std::expected<void, std::string>(); }};
  // Nothing listening: refused.
  auto ready = ensure_backend_ready_with(*m_state, operations);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Backend auto-start is disabled (VELMORA_BACKEND_AUTO_START=0).");
  EXPECT_EQ(m_log.count("backend auto-start disabled by VELMORA_BACKEND_AUTO_START=0"), 1u);

  // An external backend, even of another build, is used without identity enforcement.
  {
    FakeBackendProcess external(m_port, {"--version", "1.0.0"});
    ASSERT_TRUE(external.listening());
    ready = ensure_backend_ready_with(*m_state, operations);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, std::nullopt);
    EXPECT_EQ(m_log.count("backend already reachable with auto-start disabled; using external backend "
                          "without packaged resource identity enforcement"),
              1u);
  }
  // With auto-start off the plan is never resolved, in either the refused or the adopted case.
  EXPECT_EQ(resolves, 0);

  // Only the exact text "0" switches the start off.
  for (const std::string value : {" 0", "false", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv other("VELMORA_BACKEND_AUTO_START", value);
    ready = ensure_backend_ready_with(*m_state, operations);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "no plan here");
  }
  // Three resolves, one per value in the loop above.
  EXPECT_EQ(resolves, 3);
  EXPECT_FALSE(m_state->spawning.load());
}

TEST_F(ReadinessWaitTest, SecondSpawningEnsureIsRefusedAndLeavesTheFlag) {
  // A preset flag stands for another action in progress; the refused ensure neither clears it nor
  // starts a child, so it is reset by hand at the end.
  m_state->spawning = true;
  use_command({});
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "Backend action already in progress.");
  EXPECT_TRUE(m_state->spawning.load());
  EXPECT_FALSE(child_recorded());
  m_state->spawning = false;
}

// The application of the build tree, whose resources hold the demo bundle made from the fake
// backend, with that bundle's manifest digest compiled in.
class PackagedReadinessTest : public ReadinessWaitTest {
 protected:
  // The binary is looked up under bin of the build root variable, or of the current folder when
  // the variable is unset.
  std::filesystem::path executable_path() override {
    const char* build_root = std::getenv("VELMORA_BUILD_ROOT");
    return std::filesystem::path(build_root != nullptr ? build_root : ".") / "bin" / "velmora-desktop";
  }
};

TEST_F(PackagedReadinessTest, DemoBundleStartsAndProvesItsIdentity) {
  // The resources folder sits beside bin, two levels above the binary.
  const auto resources = executable_path().parent_path().parent_path() / "resources";
  const auto manifest = resources / "backend" / "runtime-manifest.json";
  ASSERT_TRUE(std::filesystem::is_regular_file(manifest))
      << manifest << " is missing: build the velmora_demo_bundle target first";
  // Clearing the command and web-folder variables leaves only the packaged bundle to resolve a
  // plan from.
  ScopedEnv command("VELMORA_BACKEND_CMD", std::nullopt);
  ScopedEnv webui("VELMORA_WEBUI_DIR", std::nullopt);
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_TRUE(ready.has_value()) << ready.error();
  ASSERT_TRUE(ready->has_value());
  // The proven identity is "v1-" followed by the hex digest of the bundle's manifest.
  EXPECT_EQ(**ready, "v1-" + *support::sha256::file_hex_digest(manifest));
  EXPECT_TRUE(child_recorded());
  EXPECT_EQ(m_log.count("using direct packaged resource bundle for Desktop 4.29.3, Core 4.29.3"), 1u);
}

TEST_F(ReadinessWaitTest, QuitBeforeTheSpawnStartsNoChild) {
  use_command({});
  // Quitting before the ensure makes it return the cancellation error before any process is
  // started.
  m_state->mark_quitting();
  const auto ready = m_state->ensure_backend_ready(m_app->handle());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), backend::readiness::STARTUP_CANCELLED_BY_QUIT);
  EXPECT_FALSE(child_recorded());
  EXPECT_FALSE(m_state->spawning.load());
}

TEST_F(ReadinessWaitTest, QuitDuringTheWaitStopsTheChildItStarted) {
  // The backend would take far longer than the test's limit to become ready.
  use_command({"--startup-delay-ms", "60000"});
  std::optional<std::expected<std::optional<std::string>, std::string>> ready;
  // The ensure runs on its own thread so the test can watch for the child and then quit while the
  // wait is still polling.
  std::thread waiter([&] { ready = m_state->ensure_backend_ready(m_app->handle()); });
  // The deadline only bounds the search for the child; the backend's 60-second delay keeps the
  // wait running past it.
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
  std::optional<std::uint32_t> pid;
  while (!pid && std::chrono::steady_clock::now() < deadline) {
    // The lock is let go before the pause: held through it, it starved the start that records
    // the child.
    if (auto guard = m_state->child.lock(); guard->has_value()) {
      pid = (*guard)->id();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Quitting happens even if no child was seen, so the waiter always ends and the join cannot
  // hang.
  m_state->mark_quitting();
  waiter.join();
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(pid.has_value()) << "the backend child was never recorded; the start answered "
                               << (ready->has_value() ? std::string("ready") : ready->error());
  ASSERT_FALSE(ready->has_value());
  EXPECT_EQ(ready->error(), backend::readiness::STARTUP_CANCELLED_BY_QUIT);
  // The cancelled wait stops the child it started and empties the slot.
  EXPECT_FALSE(child_recorded());
  // Stopped and reaped: no process of that id is left, not even a zombie.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
}

// A wait with no recorded child fails at once, before any probe is made.
TEST_F(ReadinessWaitTest, WaitWithoutAChildFails) {
  const auto waited = m_state->wait_for_backend(LaunchPlan{});
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Backend process is not running.");
}

}  // namespace
