// Launch plan resolution: the custom command, the packaged bundle at its two locations, the data
// root and working directory rules, the WebUI fallback and the source tree detection.

#include <gtest/gtest.h>

#include "backend/launch_plan.hpp"
#include "backend/packaged_webui.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/webui_paths.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;

// Every variable the resolution reads, cleared for the test and restored after it.
class PlanEnvironment {
 public:
  // Every variable starts unset except HOME, which points at a fresh temporary folder, so a
  // default data root of home/.velmora never touches the real home. m_home_dir is declared before
  // the ScopedEnv members, so it is built first and its path exists when m_home's initializer
  // reads it. Members are destroyed in reverse order, so the variables are restored before the
  // folder is removed.
  PlanEnvironment()
      : m_cmd("VELMORA_BACKEND_CMD", std::nullopt),
        m_cwd("VELMORA_BACKEND_CWD", std::nullopt),
        m_root("VELMORA_ROOT", std::nullopt),
        m_webui("VELMORA_WEBUI_DIR", std::nullopt),
        m_source("VELMORA_SOURCE_DIR", std::nullopt),
        m_home("HOME", m_home_dir.path().string()),
        m_locale("VELMORA_DESKTOP_LOCALE", std::nullopt),
        m_lc_all("LC_ALL", std::nullopt),
        m_lang("LANG", std::nullopt) {}

  [[nodiscard]] const fs::path& home() const { return m_home_dir.path(); }

 private:
  TempDir m_home_dir;
  // A test's own ScopedEnv objects are declared after its PlanEnvironment and destroyed before it,
  // so they override these cleared values only inside that test body.
  ScopedEnv m_cmd, m_cwd, m_root, m_webui, m_source, m_home, m_locale, m_lc_all, m_lang;
};

TEST(CustomPlan, SplitsTheCommandAndTakesTheEnvironment) {
  PlanEnvironment env;
  // The blanks around the working directory are kept, unlike VELMORA_SOURCE_DIR, whose value is
  // trimmed in the source tree test below.
  ScopedEnv cwd("VELMORA_BACKEND_CWD", " /srv/velmora ");
  ScopedEnv root("VELMORA_ROOT", "/data/velmora");
  ScopedEnv webui("VELMORA_WEBUI_DIR", "/data/dist");
  auto plan = launch_plan::resolve_custom_launch(R"(uv run "main.py" --name 'a b' x\ y # note)");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->cmd, "uv");
  EXPECT_EQ(plan->args, (std::vector<std::string>{"run", "main.py", "--name", "a b", "x y"}));
  EXPECT_EQ(plan->cwd, fs::path(" /srv/velmora "));  // exactly as set
  EXPECT_EQ(plan->root_dir, fs::path("/data/velmora"));
  EXPECT_EQ(plan->webui_dir, fs::path("/data/dist"));
  EXPECT_EQ(plan->startup_heartbeat_path, fs::path("/data/velmora/data/backend-startup-heartbeat.json"));
  EXPECT_FALSE(plan->packaged);
  // A custom plan has no identity, Core version or WebUI digests, so none of the comparisons
  // against the running backend that a packaged plan carries apply to it.
  EXPECT_FALSE(plan->resource_identity.has_value());
  EXPECT_FALSE(plan->expected_version.has_value());
  EXPECT_FALSE(plan->expected_webui_index_sha256.has_value());
  EXPECT_FALSE(plan->expected_webui_entry_digests.has_value());
}

TEST(CustomPlan, RefusesCommandsThatCannotBeSplitOrAreEmpty) {
  PlanEnvironment env;
  // An unclosed quote cannot be split, and the message quotes the raw command.
  auto unterminated = launch_plan::resolve_custom_launch("python 'main.py");
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_EQ(unterminated.error(), "Invalid VELMORA_BACKEND_CMD: python 'main.py");
  // Everything from the # on is a comment, so this command splits into no words and is reported as
  // empty rather than invalid.
  auto comment = launch_plan::resolve_custom_launch("# python main.py");
  ASSERT_FALSE(comment.has_value());
  EXPECT_EQ(comment.error(), "VELMORA_BACKEND_CMD is empty.");
}

