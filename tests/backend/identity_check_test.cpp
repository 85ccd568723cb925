// The running resource identity check against the demo backend serving a real WebUI folder.

#include <gtest/gtest.h>

#include <fstream>

#include "backend/app_types.hpp"
#include "backend/desktop_auth.hpp"
#include "backend/readiness.hpp"
#include "backend_test_support.hpp"
#include "support/sha256.hpp"

namespace {

using namespace backend_test;
using Kind = ResourceIdentityCheck::Kind;

// This fixed 32-byte secret only gives each BackendState a valid session secret.
desktop_auth::DesktopSessionSecret test_secret() {
  const unsigned char bytes[32] = {0x0a, 0xff};
  return desktop_auth::DesktopSessionSecret::from_bytes(bytes);
}

// Missing directories are created first. Binary mode keeps the bytes on disk identical to those
// that were hashed.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A WebUI folder and the packaged plan that attests it.
struct WebuiFixture {
  // dir is declared before webui, so the temporary directory exists when webui's path is built
  // from it.
  TempDir dir;
  std::filesystem::path webui = dir.path() / "webui";
  LaunchPlan plan;

  // A second index is written outside the WebUI folder so a case can serve a different build. The
  // plan attests the version, the index digest and two entry digests.
  WebuiFixture() {
    write_file(webui / "index.html", "<!doctype html><script src=\"/assets/app.js\"></script>\n");
    write_file(webui / "assets" / "version", "4.29.3\n");
    write_file(webui / "assets" / "app.js", "console.log('dashboard');\n");
    write_file(webui / "assets" / "style.css", "body { margin: 0 }\n");
    write_file(dir.path() / "other-index.html", "<!doctype html><p>another build</p>\n");
    plan.packaged = true;
    plan.expected_version = "4.29.3";
    plan.expected_webui_index_sha256 = digest("index.html");
    plan.expected_webui_entry_digests = std::vector<launch_plan::RuntimeWebuiEntryDigest>{
        {"assets/app.js", digest("assets/app.js")}, {"assets/style.css", digest("assets/style.css")}};
  }
  // The optional is dereferenced unchecked, so this is only called on files the constructor wrote.
  std::string digest(const std::string& relative) const {
    return *support::sha256::file_hex_digest(webui / relative);
  }
};

struct RunningFake {
  // port is declared before process, so free_port runs before the process constructor uses it.
  std::uint16_t port = free_port();
  FakeBackendProcess process;
  RunningFake(const WebuiFixture& webui, std::vector<std::string> args)
      : process(port, with_webui(webui, std::move(args))) {}
  // --webui-dir goes first, ahead of the case's own arguments.
  static std::vector<std::string> with_webui(const WebuiFixture& webui, std::vector<std::string> args) {
    args.insert(args.begin(), {"--webui-dir", webui.webui.string()});
    return args;
  }
};

TEST(IdentityCheck, OutcomesAgainstTheRunningBackend) {
  WebuiFixture webui;
  const std::string other_index = (webui.dir.path() / "other-index.html").string();
  const std::string close_advice = " Close the stale backend process, then restart Velmora Desktop.";
  const std::string versions_pending =
      "Cannot verify the running Velmora Core/WebUI identity at /api/v1/stats/versions. Close any "
      "stale backend process, then restart Velmora Desktop.";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  };
  // Failures to read or decode a response (404, 500, HTML, gzip) are Pending. A readable answer
  // that disagrees with the plan, or is malformed JSON content, is Fatal. A leading 'v' and blanks
  // are stripped from versions, but a "+local" suffix still differs.
  const std::vector<Case> cases = {
      {"same build", {}, Kind::Verified, ""},
      {"same build, chunked", {"--encoding", "chunked"}, Kind::Verified, ""},
      {"versions with v and blanks", {"--version= v4.29.3 "}, Kind::Verified, ""},
      {"other versions", {"--version", "4.29.4"}, Kind::Fatal,
       "A different or stale Velmora backend is already serving the Desktop port: expected "
       "Core/WebUI 4.29.3, got running Core 4.29.4, code 4.29.4, WebUI 4.29.4." + close_advice},
      {"build suffix", {"--webui-version", "4.29.3+local"}, Kind::Fatal,
       "A different or stale Velmora backend is already serving the Desktop port: expected "
       "Core/WebUI 4.29.3, got running Core 4.29.3, code 4.29.3, WebUI 4.29.3+local." + close_advice},
      {"webui version v", {"--webui-version", "v"}, Kind::Fatal,
       "running backend version field webui_version is empty"},
      {"versions 404", {"--versions-status", "404"}, Kind::Pending, versions_pending},
      {"versions 500", {"--versions-status", "500"}, Kind::Pending, versions_pending},
      {"versions as HTML", {"--versions-body", "<html>"}, Kind::Pending, versions_pending},
      {"versions gzip", {"--encoding", "gzip"}, Kind::Pending, versions_pending},
      {"status error", {"--versions-body", R"({"status":"error"})"}, Kind::Fatal,
       "running backend versions endpoint did not return status=ok"},
      {"no data", {"--versions-body", R"({"status":"ok"})"}, Kind::Fatal,
       "running backend versions response is missing data"},
      {"data not an object", {"--versions-body", R"({"status":"ok","data":[1]})"}, Kind::Fatal,
       "running backend version field velmora_version is missing"},
      {"code version missing",
       {"--versions-body", R"({"status":"ok","data":{"velmora_version":"4.29.3","webui_version":"4.29.3"}})"},
       Kind::Fatal, "running backend version field velmora_code_version is missing"},
      {"another index", {"--index-file", other_index}, Kind::Fatal,
       "A different or stale Velmora WebUI is already serving the Desktop port: expected index "
       "SHA-256 " + *webui.plan.expected_webui_index_sha256 + ", got " +
           *support::sha256::file_hex_digest(other_index) + "." + close_advice},
      {"index gzip", {"--webui-encoding", "gzip"}, Kind::Pending,
       "Cannot read the running Velmora WebUI entry document at /index.html."},
      {"index 404", {"--missing-asset", "index.html"}, Kind::Pending,
       "Cannot read the running Velmora WebUI entry document at /index.html."},
      {"entry 404", {"--missing-asset", "assets/style.css"}, Kind::Fatal,
       "The running Velmora WebUI is incomplete: attested entry asset /assets/style.css is missing." +
           close_advice},
      {"entry 500", {"--asset-status", "assets/app.js=500"}, Kind::Pending,
       "Cannot read a complete identity-encoded Velmora WebUI entry response at /assets/app.js (HTTP 500)."},
      {"entry tampered", {"--tamper-asset", "assets/app.js"}, Kind::Fatal,
       "A different, stale, or incomplete Velmora WebUI is serving the Desktop port: entry "
       "/assets/app.js expected SHA-256 " + webui.digest("assets/app.js") + ", got " +
           support::sha256::hex_digest("console.log('dashboard');\n\n/* tampered */\n").value() + "." +
           close_advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningFake fake(webui, c.args);
    ASSERT_TRUE(fake.process.listening());
    // Each case builds a new state against its own fake on the 2000 ms budget.
    BackendState state(base_url(fake.port), test_secret());
    const auto check = state.check_running_resource_identity(webui.plan, 2000);
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.message, c.message);
  }
}

