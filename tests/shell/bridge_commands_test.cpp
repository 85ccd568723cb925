// The bridge command handler in the assembled shell on the headless platform: every command as a
// page calls it, with its success and failure replies, the framework's rejections, the busy check
// and the window commands with and without the window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "bridge/commands.hpp"
#include "bridge/desktop.hpp"
#include "bridge/origin_policy.hpp"
#include "framework/process.hpp"
#include "framework/updater_install.hpp"
#include "log/logging.hpp"
#include "shell_app_fixture.hpp"
#include "support/async_runtime.hpp"

namespace {

using framework::InvokeReply;
using framework::Json;
using shell_test::ScopedEnv;
using shell_test::ShellApp;
using shell_test::TempDir;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// A recording "xdg-open" first on PATH: each run appends its arguments, one per line, then "--".
// The opener is started detached and never waited for, so two runs may write at the same time
// and in either order: each run writes its arguments to a file of its own, which appears whole
// (by a rename) once written.
class RecordingOpener {
 public:
  RecordingOpener()
      : m_path("PATH", (m_dir.path()).string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    std::filesystem::create_directories(m_dir / "runs");
    shell_test::write_file(m_dir / "xdg-open",
                           "#!/bin/sh\nrun=$(mktemp '" + (m_dir / "run.XXXXXX").string() + "') || exit 1\n"
                           "printf '%s\\n' \"$@\" > \"$run\"\nmv \"$run\" '" + (m_dir / "runs").string() + "/'\n");
    ::chmod((m_dir / "xdg-open").c_str(), 0755);
  }
  // The argument lists of the runs recorded so far, in no particular order, waiting until at
  // least `count` runs were recorded.
  std::vector<std::vector<std::string>> calls(std::size_t count) const {
    std::vector<std::vector<std::string>> runs;
    (void)shell_test::wait_until([&] {
      runs.clear();
      for (const auto& run : std::filesystem::directory_iterator(m_dir / "runs")) {
        runs.push_back(shell_test::split_lines(shell_test::read_file(run.path())));
      }
      return runs.size() >= count;
    });
    return runs;
  }

 private:
  TempDir m_dir;
  ScopedEnv m_path;
};

class BridgeCommands : public testing::Test {
 protected:
  void SetUp() override { shell.start(); }

  InvokeReply call(const std::string& command, Json args = Json::object()) {
    auto reply = shell.platform.invoke("main", command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command << " was not answered";
    return reply.value_or(InvokeReply{false, nullptr, "no answer"});
  }
  // The resolved value as compact JSON, or "rejected: <text>".
  std::string answer(const std::string& command, Json args = Json::object()) {
    const auto reply = call(command, std::move(args));
    return reply.ok ? reply.value.dump() : "rejected: " + reply.error;
  }

  RecordingOpener opener;
  ShellApp shell;
};

constexpr std::string_view OK = R"({"ok":true,"reason":null})";

TEST_F(BridgeCommands, UnknownAndMiscasedNamesAreNotCommands) {
  for (const char* name : {"Desktop_bridge_is_desktop_runtime", "desktop_bridge_is_desktop_Runtime",
                           "desktop_bridge_is_desktop_runtime ", "desktop_bridge_",
                           "desktop_bridge_check_app_update ", "Desktop_bridge_install_app_update",
                           "desktop_bridge_get_window_theme_and_more_more"}) {
    EXPECT_EQ(answer(name), "rejected: command " + std::string(name) + " not found") << name;
  }
  EXPECT_EQ(answer("desktop_bridge_is_desktop_runtime", {{"anything", 1}}), "true");
}

// The handler finds every command of its table by its name, whatever the name's length, and the
// table holds the names the page script sends, in the page script's order. Each call comes from a
// page that is not the dashboard, so that no command runs: a name that was found gets the shell's
// refusal naming the page, one that was passed over the framework's "not found".
TEST_F(BridgeCommands, EveryCommandOfTheTableIsFoundByItsName) {
  const std::string& script = bridge::desktop::desktop_bridge_bootstrap_script();
  const auto begin = script.find("const BRIDGE_COMMANDS = Object.freeze({");
  const auto end = script.find("});", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> listed;
  const std::regex quoted_name(R"re("(desktop_bridge_[a-z_]+)")re");
  for (auto match = std::sregex_iterator(script.begin() + static_cast<std::ptrdiff_t>(begin),
                                         script.begin() + static_cast<std::ptrdiff_t>(end), quoted_name);
       match != std::sregex_iterator(); ++match) {
    listed.push_back((*match)[1]);
  }
  ASSERT_FALSE(listed.empty()) << "the page script's command list was not found";
  const auto names = bridge::commands::command_names();
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.end()), ElementsAreArray(listed));

