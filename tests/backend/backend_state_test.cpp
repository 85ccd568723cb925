// The backend state object: construction, the session secret, the restart token, the bridge
// state and the bridge's stop, poisoned locks, and the reply records' JSON.

#include <gtest/gtest.h>

#include <algorithm>

#include "backend/app_types.hpp"
#include "backend_test_support.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_platform.hpp"

namespace {

using namespace backend_test;

// The first three bytes are set and the other 29 stay zero, so the secret's text is "0a00ff"
// followed by 58 zeros.
desktop_auth::DesktopSessionSecret fixed_secret() {
  const unsigned char bytes[32] = {0x0a, 0x00, 0xff};
  return desktop_auth::DesktopSessionSecret::from_bytes(bytes);
}

TEST(BackendStateConstruction, BackendUrlFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {" http://LOCALHOST:8080 ", "http://localhost:8080/"},
      {"http://127.0.0.1:6185", "http://127.0.0.1:6185/"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x"},
      {"https://127.0.0.1:9443/", "https://127.0.0.1:9443/"},
      {"not a url", "http://127.0.0.1:6185/"},
      {"", "http://127.0.0.1:6185/"},
      {std::nullopt, "http://127.0.0.1:6185/"},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw.value_or("<unset>"));
    // The variable is set, or removed for std::nullopt, only for this iteration. The default
    // constructor reads it.
    ScopedEnv env("VELMORA_BACKEND_URL", raw);
    BackendState state;
    EXPECT_EQ(state.backend_url, expected);
    // The default constructor also generates a secret: 32 bytes written as 64 lowercase hex
    // digits.
    const std::string& secret = state.desktop_session_secret.as_str();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(secret, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_FALSE(state.child.lock()->has_value());
    EXPECT_FALSE(state.spawning.load());
    EXPECT_FALSE(state.restarting.load());
    EXPECT_FALSE(state.is_quitting());
  }
}

// Two hex digits per byte: 0x0a, 0x00 and 0xff give "0a00ff", and the remaining 29 zero bytes give
// 58 zeros.
TEST(BackendStateConstruction, SessionSecretIsNewAndZeroPadded) {
  EXPECT_EQ(fixed_secret().as_str(), "0a00ff" + std::string(58, '0'));
  const auto first = desktop_auth::DesktopSessionSecret::generate();
  const auto second = desktop_auth::DesktopSessionSecret::generate();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->as_str().size(), 64u);
  EXPECT_NE(first->as_str(), second->as_str());
}

// Surrounding spaces are trimmed, but a CR or LF anywhere rejects the whole token rather than
// being stripped. A token that is blank after trimming is also rejected.
TEST(BackendStateToken, SanitizeAndStore) {
  EXPECT_EQ(BackendState::sanitize_auth_token(std::nullopt), std::nullopt);
  EXPECT_EQ(BackendState::sanitize_auth_token("  tok  "), "tok");
  EXPECT_EQ(BackendState::sanitize_auth_token("tok\n"), std::nullopt);
  EXPECT_EQ(BackendState::sanitize_auth_token("t\rok"), std::nullopt);
  EXPECT_EQ(BackendState::sanitize_auth_token("   "), std::nullopt);

  BackendState state("http://127.0.0.1:6185/", fixed_secret());
  state.set_restart_auth_token(" abc ");
  EXPECT_EQ(*state.restart_auth_token.lock(), "abc");
  // A rejected value clears the stored token instead of leaving the previous "abc" in place.
  state.set_restart_auth_token("abc\r\n");
  EXPECT_EQ(*state.restart_auth_token.lock(), std::nullopt);
  state.set_restart_auth_token("def");
  state.set_restart_auth_token("   ");
  EXPECT_EQ(*state.restart_auth_token.lock(), std::nullopt);
}

// With the lock poisoned, the write is skipped and the old token stays. Exactly one log message
// names the write and the poison's reason.
TEST(BackendStateToken, PoisonedLockKeepsTheStoredToken) {
  DesktopLogCapture log;
  BackendState state("http://127.0.0.1:6185/", fixed_secret());
  state.set_restart_auth_token("kept");
  poison(state.restart_auth_token);
  state.set_restart_auth_token("new");
  EXPECT_EQ(*state.restart_auth_token.lock(), "kept");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"restart auth token lock poisoned when writing: "
                                                     "poisoned lock: another task failed inside"});
}

// The output has no whitespace and keys in field order. Empty optionals become null. The quote and
// newline are escaped, while é passes through as raw UTF-8.
TEST(BackendReplies, CompactJsonInDeclaredOrder) {
  EXPECT_EQ((BackendBridgeState{true, false, true, false}).to_json(),
            R"({"running":true,"spawning":false,"restarting":true,"canManage":false})");
  EXPECT_EQ(BackendBridgeResult::success().to_json(), R"({"ok":true,"reason":null})");
  EXPECT_EQ(BackendBridgeResult::failure(std::string(BACKEND_ACTION_IN_PROGRESS)).to_json(),
            R"({"ok":false,"reason":"Backend action already in progress."})");
  EXPECT_EQ(BackendBridgeResult::failure("quote \" and \u00e9\n").to_json(),
            "{\"ok\":false,\"reason\":\"quote \\\" and \u00e9\\n\"}");
  EXPECT_EQ((DesktopAuthBridgeResult{false, std::nullopt, std::nullopt,
                                     "Desktop passwordless authentication is unavailable."})
                .to_json(),
            R"({"ok":false,"token":null,"username":null,"reason":"Desktop passwordless authentication is unavailable."})");
  EXPECT_EQ((DesktopAuthBridgeResult{true, "t", "u", std::nullopt}).to_json(),
            R"({"ok":true,"token":"t","username":"u","reason":null})");
}