// Unset and empty VELMORA_ROOT differ. Unset leaves the root, heartbeat and WebUI folder absent.
// An empty value gives an empty root path, so the heartbeat path joins onto nothing and stays
// relative.
TEST(CustomPlan, WithoutRootHasNoHeartbeatAndAnEmptyRootGivesARelativeOne) {
  PlanEnvironment env;
  auto without = launch_plan::resolve_custom_launch("python main.py");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->root_dir.has_value());
  EXPECT_FALSE(without->startup_heartbeat_path.has_value());
  EXPECT_FALSE(without->webui_dir.has_value());

  ScopedEnv root("VELMORA_ROOT", "");
  auto empty = launch_plan::resolve_custom_launch("python main.py");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->root_dir, fs::path());
  EXPECT_EQ(empty->startup_heartbeat_path, fs::path("data/backend-startup-heartbeat.json"));
}

TEST(CustomPlan, WorkingDirectoryFallsBackToTheSourceTreeThenTheWorkspace) {
  PlanEnvironment env;
  TempDir source;
  write_file(source.path() / "main.py", "");
  fs::create_directory(source.path() / "velmora");
  {
    // The temporary folder holds main.py and a velmora folder, which the resolution accepts as a
    // source tree. The blanks around the value are trimmed, since the cwd equals the bare path.
    ScopedEnv dir("VELMORA_SOURCE_DIR", std::string(" ") + source.path().string() + " ");
    auto plan = launch_plan::resolve_custom_launch("python main.py");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->cwd, source.path());
  }
  // A folder that is not a source tree is passed over; this checkout is none either.
  ScopedEnv dir("VELMORA_SOURCE_DIR", (source.path() / "velmora").string());
  // The velmora subfolder has no main.py, so detection returns nothing. The assert also shows that
  // this checkout is not detected, which the workspace fallback below depends on.
  ASSERT_FALSE(runtime_paths::detect_velmora_source_root().has_value());
  auto plan = launch_plan::resolve_custom_launch("python main.py");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->cwd, runtime_paths::workspace_root_dir());
  EXPECT_EQ(runtime_paths::workspace_root_dir(), fs::canonical(source_root() / ".."));
}

// The resources folder holds no bundle, so a packaged attempt can only fail, and its error prefix
// is the evidence that packaged mode was chosen. An unset, whitespace-only or invalid
// VELMORA_BACKEND_CMD each lead there, while a command with blanks around it is trimmed and taken
// as custom.
TEST(LaunchPlanKind, BlankOrInvalidCommandMeansPackaged) {
  PlanEnvironment env;
  TempDir resources;
  const auto app = app_resources(resources.path(), "1.2.3");
  for (const char* command : {static_cast<const char*>(nullptr), " \t ", "\xff\xfe"}) {
    // Left empty for the unset case, so the value PlanEnvironment cleared stays cleared.
    std::optional<ScopedEnv> set;
    if (command != nullptr) {
      set.emplace("VELMORA_BACKEND_CMD", command);
    }
    LogLines log;
    auto plan = launch_plan::resolve_launch_plan(app, log.logger(), std::string(64, '0'));
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().starts_with(launch_plan::PACKAGED_RESOURCES_UNAVAILABLE_PREFIX))
        << plan.error();
  }
  ScopedEnv set("VELMORA_BACKEND_CMD", "  python main.py  ");
  LogLines log;
  auto plan = launch_plan::resolve_launch_plan(app, log.logger(), std::string(64, '0'));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->cmd, "python");
}

// --- Packaged plan ------------------------------------------------------------------------------

