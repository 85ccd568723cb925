// A packaged bundle whose WebUI index vanishes after the bundle was validated: the plan never
// falls back to the data root's "data/dist", which lies outside the validated bundle.

#include <gtest/gtest.h>

#include "backend/launch_plan.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;

TEST(PackagedWebuiVanished, IndexRemovedAfterValidationIsRefusedEvenWithDataDist) {
  struct Case {
    std::string name;
    bool data_dist;
    std::string error;  // "{index}" stands for the bundle's index path
  };
  const std::vector<Case> cases = {
      {"with data/dist", true,
       "Selected packaged WebUI became unavailable; refusing to use data/dist outside the selected "
       "resource bundle. Please run the Desktop update again or reinstall Velmora."},
      {"without data/dist", false,
       "内置 WebUI 不可用。缺少内置入口文件：{index}，且回退目录 data/dist 也不可用。请重装 "
       "Velmora，或下载匹配版本的 dist.zip 到 data/dist。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir resources;
    const fs::path root = home.path() / "root";
    ScopedEnv cmd("VELMORA_BACKEND_CMD", std::nullopt);
    ScopedEnv cwd("VELMORA_BACKEND_CWD", std::nullopt);
    ScopedEnv webui("VELMORA_WEBUI_DIR", std::nullopt);
    ScopedEnv source("VELMORA_SOURCE_DIR", std::nullopt);
    ScopedEnv locale("VELMORA_DESKTOP_LOCALE", std::nullopt);
    ScopedEnv lc_all("LC_ALL", std::nullopt);
    ScopedEnv lang("LANG", std::nullopt);
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv root_env("VELMORA_ROOT", root.string());
    if (c.data_dist) {
      write_file(root / "data" / "dist" / "index.html", "<!doctype html><title>other</title>\n");
    }
    FakeBundle bundle(resources.path());
    const std::string digest = bundle.write_manifest();
    const fs::path index = bundle.webui_dir() / "index.html";

    // The bundle is validated before the selection is logged and its WebUI folder resolved: the
    // index goes away in between.
    std::vector<std::string> lines;
    const launch_plan::Logger log = [&](std::string_view line) {
      lines.emplace_back(line);
      if (line.starts_with("using direct packaged resource bundle")) {
        fs::remove(index);
      }
    };
    const auto plan = launch_plan::resolve_packaged_launch(
        app_resources(resources.path(), std::string(FakeBundle::VERSION)), "zh-CN", log, digest);
    ASSERT_FALSE(plan.has_value()) << "the plan uses " << plan->webui_dir.value_or("");
    std::string expected = c.error;
    if (const auto at = expected.find("{index}"); at != std::string::npos) {
      expected.replace(at, 7, index.string());
    }
    EXPECT_EQ(plan.error(), expected);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "using direct packaged resource bundle for Desktop 1.2.3, Core 1.2.3");
  }
}

}  // namespace
