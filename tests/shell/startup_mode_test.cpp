// The startup mode: its resolvers, the startup-page test, and the page's answer with its cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "startup/startup_mode.hpp"
#include "startup/ui_dispatch.hpp"
#include "startup_harness.hpp"
#include "support/url.hpp"
#include "window/startup_loading.hpp"

namespace {

namespace fs = std::filesystem;
using shell_test::ScopedEnv;
using shell_test::StartupApp;
using startup_mode::ResolvedStartupMode;
using startup_mode::StartupMode;

// The variable name is passed to the resolver and the loading answers, and it is also quoted in
// the warning for an invalid value.
constexpr const char* MODE_ENV = "VELMORA_DESKTOP_STARTUP_MODE";

// The value is trimmed of whitespace, Unicode spaces such as U+3000 included, and compared without
// regard to case. A blank value gives Loading with no message. A value that matches neither mode
// also gives Loading, plus a warning that quotes the trimmed value: "  panel_update\n" becomes
// "panel_update", whose underscore is not the hyphen of "panel-update".
TEST(StartupModeFromEnv, Table) {
  struct Case {
    std::string value;
    ResolvedStartupMode expected;
  };
  const std::vector<Case> cases = {
      {"", {StartupMode::Loading, std::nullopt}},
      {" \t\u3000", {StartupMode::Loading, std::nullopt}},
      {"loading", {StartupMode::Loading, std::nullopt}},
      {"LoAdInG", {StartupMode::Loading, std::nullopt}},
      {" Panel-Update ", {StartupMode::PanelUpdate, "startup mode forced to panel-update by env"}},
      {"PANEL-UPDATE", {StartupMode::PanelUpdate, "startup mode forced to panel-update by env"}},
      {"update",
       {StartupMode::Loading, "invalid startup mode in VELMORA_DESKTOP_STARTUP_MODE: update, fallback to loading"}},
      {"  panel_update\n",
       {StartupMode::Loading,
        "invalid startup mode in VELMORA_DESKTOP_STARTUP_MODE: panel_update, fallback to loading"}},
      // Only ASCII letters fold: a dotless capital I is not an "i".
      {"LOAD\u0130NG",
       {StartupMode::Loading,
        "invalid startup mode in VELMORA_DESKTOP_STARTUP_MODE: LOAD\u0130NG, fallback to loading"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_mode::resolve_mode_from_env(c.value, MODE_ENV), c.expected) << c.value;
  }
}

// The directory resolver gives Loading only when `index.html` under the directory resolves to a
// regular file. A folder in its place, a dangling link or a missing directory each give
// PanelUpdate, with the message naming that directory.
TEST(StartupModeFromWebuiDir, Table) {
  shell_test::TempDir dir;
  const fs::path with_index = dir / "with-index";
  shell_test::write_file(with_index / "index.html", "<html></html>");
  const fs::path index_is_folder = dir / "index-is-folder";
  fs::create_directories(index_is_folder / "index.html");
  const fs::path linked = dir / "linked";
  fs::create_directories(linked);
  // The link's target is the real index file, so following the link reaches a regular file and
  // `linked` counts as having an index.
  fs::create_symlink(with_index / "index.html", linked / "index.html");
  const fs::path dangling = dir / "dangling";
  fs::create_directories(dangling);
  // The target never exists, so this link dangles.
  fs::create_symlink(dir / "nowhere.html", dangling / "index.html");
  const fs::path missing = dir / "missing";

  // No webui directory at all, which is what a launch plan without one hands over.
  EXPECT_EQ(startup_mode::resolve_mode_from_webui_dir(std::nullopt),
            (ResolvedStartupMode{StartupMode::PanelUpdate,
                                 "startup mode set to panel-update: launch plan does not provide webui_dir"}));
  EXPECT_EQ(startup_mode::resolve_mode_from_webui_dir(with_index), (ResolvedStartupMode{StartupMode::Loading, {}}));
  EXPECT_EQ(startup_mode::resolve_mode_from_webui_dir(linked), (ResolvedStartupMode{StartupMode::Loading, {}}));
  for (const auto& folder : {index_is_folder, dangling, missing}) {
    EXPECT_EQ(startup_mode::resolve_mode_from_webui_dir(folder),
              (ResolvedStartupMode{StartupMode::PanelUpdate,
                                   "startup mode set to panel-update: webui index is unavailable at " +
                                       folder.string()}));
  }
}

// The label must be exactly "main", case included. The path must be "/" or "/index.html", with
// query and fragment ignored. Http and https schemes never qualify, but `file:` does.
TEST(StartupPageTest, OnlyTheMainWindowOnANonHttpRootOrIndex) {
  struct Case {
    std::string label;
    std::string url;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"main", "app://localhost/index.html", true},
      {"main", "app://localhost/", true},
      {"main", "app://localhost/index.html?x=1#y", true},
      {"main", "app://localhost/startup-copy.js", false},
      {"main", "app://localhost/index.htm", false},
      {"main", "http://127.0.0.1:6185/", false},
      {"main", "https://localhost/index.html", false},
      {"main", "file:///index.html", true},
      {"Main", "app://localhost/index.html", false},
      {"settings", "app://localhost/", false},
  };
  for (const auto& c : cases) {
    // Every case must parse; otherwise the assertion stops the whole table.
    auto url = support::url::Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(window::startup_loading::should_apply_startup_loading_mode(c.label, *url), c.expected)
        << c.label << " " << c.url;
  }
}

// The members are built in order of declaration, so both variables are cleared before `app` exists
// and are restored only after it is destroyed.
class StartupModeAnswer : public testing::Test {
 protected:
  // What the startup page in the main window is answered when it asks for its mode. The answer
  // never goes through a script evaluated into the page.
  std::optional<std::string> ask(std::string_view path = window::startup_loading::STARTUP_MODE_PATH) {
    // If the script count is unchanged afterwards, the answer came from the resource lookup and
    // not from anything evaluated into the page.
    const auto before = app.main_window().scripts.size();
    std::optional<std::string> answer;
    app.on_loop([&] {
      answer = window::startup_loading::startup_page_resource(*app.handle().get_window("main"), path,
                                                              MODE_ENV);
    });
    EXPECT_EQ(app.main_window().scripts.size(), before) << "a script was evaluated";
    return answer;
  }
  // Copies the cached mode out while holding the cache lock; nullopt means nothing is stored.
  std::optional<std::string> cache() { return *app.backend().startup_mode_cache.lock(); }