TEST(PackagedPlan, DirectPassesAndTheOtherLocationIsNeverExamined) {
  // Both locations are resolved before validation. The resolver counts the _up_ request, which
  // fails, yet the plan succeeds and only the direct bundle is logged, so the failure of a
  // location that is not needed never reaches the log.
  PlanEnvironment env;
  TempDir resources;
  FakeBundle bundle(resources.path());
  // The returned digest becomes the executable's expected manifest identity, so the direct bundle
  // passes the identity step.
  const std::string digest = bundle.write_manifest();
  int resolved_up = 0;
  launch_plan::AppResources app{
      .resolve_resource = [&](const fs::path& relative) -> std::expected<fs::path, std::string> {
        if (relative.begin()->string() == "_up_") {
          ++resolved_up;  // resolved, as both are before validation, but never reported
          return std::unexpected(std::string("no parent resources"));
        }
        return resources.path() / relative;
      },
      .desktop_version = "1.2.3"};
  LogLines log;
  auto plan = launch_plan::resolve_packaged_launch(app, "zh-CN", log.logger(), digest);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(resolved_up, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "using direct packaged resource bundle for Desktop 1.2.3, Core 1.2.3"}));

  // The command is the bundle's own Python. The arguments are the entry script, then --webui-dir
  // and the bundle's WebUI folder.
  EXPECT_EQ(plan->cmd, (bundle.backend_dir() / "python/bin/python3").string());
  EXPECT_EQ(plan->args, (std::vector<std::string>{(bundle.backend_dir() / "launch_backend.py").string(),
                                                  "--webui-dir", bundle.webui_dir().string()}));
  // Without VELMORA_ROOT the data root is the home directory's ".velmora", also the cwd.
  EXPECT_EQ(plan->root_dir, env.home() / ".velmora");
  EXPECT_EQ(plan->cwd, env.home() / ".velmora");
  EXPECT_EQ(plan->webui_dir, bundle.webui_dir());
  // The identity is the manifest digest with a v1- prefix. The version and the WebUI digests come
  // from the validated manifest, with the entry assets in manifest order.
  EXPECT_EQ(plan->resource_identity, "v1-" + digest);
  EXPECT_EQ(plan->expected_version, "1.2.3");
  EXPECT_EQ(plan->expected_webui_index_sha256, bundle.file_digest("index.html"));
  const std::vector<launch_plan::RuntimeWebuiEntryDigest> entries{
      {"assets/app.js", bundle.file_digest("assets/app.js")},
      {"assets/app.css", bundle.file_digest("assets/app.css")}};
  EXPECT_EQ(plan->expected_webui_entry_digests, entries);
  EXPECT_EQ(plan->startup_heartbeat_path,
            env.home() / ".velmora" / "data/backend-startup-heartbeat.json");
  EXPECT_TRUE(plan->packaged);
}

// Both bundles end up with the upper manifest's bytes, so the direct one passes the identity step
// and fails later on its version marker, 9.9.9 against Core 1.2.3. The rejection is logged because
// a later location is then used. VELMORA_WEBUI_DIR is ignored in packaged mode, and that is logged
// too.
TEST(PackagedPlan, RejectedDirectBundleIsLoggedWhenTheUpperOneIsUsed) {
  PlanEnvironment env;
  TempDir resources;
  FakeBundle direct(resources.path());
  direct.manifest["coreVersion"] = "1.2.4";
  direct.write_manifest();
  // app_resources resolves relative paths against resources, so the _up_/resources location lands
  // in this folder.
  FakeBundle upper(resources.path() / "_up_" / "resources");
  const std::string digest = upper.write_manifest();
  // Without the digest of the direct manifest the direct one fails the identity step; make it
  // fail later instead by writing it with the same bytes as the upper one.
  write_file(direct.manifest_path(), read_file(upper.manifest_path()));
  write_file(direct.webui_dir() / "assets" / "version", "9.9.9");

  ScopedEnv root("VELMORA_ROOT", (resources.path() / "root").string());
  // An empty value is taken as an empty working directory, not as unset.
  ScopedEnv cwd("VELMORA_BACKEND_CWD", "");
  ScopedEnv webui("VELMORA_WEBUI_DIR", "/elsewhere");
  LogLines log;
  auto plan = launch_plan::resolve_packaged_launch(app_resources(resources.path(), "1.2.3"),
                                                   "zh-CN", log.logger(), digest);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "rejected packaged resource candidate direct: Core/WebUI version mismatch: Core is "
                "1.2.3, WebUI is 9.9.9",
                "using _up_/resources packaged resource bundle for Desktop 1.2.3, Core 1.2.3",
                "ignoring VELMORA_WEBUI_DIR in packaged mode to preserve Backend/WebUI bundle "
                "identity"}));
  // The plan's WebUI folder and its last argument both come from the bundle that passed, not from
  // VELMORA_WEBUI_DIR.
  EXPECT_EQ(plan->webui_dir, upper.webui_dir());
  EXPECT_EQ(plan->args.back(), upper.webui_dir().string());
  EXPECT_EQ(plan->root_dir, resources.path() / "root");
  EXPECT_EQ(plan->cwd, fs::path());  // VELMORA_BACKEND_CWD exactly as set
}