  for (const std::string_view name : names) {
    const auto reply = shell.platform.invoke("main", std::string(name), Json::object(), "http://127.0.0.1:2/");
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->error, "command " + std::string(name) + " not allowed for the page http://127.0.0.1:2/");
  }
}

TEST_F(BridgeCommands, OnlyTheDashboardAndTheApplicationsPagesRunThem) {
  // The backend is http://127.0.0.1:1/ here. Pages the permission set covers but that are not the
  // backend get the shell's refusal; pages it does not cover, the framework's.
  const std::string command = "desktop_bridge_set_app_update_channel";
  const auto uncovered = [&](const std::string& page) {
    return "command " + command + " not allowed: the page " + page + " is not covered by any capability of window `main`";
  };
  const auto not_dashboard = [&](const std::string& page) {
    return "command " + command + " not allowed for the page " + page;
  };
  const struct {
    std::string page;
    std::string refusal;  // empty: the command runs
  } pages[] = {
      {"http://127.0.0.1:1/#/chat", ""},
      {"http://127.0.0.1:1", ""},
      {"app://localhost/index.html", ""},
      {"http://127.0.0.1:2/", not_dashboard("http://127.0.0.1:2/")},
      {"http://localhost:1/", not_dashboard("http://localhost:1/")},
      {"http://127.0.0.2:1/", uncovered("http://127.0.0.2:1/")},
      {"http://[::1]:1/", uncovered("http://[::1]:1/")},
      {"https://127.0.0.1:1/", uncovered("https://127.0.0.1:1/")},
      // The page's address is quoted only up to a short length.
      {"http://127.0.0.1:2/" + std::string(100'000, 'p'),
       "command " + command + " not allowed for the page http://127.0.0.1:2/" + std::string(181, 'p') +
           "...[cut, 100019 bytes]"},
  };
  for (const auto& c : pages) {
    const auto reply = shell.platform.invoke("main", command, Json{{"channel", "nightly"}}, c.page);
    ASSERT_TRUE(reply) << c.page.substr(0, 100);
    if (c.refusal.empty()) {
      EXPECT_TRUE(reply->ok) << c.page << ": " << reply->error;
    } else {
      EXPECT_FALSE(reply->ok) << c.page;
      EXPECT_EQ(reply->error, c.refusal);
    }
  }
}

// The commands' shortcut for the dashboard compares origins as addresses write them; an address
// that has no origin to write (about:, data:) shares none, also with a backend address that has
// none either.
TEST(BridgeCommandPages, AnAddressWithoutAnOriginIsNotTheDashboards) {
  ShellApp shell;
  ScopedEnv backend("VELMORA_BACKEND_URL", "velmora:backend");
  shell.start();
  ASSERT_EQ(shell.backend().backend_url, "velmora:backend");
  for (const char* page : {"about:blank", "data:text/html,dashboard", "", "javascript:1"}) {
    EXPECT_FALSE(bridge::origin_policy::page_may_run_commands(shell.backend().backend_url, page)) << page;
  }
  EXPECT_TRUE(bridge::origin_policy::page_may_run_commands(shell.backend().backend_url, "app://localhost/index.html"));
}

TEST_F(BridgeCommands, UpdateCommandsRunAsTasksAndAnswerTheirRecords) {
  // The test program lies in the build tree, which holds more than an application folder: both
  // commands answer that refusal, each in its own record.
  const std::filesystem::path installation = framework::current_executable()->parent_path().parent_path();
  const std::string reason = "Updates cannot be installed here: " +
                             framework::updater::check_application_folder(installation).error() + ".";
  EXPECT_EQ(answer("desktop_bridge_check_app_update"),
            Json({{"ok", false}, {"reason", reason}, {"currentVersion", "4.29.3"}, {"latestVersion", "4.29.3"},
                  {"hasUpdate", false}, {"manualDownloadRequired", false}})
                .dump());
  EXPECT_EQ(answer("desktop_bridge_install_app_update", {{"ignored", true}}),
            Json({{"ok", false}, {"reason", reason}}).dump());
}

TEST_F(BridgeCommands, AuthTokenIsStoredSanitisedOrClearedAndWrongTypesAreRejected) {
  EXPECT_EQ(answer("desktop_bridge_set_auth_token", {{"authToken", "  abc  "}}), OK);
  EXPECT_EQ(*shell.backend().restart_auth_token.lock(), std::optional<std::string>("abc"));
  EXPECT_EQ(answer("desktop_bridge_set_auth_token", {{"authToken", 5}}),
            "rejected: invalid args `authToken` for command `desktop_bridge_set_auth_token`: "
            "invalid type: number, expected a string");
  EXPECT_EQ(*shell.backend().restart_auth_token.lock(), std::optional<std::string>("abc"));
  EXPECT_EQ(answer("desktop_bridge_set_auth_token"), OK);
  EXPECT_EQ(*shell.backend().restart_auth_token.lock(), std::nullopt);
}

TEST_F(BridgeCommands, BackendStateAndTheDesktopLogin) {
  const auto state = call("desktop_bridge_get_backend_state");
  ASSERT_TRUE(state.ok);
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.value.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_boolean()) << key;
  }
  EXPECT_THAT(keys, ElementsAre("running", "spawning", "restarting", "canManage"));
  EXPECT_EQ(state.value["running"], false);

  // Nothing answers on the backend's port: no login is granted.
  EXPECT_EQ(answer("desktop_bridge_get_auth_token"),
            R"({"ok":false,"token":null,"username":null,"reason":"Desktop passwordless authentication is unavailable."})");
}