  ScopedEnv m_cmd{"VELMORA_BACKEND_CMD", std::nullopt};
  ScopedEnv m_webui{"VELMORA_WEBUI_DIR", std::nullopt};
  StartupApp app;
};

// The first ask resolves from the environment and stores the result. The second ask reads the
// cache, so the changed variable is never looked at and the log keeps its single line.
TEST_F(StartupModeAnswer, EnvironmentDecidesOnceAndTheCacheKeepsIt) {
  ScopedEnv mode(MODE_ENV, " Panel-Update ");
  app.start();
  EXPECT_EQ(ask(), "panel-update");
  EXPECT_EQ(cache(), "panel-update");
  // A reload after the variable changed gets the cached mode again and logs nothing new.
  ScopedEnv changed(MODE_ENV, "loading");
  EXPECT_EQ(ask(), "panel-update");
  EXPECT_EQ(app.startup_log(), std::vector<std::string>{"startup mode forced to panel-update by env"});
}

// The mode path must match exactly: a trailing slash, other letter case, or a missing leading
// slash get no answer. These misses resolve nothing, which the still-empty log shows.
TEST_F(StartupModeAnswer, OnlyTheModeAddressIsAnswered) {
  ScopedEnv mode(MODE_ENV, "panel-update");
  app.start();
  for (const std::string_view path : {"/startup-mode/", "/Startup-Mode", "startup-mode", "/index.html", "/"}) {
    EXPECT_EQ(ask(path), std::nullopt) << path;
  }
  EXPECT_TRUE(app.startup_log().empty()) << "nothing asked for the mode yet";
  EXPECT_EQ(ask(), "panel-update");
}

// A blank variable settles the mode on its own, so the failing plan's message never reaches the
// log.
TEST_F(StartupModeAnswer, BlankVariableGivesLoadingWithoutResolvingThePlan) {
  // The plan would fail here (no bundle beside the executable) and say so in the log.
  ScopedEnv mode(MODE_ENV, "  ");
  app.start();
  EXPECT_EQ(ask(), "loading");
  EXPECT_TRUE(app.startup_log().empty());
}

TEST_F(StartupModeAnswer, InvalidVariableWarnsAndFallsBackToLoading) {
  ScopedEnv mode(MODE_ENV, "update");
  app.start();
  EXPECT_EQ(ask(), "loading");
  EXPECT_EQ(app.startup_log(),
            std::vector<std::string>{
                "invalid startup mode in VELMORA_DESKTOP_STARTUP_MODE: update, fallback to loading"});
}

// With a custom command and no webui directory, the plan carries no `webui_dir`, which selects
// panel-update.
TEST_F(StartupModeAnswer, CustomCommandWithoutWebuiDirGivesPanelUpdate) {
  ScopedEnv mode(MODE_ENV, std::nullopt);
  ScopedEnv cmd("VELMORA_BACKEND_CMD", "python3 -m http.server");
  app.start();
  EXPECT_EQ(ask(), "panel-update");
  EXPECT_EQ(app.startup_log(),
            std::vector<std::string>{"startup mode set to panel-update: launch plan does not provide webui_dir"});
}

TEST_F(StartupModeAnswer, CustomCommandWithWebuiIndexGivesLoading) {
  ScopedEnv mode(MODE_ENV, std::nullopt);
  ScopedEnv cmd("VELMORA_BACKEND_CMD", "python3 -m http.server");
  // The index is written before `start` so that it exists when the plan is resolved.
  shell_test::write_file(app.env.dir() / "webui" / "index.html", "<html></html>");
  ScopedEnv webui("VELMORA_WEBUI_DIR", (app.env.dir() / "webui").string());
  app.start();
  EXPECT_EQ(ask(), "loading");
  EXPECT_TRUE(app.startup_log().empty());
}

// No variable and no command: the plan needs the packaged bundle, which the scratch installation
// lacks. Its error is logged, Loading is the fallback, and that fallback is cached like any other
// answer.
TEST_F(StartupModeAnswer, FailingLaunchPlanGivesLoadingWithItsMessage) {
  ScopedEnv mode(MODE_ENV, std::nullopt);
  app.start();
  EXPECT_EQ(ask(), "loading");
  const auto log = app.startup_log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("failed to resolve startup mode from launch plan, fallback to loading: "
                                     "Packaged resources are unavailable for Velmora Desktop "))
      << log.back();
  EXPECT_EQ(cache(), "loading");
}