// The direct bundle fails identity because the expected digest is not its manifest's, and _up_
// fails to resolve. Each rejection appears in the single error as label: reason, joined by ;
// between the unavailable prefix and the reinstall advice, and the log stays empty.
TEST(PackagedPlan, BothLocationsFailingGiveOneMessageAndNoLogLine) {
  PlanEnvironment env;
  TempDir resources;
  FakeBundle direct(resources.path());
  direct.write_manifest();
  launch_plan::AppResources app{
      .resolve_resource = [&](const fs::path& relative) -> std::expected<fs::path, std::string> {
        if (relative.begin()->string() == "_up_") {
          return std::unexpected(std::string("outside the resource directory"));
        }
        return resources.path() / relative;
      },
      .desktop_version = "1.2.3"};
  const std::string expected_digest(64, 'b');
  LogLines log;
  auto plan = launch_plan::resolve_packaged_launch(app, "zh-CN", log.logger(), expected_digest);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            "Packaged resources are unavailable for Velmora Desktop 1.2.3. direct: Packaged runtime "
            "manifest identity mismatch: executable expects " + expected_digest +
                ", candidate has " + sha256_of(read_file(direct.manifest_path())) +
                "; _up_/resources: failed to resolve _up_/resources resource backend: outside the "
                "resource directory. Please run the Desktop update again or reinstall Velmora "
                "with the matching full installer.");
  EXPECT_TRUE(log.lines.empty());
}

// --- WebUI folder -----------------------------------------------------------------------------

TEST(PackagedWebui, MissingIndexUsesDataDistWhenPresent) {
  PlanEnvironment env;
  TempDir dir;
  const auto root = dir.path() / "root";
  write_file(root / "data" / "dist" / "index.html", "<html></html>");
  LogLines log;
  auto folder = packaged_webui::resolve_packaged_webui_dir(dir.path() / "webui", root, "zh-CN",
                                                           log.logger());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, root / "data" / "dist");
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "packaged webui index is missing at " + (dir.path() / "webui/index.html").string() +
                    ", trying fallback data/dist",
                "using fallback webui directory: " + (root / "data" / "dist").string()}));
}

// Neither index exists, because the fallback root is dir itself and its data/dist is empty. With
// every locale variable cleared, the zh-CN shell locale picks the message's language. Setting
// VELMORA_DESKTOP_LOCALE to en_US.UTF-8 then switches the same failure to English.
TEST(PackagedWebui, MissingIndexWithoutFallbackFailsInTheShellLocale) {
  PlanEnvironment env;
  TempDir dir;
  const auto index = (dir.path() / "webui/index.html").string();
  {
    LogLines log;
    auto folder = packaged_webui::resolve_packaged_webui_dir(dir.path() / "webui", dir.path(),
                                                             "zh-CN", log.logger());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "内置 WebUI 不可用。缺少内置入口文件：" + index +
                                  "，且回退目录 data/dist 也不可用。请重装 Velmora，或下载匹配版本的 "
                                  "dist.zip 到 data/dist。");
    // The second log line names both missing index paths.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], "packaged webui resolution failed: embedded index missing at " + index +
                                ", fallback index missing at " +
                                (dir.path() / "data/dist/index.html").string());
  }
  ScopedEnv locale("VELMORA_DESKTOP_LOCALE", "en_US.UTF-8");
  LogLines log;
  auto folder = packaged_webui::resolve_packaged_webui_dir(dir.path() / "webui", dir.path(),
                                                           "zh-CN", log.logger());
  ASSERT_FALSE(folder.has_value());
  // The English message names the fallback as data/dist. The helper below shows <unresolved> when
  // neither a data root nor a home directory is known.
  EXPECT_EQ(folder.error(), "Packaged WebUI is unavailable. Missing embedded index at " + index +
                                " and fallback data/dist. Please reinstall Velmora or download the "
                                "matching dist.zip to data/dist.");
  // Without a data root and a home directory there is no fallback folder to name.
  EXPECT_EQ(webui_paths::packaged_fallback_webui_index_display(std::nullopt, std::nullopt),
            "<unresolved>");
}

}  // namespace
