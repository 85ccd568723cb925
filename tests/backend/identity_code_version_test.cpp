// The identity check compares the running Core's code version with the plan as well: a stale
// backend with the right Core version but other code is refused before any WebUI file is read.

#include <gtest/gtest.h>

#include "backend/app_types.hpp"
#include "backend/desktop_auth.hpp"
#include "backend_test_support.hpp"

namespace {

using namespace backend_test;
using Kind = ResourceIdentityCheck::Kind;

TEST(IdentityCodeVersion, RunningCodeVersionMustMatchThePlan) {
  LaunchPlan plan;
  plan.packaged = true;
  plan.expected_version = "4.29.3";
  plan.expected_webui_index_sha256 = std::string(64, 'a');
  plan.expected_webui_entry_digests =
      std::vector<launch_plan::RuntimeWebuiEntryDigest>{{"assets/app.js", std::string(64, 'b')}};
  const unsigned char secret[32] = {0x01};
  struct Case {
    std::string code_version;
    Kind kind;
    std::string message;
  };
  // The fake serves no WebUI: a check that gets past the versions stops at the index document.
  const std::string index_pending = "Cannot read the running Velmora WebUI entry document at /index.html.";
  const std::vector<Case> cases = {
      {"4.29.2", Kind::Fatal,
       "A different or stale Velmora backend is already serving the Desktop port: expected "
       "Core/WebUI 4.29.3, got running Core 4.29.3, code 4.29.2, WebUI 4.29.3. Close the stale "
       "backend process, then restart Velmora Desktop."},
      {"4.29.3-dev", Kind::Fatal,
       "A different or stale Velmora backend is already serving the Desktop port: expected "
       "Core/WebUI 4.29.3, got running Core 4.29.3, code 4.29.3-dev, WebUI 4.29.3. Close the "
       "stale backend process, then restart Velmora Desktop."},
      {"v", Kind::Fatal, "running backend version field velmora_code_version is empty"},
      {" V4.29.3 ", Kind::Pending, index_pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code version '" + c.code_version + "'");
    const std::uint16_t port = free_port();
    FakeBackendProcess fake(port, {"--version", "4.29.3", "--code-version=" + c.code_version});
    ASSERT_TRUE(fake.listening());
    BackendState state(base_url(port), desktop_auth::DesktopSessionSecret::from_bytes(secret));
    const auto check = state.check_running_resource_identity(plan, 2000);
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.message, c.message);
  }
}

}  // namespace