TEST_F(BridgeCommands, ALoginTaskThatDoesNotCompleteIsLoggedAndAnsweredAsAFailure) {
  // The words for each way a job can fail to complete, from the run time's own texts.
  const auto thrown = shell.handle()
                          .runtime()
                          .spawn_blocking([]() -> int { throw std::runtime_error("lost the bus"); })
                          .wait_for(test_support::scaled(std::chrono::seconds(10)));
  ASSERT_TRUE(thrown.has_value()) << "the throwing job did not end within " << test_support::scaled(std::chrono::seconds(10));
  ASSERT_FALSE(thrown->has_value());
  EXPECT_THAT(thrown->error(), HasSubstr("lost the bus"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {thrown->error(), "desktop authentication task panicked: " + thrown->error()},
      {std::string(support::async_runtime::CANCELLED_MESSAGE),
       "desktop authentication task failed to complete: cancelled: the async run time shut down"},
      {std::string(support::async_runtime::SHUT_DOWN_MESSAGE),
       "desktop authentication task failed to complete: the async run time has shut down"},
  };
  for (const auto& [error, line] : cases) {
    EXPECT_EQ(bridge::commands::desktop_auth_task_failure_line(error), line);
  }

  // The run time has shut down: the login job never runs, and the page gets the task's failure.
  shell.handle().runtime().shutdown();
  EXPECT_EQ(answer("desktop_bridge_get_auth_token"),
            R"({"ok":false,"token":null,"username":null,"reason":"Desktop authentication task failed."})");
  EXPECT_THAT(shell.log("runtime"),
              Contains("desktop authentication task failed to complete: the async run time has shut down"));
}

TEST_F(BridgeCommands, RestartAndStopAreRefusedWhileASpawnOrRestartRuns) {
  for (auto* flag : {&shell.backend().spawning, &shell.backend().restarting}) {
    flag->store(true);
    EXPECT_EQ(answer("desktop_bridge_restart_backend", {{"authToken", "t"}}),
              R"({"ok":false,"reason":"Backend action already in progress."})");
    EXPECT_EQ(answer("desktop_bridge_stop_backend"),
              R"({"ok":false,"reason":"Backend action already in progress."})");
    flag->store(false);
  }
  EXPECT_THAT(shell.log("restart"), testing::IsEmpty());
  // The argument is decoded before anything runs.
  EXPECT_EQ(answer("desktop_bridge_restart_backend", {{"authToken", false}}),
            "rejected: invalid args `authToken` for command `desktop_bridge_restart_backend`: "
            "invalid type: boolean, expected a string");
  EXPECT_EQ(answer("desktop_bridge_stop_backend"), OK);
}

TEST_F(BridgeCommands, ShellLocaleReachesTheMenuAndAFailureLeavesItAlone) {
  EXPECT_EQ(answer("desktop_bridge_set_shell_locale", {{"locale", "en-US"}}), OK);
  EXPECT_EQ(shell.menu_text("tray_quit"), "Quit");
  EXPECT_THAT(shell_test::read_file(shell.env.state_path()), HasSubstr("\"locale\": \"en-US\""));
  EXPECT_EQ(answer("desktop_bridge_set_shell_locale", {{"locale", nullptr}}), OK);
  EXPECT_EQ(shell.menu_text("tray_quit"), "退出");
  EXPECT_EQ(answer("desktop_bridge_set_shell_locale", {{"locale", "en"}}), OK);
  EXPECT_EQ(shell.menu_text("tray_quit"), "Quit");

  // The data folder cannot be made: the reply carries the writer's message, the menu stays.
  std::filesystem::remove_all(shell.env.root() / "data");
  shell_test::write_file(shell.env.root() / "data", "a file");
  const auto reply = call("desktop_bridge_set_shell_locale", {{"locale", "zh-CN"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value["ok"], false);
  const std::string reason = reply.value["reason"];
  EXPECT_THAT(reason, testing::StartsWith("Failed to create shell locale directory "));
  EXPECT_THAT(shell.log("runtime"), Contains("failed to persist shell locale: " + reason));
  EXPECT_EQ(shell.menu_text("tray_quit"), "Quit");
}

TEST_F(BridgeCommands, APagesLocaleIsQuotedShortInItsLogLine) {
  // Of a megabyte locale the line keeps the start and says that it was cut; the stored locale
  // is cleared as for any other that is not one.
  ASSERT_EQ(answer("desktop_bridge_set_shell_locale", {{"locale", "en-US"}}), OK);
  const std::string locale = "x\n" + std::string(1 << 20, 'y');
  EXPECT_EQ(answer("desktop_bridge_set_shell_locale", {{"locale", locale}}), OK);
  EXPECT_THAT(shell.log("runtime"), Contains("unsupported shell locale '" + logging::escape_line_breaks(locale.substr(0, 200)) +
                                             "...[cut, 1048578 bytes]'; clearing cached locale"));
  for (const auto& line : shell_test::split_lines(shell_test::read_file(shell.env.log_path()))) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 100);
  }
  EXPECT_EQ(shell.menu_text("tray_quit"), "退出");
}

TEST_F(BridgeCommands, UpdateChannelGetAndSet) {
  EXPECT_EQ(answer("desktop_bridge_get_app_update_channel"), R"({"ok":true,"reason":null,"channel":"stable"})");
  EXPECT_EQ(answer("desktop_bridge_set_app_update_channel", {{"channel", " Nightly "}}),
            R"({"ok":true,"reason":null,"channel":"nightly"})");
  EXPECT_EQ(answer("desktop_bridge_get_app_update_channel"), R"({"ok":true,"reason":null,"channel":"nightly"})");
  EXPECT_THAT(shell.log("runtime"), Contains("update channel set to Nightly"));
  EXPECT_EQ(answer("desktop_bridge_set_app_update_channel", {{"channel", "beta"}}),
            R"({"ok":false,"reason":"Invalid update channel. Expected 'stable' or 'nightly'.","channel":null})");
  EXPECT_EQ(answer("desktop_bridge_set_app_update_channel"),
            "rejected: invalid args `channel` for command `desktop_bridge_set_app_update_channel`: "
            "command desktop_bridge_set_app_update_channel missing required key channel");
  EXPECT_EQ(answer("desktop_bridge_set_app_update_channel", {{"channel", nullptr}}),
            "rejected: invalid args `channel` for command `desktop_bridge_set_app_update_channel`: "
            "command desktop_bridge_set_app_update_channel missing required key channel");
}

TEST_F(BridgeCommands, ExternalAddressesGoToTheSystemOpener) {
  EXPECT_EQ(answer("desktop_bridge_open_external_url", {{"url", "  https://Example.com/a b  "}}), OK);
  const struct {
    std::string url;
    std::string reply;
  } failures[] = {
      {"   ", R"({"ok":false,"reason":"Missing external URL."})"},
      // The page's scheme is quoted only up to a short length.
      {std::string(100'000, 's') + ":x",
       R"({"ok":false,"reason":"Unsupported URL scheme ')" + std::string(200, 's') +
           R"(...[cut, 100000 bytes]', only http/https are allowed."})"},
      {"/docs", R"({"ok":false,"reason":"Invalid URL: relative URL without a base"})"},
      {"mailto:a@example.com",
       R"({"ok":false,"reason":"Unsupported URL scheme 'mailto', only http/https are allowed."})"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(answer("desktop_bridge_open_external_url", {{"url", c.url}}), c.reply) << c.url;
  }
  EXPECT_EQ(answer("desktop_bridge_open_external_url"),
            "rejected: invalid args `url` for command `desktop_bridge_open_external_url`: "
            "command desktop_bridge_open_external_url missing required key url");
  {
    ScopedEnv download("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", " http://127.0.0.1:9/download ");
    EXPECT_EQ(answer("desktop_bridge_open_repair_install"), OK);
  }
  const auto runs = opener.calls(2);
  EXPECT_THAT(runs, testing::UnorderedElementsAre(ElementsAre("https://example.com/a%20b"),
                                                  ElementsAre("http://127.0.0.1:9/download")));

  {
    ScopedEnv download("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", "ftp://example.com/");
    EXPECT_EQ(answer("desktop_bridge_open_repair_install"),
              R"({"ok":false,"reason":"Unsupported URL scheme 'ftp', only http/https are allowed."})");
  }
  // No opener on PATH.
  ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_EQ(answer("desktop_bridge_open_external_url", {{"url", "https://example.com/"}}),
            R"({"ok":false,"reason":"Failed to run 'open': No such file or directory"})");
}

TEST_F(BridgeCommands, WindowCommandsActOnTheMainWindow) {
  EXPECT_EQ(answer("desktop_bridge_set_window_theme", {{"theme", "dark"}}), OK);
  EXPECT_EQ(shell.platform.window("main")->theme, framework::Theme::Dark);
  EXPECT_EQ(answer("desktop_bridge_set_window_theme", {{"theme", "light"}}), OK);
  EXPECT_EQ(shell.platform.window("main")->theme, framework::Theme::Light);
  for (const Json& theme : {Json("DARK"), Json(" dark"), Json("blue"), Json(nullptr)}) {
    EXPECT_EQ(answer("desktop_bridge_set_window_theme", {{"theme", "light"}}), OK);
    EXPECT_EQ(answer("desktop_bridge_set_window_theme", {{"theme", theme}}), OK);
    EXPECT_EQ(shell.platform.window("main")->theme, framework::Theme::System) << theme.dump();
  }

  EXPECT_EQ(answer("desktop_bridge_toggle_maximize_window"), OK);
  EXPECT_TRUE(shell.platform.window("main")->maximized);
  EXPECT_EQ(answer("desktop_bridge_toggle_maximize_window"), OK);
  EXPECT_FALSE(shell.platform.window("main")->maximized);
  EXPECT_EQ(answer("desktop_bridge_minimize_window"), OK);
  EXPECT_TRUE(shell.platform.window("main")->minimized);

  // Failures of the framework come back as the reason.
  shell.platform.fail("is_maximized", "no state");
  EXPECT_EQ(answer("desktop_bridge_toggle_maximize_window"), R"({"ok":false,"reason":"no state"})");
  shell.platform.fail("minimize", "refused");
  EXPECT_EQ(answer("desktop_bridge_minimize_window"), R"({"ok":false,"reason":"refused"})");
  shell.platform.fail("set_theme", "no theme");
  EXPECT_EQ(answer("desktop_bridge_set_window_theme", {{"theme", "dark"}}), R"({"ok":false,"reason":"no theme"})");
}

TEST_F(BridgeCommands, CloseHidesWithCloseToTrayAndTheWindowCommandsNeedTheWindow) {
  EXPECT_EQ(answer("desktop_bridge_close_window"), OK);
  ASSERT_TRUE(shell.platform.drain());
  EXPECT_FALSE(shell.main_visible());
  EXPECT_TRUE(shell.platform.window("main").has_value());
  EXPECT_FALSE(shell.exited_within(std::chrono::milliseconds(200)));

  // Once the main window is gone the framework refuses its pages' calls itself; the commands,
  // called as the handler calls them, answer that the window is missing.
  // One loop job: closing the last window also starts the exit.
  std::vector<std::string> replies;
  shell.on_loop([&] {
    const auto& app = shell.handle();
    ASSERT_TRUE(app.get_window("main")->destroy());
    replies = {bridge::commands::desktop_bridge_minimize_window(app).to_json(),
               bridge::commands::desktop_bridge_toggle_maximize_window(app).to_json(),
               bridge::commands::desktop_bridge_close_window(app).to_json(),
               bridge::commands::desktop_bridge_set_window_theme(app, "dark").to_json()};
  });
  const std::string missing = R"({"ok":false,"reason":"main window not found"})";
  EXPECT_THAT(replies, ElementsAre(missing, missing, missing, missing));
}

TEST_F(BridgeCommands, FolderPicker) {
  shell.platform.set_folder_picker_answer(std::filesystem::path("/tmp/picked \xff folder"));
  EXPECT_EQ(answer("desktop_bridge_pick_directory", {{"defaultPath", " /srv/start "}}),
            Json("/tmp/picked \xef\xbf\xbd folder").dump());
  shell.platform.set_folder_picker_answer(std::nullopt);
  EXPECT_EQ(answer("desktop_bridge_pick_directory", {{"defaultPath", " \t "}}), "null");
  EXPECT_EQ(answer("desktop_bridge_pick_directory"), "null");
  shell.platform.fail("pick_folder", "no dialog");
  EXPECT_EQ(answer("desktop_bridge_pick_directory"), "null");
  EXPECT_EQ(answer("desktop_bridge_pick_directory", {{"defaultPath", 1}}),
            "rejected: invalid args `defaultPath` for command `desktop_bridge_pick_directory`: "
            "invalid type: number, expected a string");

  const auto requests = shell.platform.folder_picker_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].start_folder, std::filesystem::path(" /srv/start "));
  EXPECT_EQ(requests[1].start_folder, std::nullopt);
  EXPECT_EQ(requests[2].start_folder, std::nullopt);
  EXPECT_EQ(requests[0].title, std::nullopt);
  EXPECT_EQ(requests[0].parent_window, std::nullopt);
}

}  // namespace