// The path "//assets/app.js" in the plan is requested as "/assets/app.js". Requests go versions,
// index, then entries in plan order.
TEST(IdentityCheck, EntryPathsAreRequestedWithOneSlashAndStopAtTheFirstFailure) {
  WebuiFixture webui;
  const auto request_log = webui.dir.path() / "requests.log";
  auto plan = webui.plan;
  (*plan.expected_webui_entry_digests)[0].path = "//assets/app.js";
  {
    // The block ends the fake before the log is read, so every request it logged is in the file.
    RunningFake fake(webui, {"--request-log", request_log.string()});
    ASSERT_TRUE(fake.process.listening());
    BackendState state(base_url(fake.port), test_secret());
    EXPECT_EQ(state.check_running_resource_identity(plan, 2000).kind, Kind::Verified);
  }
  std::ifstream first(request_log);
  std::string all((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "GET /api/v1/stats/versions\nGET /index.html\nGET /assets/app.js\nGET /assets/style.css\n");

  // The log is removed so the second run's file holds only its own requests.
  std::filesystem::remove(request_log);
  {
    RunningFake fake(webui, {"--request-log", request_log.string(), "--tamper-asset", "assets/app.js"});
    ASSERT_TRUE(fake.process.listening());
    BackendState state(base_url(fake.port), test_secret());
    EXPECT_EQ(state.check_running_resource_identity(plan, 2000).kind, Kind::Fatal);
  }
  std::ifstream second(request_log);
  all.assign((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>());
  // The tampered app.js is Fatal, and style.css is never requested after it.
  EXPECT_EQ(all, "GET /api/v1/stats/versions\nGET /index.html\nGET /assets/app.js\n");
}

// A default plan is verified without a request. A plan with a version but no index digest, or with
// an empty digest list, is Fatal before any network use.
TEST(IdentityCheck, PlanWithoutIdentityOrWithoutDigests) {
  // Nothing listens on this port: a custom plan is verified without a request.
  BackendState state(base_url(free_port()), test_secret());
  EXPECT_EQ(state.check_running_resource_identity(LaunchPlan{}, 1000), ResourceIdentityCheck::verified());

  LaunchPlan plan;
  plan.expected_version = "4.29.3";
  EXPECT_EQ(state.check_running_resource_identity(plan, 1000),
            ResourceIdentityCheck::fatal("Packaged launch plan is missing the expected WebUI index "
                                         "digest. Run the Desktop update again or reinstall Velmora."));
  plan.expected_webui_index_sha256 = std::string(64, 'a');
  plan.expected_webui_entry_digests = std::vector<launch_plan::RuntimeWebuiEntryDigest>{};
  EXPECT_EQ(state.check_running_resource_identity(plan, 1000),
            ResourceIdentityCheck::fatal("Packaged launch plan is missing the expected WebUI entry "
                                         "digests. Run the Desktop update again or reinstall Velmora."));
  // With digests but nothing listening: the versions request fails, which is pending.
  plan.expected_webui_entry_digests->push_back({"assets/app.js", std::string(64, 'b')});
  // With digests present but nothing listening, the versions request fails, and that failure is
  // Pending rather than Fatal.
  EXPECT_EQ(state.check_running_resource_identity(plan, 1000).kind, Kind::Pending);
}

}  // namespace