// A headless application whose resource directory holds no bundle.
class BridgeStateTest : public ::testing::Test {
 protected:
  // The executable sits in the scratch folder, so the resources folder next to it has no backend
  // bundle for a launch plan to find.
  void SetUp() override {
    framework::Context context;
    context.config.product_name = "Velmora";
    context.config.version = "4.29.3";
    context.package = framework::PackageInfo{"Velmora", "4.29.3", "Velmora", "test"};
    m_state = std::make_shared<BackendState>(base_url(m_port), fixed_secret());
    framework::Builder builder;
    builder.executable_path(m_dir.path() / "install" / "bin" / "velmora-desktop");
    builder.manage_shared(m_state);
    auto built = builder.build(std::move(context), m_platform);
    ASSERT_TRUE(built.has_value()) << built.error();
    m_app.emplace(std::move(*built));
  }
  // stop_backend must succeed here, which also ends any child left recorded by
  // record_sleeping_child.
  void TearDown() override { EXPECT_TRUE(m_state->stop_backend().has_value()); }

  // Records a long sleeping process as the managed child.
  void record_sleeping_child() {
    // The child runs sleep; if exec fails it exits with 127, so no copy of the test process keeps
    // running.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    *m_state->child.lock() = backend::BackendChild::adopt(pid);
  }

  DesktopLogCapture m_log;
  TempDir m_dir;
  // Nothing listens on this free port, so the state's backend is never reachable.
  std::uint16_t m_port = free_port();
  ScopedEnv m_root{"VELMORA_ROOT", (m_dir.path() / "root").string()};
  // With no custom command, the only plan left is the missing bundle, so nothing can be started.
  ScopedEnv m_command{"VELMORA_BACKEND_CMD", std::nullopt};
  framework::headless::HeadlessPlatform m_platform;
  std::shared_ptr<BackendState> m_state;
  std::optional<framework::App> m_app;
};

// Fields are running, spawning, restarting, canManage. Here canManage is true only when the
// command resolves to a plan or a child is recorded.
TEST_F(BridgeStateTest, CanManageFollowsTheChildOrTheLaunchPlan) {
  // No child and a packaged bundle that is not there: nothing could be started.
  EXPECT_EQ(m_state->bridge_state(m_app->handle()), (BackendBridgeState{false, false, false, false}));
  {
    ScopedEnv command("VELMORA_BACKEND_CMD", "python3 -c pass");
    EXPECT_EQ(m_state->bridge_state(m_app->handle()), (BackendBridgeState{false, false, false, true}));
  }
  // With a child recorded the plan is not consulted, even one that cannot resolve.
  ScopedEnv broken("VELMORA_BACKEND_CMD", "python3 'unterminated");
  record_sleeping_child();
  // The spawning flag is reported as set, while running stays false because the sleeping child
  // never listens on the port.
  m_state->spawning = true;
  EXPECT_EQ(m_state->bridge_state(m_app->handle()), (BackendBridgeState{false, true, false, true}));
  m_state->spawning = false;

  ScriptedServer listener([](Connection&) {});
  // The listener accepts at this state's URL, so it reports running. It has no child and the
  // broken command gives no plan, so canManage is false.
  BackendState other(listener.base_url(), fixed_secret());
  other.restarting = true;
  EXPECT_EQ(other.bridge_state(m_app->handle()), (BackendBridgeState{true, false, true, false}));
}

// A poisoned child lock makes bridge_state log once and judge from the launch plan alone, while
// the bridge's stop refuses outright.
TEST_F(BridgeStateTest, PoisonedChildLock) {
  poison(m_state->child);
  ScopedEnv command("VELMORA_BACKEND_CMD", "python3 -c pass");
  EXPECT_EQ(m_state->bridge_state(m_app->handle()), (BackendBridgeState{false, false, false, true}));
  EXPECT_EQ(m_log.count("backend bridge: child process mutex poisoned in bridge_state: poisoned lock: "
                        "another task failed inside"),
            1u);
  const auto stopped = m_state->stop_backend_for_bridge();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Backend process lock poisoned.");
  // The poison is cleared so that TearDown's stop_backend can reach the child slot.
  m_state->child.clear_poison();
}

TEST_F(BridgeStateTest, StopForBridge) {
  // No child and nothing listening: nothing to stop.
  EXPECT_TRUE(m_state->stop_backend_for_bridge().has_value());
  {
    // Something answers at the URL but no child is recorded, so the bridge refuses to stop a
    // backend it did not start.
    ScriptedServer external([](Connection&) {});
    BackendState other(external.base_url(), fixed_secret());
    const auto stopped = other.stop_backend_for_bridge();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Backend is running but not managed by desktop process.");
  }
  // A managed child is stopped and the slot emptied.
  record_sleeping_child();
  // The sleeping child is stopped and the slot emptied.
  EXPECT_TRUE(m_state->stop_backend_for_bridge().has_value());
  EXPECT_FALSE(m_state->child.lock()->has_value());
}

}  // namespace