namespace {

// How many of the window's evaluated scripts are the page bridge (the wrapped bootstrap script).
std::size_t bridge_evaluations(const ShellApp& shell) {
  const auto window = shell.platform.window("main");
  if (!window) {
    return 0;
  }
  return static_cast<std::size_t>(std::ranges::count_if(window->scripts, [](const std::string& script) {
    return script.find("velmoraDesktop") != std::string::npos;
  }));
}

std::size_t mode_pushes(const ShellApp& shell) {
  const auto window = shell.platform.window("main");
  return window ? static_cast<std::size_t>(std::ranges::count_if(window->scripts, [](const std::string& script) {
    return script.find("__velmoraSetStartupMode") != std::string::npos;
  }))
                : 0;
}

TEST(BridgeInjection, PagesOfTheBackendGetTheScriptAtStartAndFinishOthersNever) {
  ShellApp shell;
  shell.start();
  const std::size_t pushes = mode_pushes(shell);
  const struct {
    std::string url;
    std::size_t evaluations;
  } cases[] = {
      // The backend is http://127.0.0.1:1/ here; another loopback name on its port is not it.
      {"http://127.0.0.1:1/#/welcome", 2},
      {"http://localhost:1/dashboard", 0},
      {"https://[::1]:1/", 0},
      {"http://127.0.0.1:2/", 0},
      {"http://example.com:1/", 0},
      {"about:blank", 0},
      {"app://localhost/other.html", 0},
  };
  for (const auto& c : cases) {
    const auto before = bridge_evaluations(shell);
    ASSERT_TRUE(shell.platform.load_page("main", c.url));
    ASSERT_TRUE(shell.platform.drain());
    EXPECT_EQ(bridge_evaluations(shell) - before, c.evaluations) << c.url;
  }
  // None of those was the startup page: no mode push either.
  EXPECT_EQ(mode_pushes(shell), pushes);
  // The evaluated text is the bootstrap script inside the page-side origin check.
  const auto scripts = shell.platform.window("main")->scripts;
  const auto bridge = std::ranges::find_if(scripts, [](const std::string& s) { return s.find("velmoraDesktop") != std::string::npos; });
  ASSERT_NE(bridge, scripts.end());
  EXPECT_THAT(*bridge, HasSubstr(R"(var backendUrl = "http://127.0.0.1:1/";)"));
  EXPECT_THAT(*bridge, HasSubstr("'velmora://tray-restart-backend'"));
}

TEST(BridgeInjection, AnEvaluationFailureIsLogged) {
  ShellApp shell;
  shell.start();
  shell.platform.fail("eval", "the page is gone");
  ASSERT_TRUE(shell.platform.load_page("main", "http://127.0.0.1:1/"));
  ASSERT_TRUE(shell.platform.drain());
  const auto runtime = shell.log("runtime");
  EXPECT_EQ(std::ranges::count(runtime, std::string("failed to inject desktop bridge script: the page is gone")), 2);
}

}  // namespace