// Throwing while the guard is held poisons the cache. From then on, each ask logs the poisoned
// read, recomputes, and then logs the poisoned write and stores nothing. That is why the second
// ask sees the changed variable, and why only the first ask adds an environment message.
TEST_F(StartupModeAnswer, PoisonedCacheRecomputesEveryTimeAndNeverStores) {
  ScopedEnv mode(MODE_ENV, "panel-update");
  app.start();
  try {
    auto guard = app.backend().startup_mode_cache.lock();
    throw std::runtime_error("a task failed while holding the cache");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app.backend().startup_mode_cache.is_poisoned());
  EXPECT_EQ(ask(), "panel-update");
  ScopedEnv changed(MODE_ENV, "loading");
  EXPECT_EQ(ask(), "loading");
  const std::string read = "startup loading mode cache lock poisoned (read), recomputing mode: "
                           "poisoned lock: another task failed inside";
  const std::string write = "startup loading mode cache lock poisoned (write), skip cache update: "
                            "poisoned lock: another task failed inside";
  EXPECT_EQ(app.startup_log(), (std::vector<std::string>{read, "startup mode forced to panel-update by env",
                                                         write, read, write}));
  EXPECT_EQ(cache(), std::nullopt);
}

// The startup page's finished loads, each with the scripts it evaluated.
class StartupErrorDelivery : public StartupModeAnswer {
 protected:
  // Keeps only the scripts that this load evaluated, by slicing past the count taken before it.
  std::vector<std::string> load_finished() {
    const auto before = app.main_window().scripts.size();
    app.on_loop([&] {
      window::startup_loading::startup_page_loaded(app.handle(), *app.handle().get_window("main"));
    });
    const auto scripts = app.main_window().scripts;
    return {scripts.begin() + static_cast<std::ptrdiff_t>(before), scripts.end()};
  }
  // Showing the error also writes to standard error; capturing it keeps that output out of the
  // test's console.
  void show(const std::string& message) {
    testing::internal::CaptureStderr();
    app.on_loop([&] { ui_dispatch::show_startup_error(app.handle(), message); });
    (void)testing::internal::GetCapturedStderr();
  }
  const std::string message = "Packaged resources are unavailable for Velmora Desktop 4.29.3. x";
  // Pins the variable to loading for every delivery test.
  ScopedEnv m_mode{MODE_ENV, "loading"};
};

// An error shown before any load has finished is held back and delivered as one script by the
// first finished load; after that it is gone.
TEST_F(StartupErrorDelivery, AnErrorShownBeforeTheStartupPageLoadedIsShownOnceItHas) {
  app.start();
  show(message);  // the startup page has not finished a load yet
  EXPECT_EQ(load_finished(), std::vector<std::string>{ui_dispatch::startup_error_script(message, true)});
  // A later reload of the page evaluates nothing.
  EXPECT_EQ(load_finished(), std::vector<std::string>{});
}

// Once a load has finished, showing the error queues nothing for the next load.
TEST_F(StartupErrorDelivery, AnErrorShownIntoALoadedStartupPageIsNotRepeated) {
  app.start();
  EXPECT_EQ(load_finished(), std::vector<std::string>{});
  show(message);
  EXPECT_EQ(load_finished(), std::vector<std::string>{});
}

}  // namespace
