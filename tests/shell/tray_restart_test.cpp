// The status-bar menu's restart item on the headless platform: the busy check, the event and its
// token, the restart against the demo backend started by the shell itself, the reload after it,
// its failures, and a quit that arrives while the restart runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "backend/app_types.hpp"
#include "backend/restart.hpp"
#include "shell_app_fixture.hpp"
#include "tray/bridge_event.hpp"
#include "tray/labels.hpp"
#include "tray/menu_handler.hpp"

namespace {

using framework::Json;
using shell_test::ScopedEnv;
using shell_test::ShellApp;
using shell_test::wait_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view EVENT = "velmora://tray-restart-backend";
constexpr std::string_view RESTART_ITEM = "tray_restart_backend";

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::string backend_command(const std::vector<std::string>& args) {
  std::string command =
      "python3 '" + test_support::demo_backend_script().string() + "'";
  for (const auto& arg : args) {
    command += " '" + arg + "'";
  }
  return command;
}

// The restart lines written since `from`.
std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

// The shell with the demo backend as its desktop-managed child: the start-up task starts it,
// waits for it and points the main window at it.
class ManagedShell {
 public:
  explicit ManagedShell(const std::vector<std::string>& backend_args)
      : m_cmd("VELMORA_BACKEND_CMD", backend_command(backend_args)) {}

  void start() {
    shell.start();
    // The start-up task sends the page to the dashboard with a script; the page then loads it.
    const std::string navigation = "window.location.replace(\"" + base_url(port) + "\");";
    ASSERT_TRUE(wait_until([&] {
      const auto window = shell.platform.window("main");
      return window && std::ranges::find(window->scripts, navigation) != window->scripts.end();
    })) << "the start-up task never sent the main window to the dashboard: "
        << testing::PrintToString(shell.log());
    ASSERT_TRUE(shell.platform.load_page("main", base_url(port)));
    ASSERT_TRUE(shell.platform.drain());
  }
  // The dashboard page listens for the event through the framework's event API.
  void listen() {
    const auto reply = shell.platform.invoke(
        "main", "plugin:event|listen",
        Json{{"event", EVENT}, {"target", {{"kind", "Any"}}}, {"handler", 7}}, base_url(port));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok) << reply->value.dump();
  }
  [[nodiscard]] std::vector<Json> payloads() const {
    std::vector<Json> found;
    for (const auto& event : shell.platform.emitted_events()) {
      if (event.event == EVENT) {
        EXPECT_EQ(event.window_label, "main");
        found.push_back(event.payload);
      }
    }
    return found;
  }
  [[nodiscard]] std::optional<pid_t> child_pid() const {
    auto child = shell.backend().child.lock();
    return child->has_value() ? std::optional<pid_t>((*child)->pid()) : std::nullopt;
  }
  [[nodiscard]] int reloads() const {
    const auto window = shell.platform.window("main");
    return window ? window->reloads : -1;
  }

  ShellApp shell{shell_test::TestBackend::NeverReady};
  std::uint16_t port = test_support::free_port();

 private:
  // After the shell's own settings, so that these win.
  ScopedEnv m_url{"VELMORA_BACKEND_URL", base_url(port)};
  ScopedEnv m_host{"DASHBOARD_HOST", "127.0.0.1"};
  ScopedEnv m_port{"DASHBOARD_PORT", std::to_string(port)};
  ScopedEnv m_cmd;
  // The shell's bound on the backend's start only guards against a hang here: scaled.
  ScopedEnv m_timeout{"VELMORA_BACKEND_TIMEOUT_MS", std::to_string(test_support::scaled(30s).count())};
  ScopedEnv m_poll{"VELMORA_BACKEND_READY_POLL_INTERVAL_MS", "50"};
};

TEST(TrayRestart, RestartsSendIncreasingTokensAndReloadTheWindow) {
  // The backend stays down for a second while it restarts, so each restart outlasts the click.
  ManagedShell managed({"--restart-down-ms", "1000"});
  managed.start();
  managed.listen();
  auto& shell = managed.shell;
  const auto pid = managed.child_pid();
  const std::uint64_t base = tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load();

  for (std::uint64_t round = 1; round <= 3; ++round) {
    const auto from = shell.log("restart").size();
    const auto before = BackendState::fetch_backend_start_time(base_url(managed.port));
    ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
    // The handler has returned while the restart still runs (the backend is down for a second),
    // and the loop is free meanwhile.
    EXPECT_THAT(since(shell.log("restart"), from),
                testing::Not(testing::Contains("backend restarted from tray menu")))
        << "round " << round;
    ASSERT_TRUE(shell.platform.drain(500ms));
    EXPECT_EQ(managed.reloads(), static_cast<int>(round) - 1);
    ASSERT_TRUE(wait_until([&] { return managed.reloads() == static_cast<int>(round); }, 20s))
        << "round " << round;
    EXPECT_THAT(since(shell.log("restart"), from),
                ElementsAre("tray requested backend restart", "backend restart requested",
                            "graceful restart completed via backend api",
                            "backend restarted from tray menu"));
    EXPECT_NE(BackendState::fetch_backend_start_time(base_url(managed.port)), before);
    EXPECT_FALSE(shell.backend().restarting.load());
    // The reloaded document listens again, as the page script does at each evaluation.
    managed.listen();
  }
  EXPECT_EQ(managed.payloads(), (std::vector<Json>{base + 1, base + 2, base + 3}));
  EXPECT_EQ(tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load(), base + 3);
  // The backend restarted itself each time: the same child, never stopped or started again.
  EXPECT_EQ(managed.child_pid(), pid);
  EXPECT_TRUE(shell.main_visible());
}

TEST(TrayRestart, ASecondClickBeforeTheFirstRestartBeganIsIgnored) {
  ManagedShell managed({"--restart-down-ms", "500"});
  managed.start();
  auto& shell = managed.shell;
  const auto from = shell.log("restart").size();
  // Both clicks on the main thread at once: the first restart's job has not begun yet.
  ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
  ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
  ASSERT_TRUE(wait_until([&] { return managed.reloads() == 1; }, 20s))
      << testing::PrintToString(since(shell.log("restart"), from));
  // The job's lines may come before or after the second click's.
  EXPECT_THAT(since(shell.log("restart"), from),
              testing::UnorderedElementsAre("tray requested backend restart",
                          "tray restart ignored: backend action already in progress",
                          "backend restart requested", "graceful restart completed via backend api",
                          "backend restarted from tray menu"));
  EXPECT_FALSE(shell.backend().restarting.load());
}

TEST(TrayRestart, BusyBackendIgnoresTheRequest) {
  ShellApp shell;
  shell.start();
  const std::uint64_t base = tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load();
  for (const bool spawning : {true, false}) {
    auto& flag = spawning ? shell.backend().spawning : shell.backend().restarting;
    flag = true;
    const auto from = shell.log("restart").size();
    ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
    ASSERT_TRUE(shell.platform.drain());
    // No task: nothing else is written, however long one would take to begin.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(since(shell.log("restart"), from),
                ElementsAre("tray restart ignored: backend action already in progress"));
    EXPECT_TRUE(flag.load());
    flag = false;
  }
  EXPECT_TRUE(shell.platform.emitted_events().empty());
  EXPECT_EQ(tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load(), base);
}

TEST(TrayRestart, FailureIsLoggedWithItsReasonAndNothingReloads) {
  // The backend refuses, and the fallback's start fails: the plan is resolved afresh for the
  // restart and now names a program that ends at once.
  ManagedShell managed({"--restart-answer", "401", "--restart-action", "none"});
  managed.start();
  auto& shell = managed.shell;
  ScopedEnv broken("VELMORA_BACKEND_CMD", "sh -c 'exit 7'");
  // The window is hidden in the tray: the restart brings it back and the menu offers to hide it.
  shell.on_loop([&] {
    ASSERT_TRUE(shell.handle().get_window("main")->hide());
    tray::labels::update_tray_menu_labels_with_visibility(shell.handle(), "zh-CN", false);
  });
  ASSERT_FALSE(shell.main_visible());
  ASSERT_EQ(shell.menu_text("tray_toggle_window"), "显示 Velmora");
  const auto from = shell.log("restart").size();
  const auto reloads = managed.reloads();
  ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
  EXPECT_TRUE(shell.main_visible());
  EXPECT_EQ(shell.menu_text("tray_toggle_window"), "隐藏 Velmora");
  ASSERT_TRUE(wait_until([&] {
    const auto lines = shell.log("restart");
    return std::ranges::any_of(lines, [](const std::string& line) {
      return line.starts_with("backend restart from tray menu");
    });
  }, 20s)) << "the tray restart was not logged; log: " << testing::PrintToString(shell.log("restart"));
  EXPECT_THAT(since(shell.log("restart"), from),
              ElementsAre("tray requested backend restart", "backend restart requested",
                          "graceful restart request rejected with HTTP status 401",
                          "graceful restart request was rejected, fallback to managed restart",
                          "backend restart from tray menu failed: Backend process exited before "
                          "becoming reachable: exit status: 7"));
  ASSERT_TRUE(shell.platform.drain());
  EXPECT_EQ(managed.reloads(), reloads);
  EXPECT_EQ(managed.payloads().size(), 0u);  // nobody listened; the event went nowhere
  EXPECT_FALSE(shell.backend().restarting.load());
}

TEST(TrayRestart, ResultWithoutReasonAndAReloadThatCannotBePosted) {
  ShellApp shell;
  shell.start();
  const auto from = shell.log("restart").size();
  tray::menu_handler::report_tray_restart_result(shell.handle(), BackendBridgeResult{false, std::nullopt});
  shell.platform.fail("post", "the loop is gone");
  tray::menu_handler::report_tray_restart_result(shell.handle(), BackendBridgeResult::success());
  shell.platform.clear_failure("post");
  EXPECT_THAT(since(shell.log("restart"), from),
              ElementsAre("backend restart from tray menu failed: unknown error",
                          "backend restarted from tray menu",
                          "failed to schedule main window reload after tray restart: Failed to "
                          "dispatch 'reload main window after tray restart' on main thread: the "
                          "loop is gone"));
}

TEST(TrayRestart, MissingMainWindowSkipsTheEventAndKeepsTheCounter) {
  ShellApp shell;
  shell.start();
  // The main window goes only when the application is ending.
  ASSERT_NO_FATAL_FAILURE(shell.close_main_window_during_quit());
  const std::uint64_t base = tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load();
  const auto from = shell.log("restart").size();
  ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
  ASSERT_TRUE(wait_until([&] { return shell.log("restart").size() >= from + 4; })) << "the tray restart did not log its four lines; log: " << testing::PrintToString(shell.log("restart"));
  // The restart itself gives way to the quit that has begun.
  EXPECT_THAT(since(shell.log("restart"), from),
              ElementsAre("tray requested backend restart",
                          "tray restart event skipped: main window not found",
                          "backend restart requested",
                          "backend restart from tray menu failed: " +
                              std::string(backend::restart::RESTART_CANCELLED_BY_QUIT)));
  shell.on_loop([&] {
    tray::bridge_event::emit_tray_restart_backend_event(shell.handle(), EVENT);
  });
  EXPECT_EQ(shell.log("restart").back(), "tray restart event skipped: main window not found");
  EXPECT_EQ(tray::bridge_event::TRAY_RESTART_SIGNAL_TOKEN.load(), base);
  EXPECT_TRUE(shell.platform.emitted_events().empty());
  shell.backend().allow_next_exit_request();
}

// A quit while the restart runs: the exit stops the backend once, the restart gives up without
// starting anything, and the shell ends with 0 and no backend process left.
TEST(TrayRestart, QuitDuringTheRestartExitsWithZeroAndLeavesNoBackend) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string wait_for;  // the restart line after which the quit comes
    bool after_a_poll;     // and only once the backend was polled after the restart request
  } cases[] = {
      {"while polling for a restart that never happens",
       {"--restart-action", "none"},
       "backend restart requested", true},
      {"while the fallback stops a child that ignores TERM",
       {"--restart-answer", "401", "--restart-action", "none", "--ignore-term"},
       "graceful restart request was rejected, fallback to managed restart", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto requests = dir / "requests.log";
    auto args = c.args;
    args.insert(args.end(), {"--request-log", requests.string()});
    ManagedShell managed(args);
    managed.start();
    auto& shell = managed.shell;
    const auto pid = managed.child_pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(shell.platform.click_menu_item(std::string(RESTART_ITEM)));
    ASSERT_TRUE(wait_until([&] {
      const auto lines = shell.log("restart");
      return std::ranges::find(lines, c.wait_for) != lines.end();
    })) << "no restart line \"" << c.wait_for << "\": " << testing::PrintToString(shell.log());
    if (c.after_a_poll) {
      ASSERT_TRUE(wait_until([&] {
        const auto lines = test_support::split_lines(test_support::read_file(requests));
        const auto request = std::ranges::find(lines, "POST /api/stat/restart-core");
        return request != lines.end() && std::find(request, lines.end(), "GET /api/stat/start-time") != lines.end();
      })) << "the backend saw no poll after the restart request: " << test_support::read_file(requests);
    }
    ASSERT_TRUE(shell.platform.click_menu_item("tray_quit"));
    EXPECT_EQ(shell.exit_code(30s), 0);
    // The restart ends by itself, having started nothing.
    ASSERT_TRUE(wait_until([&] {
      const auto lines = shell.log("restart");
      return std::ranges::find(lines, "backend restart from tray menu failed: " +
                                          std::string(backend::restart::RESTART_CANCELLED_BY_QUIT)) !=
             lines.end();
    }, 20s)) << "the cancelled tray restart was not logged; log: " << testing::PrintToString(shell.log("restart"));
    // The exit waited for the restart to give way before its own stop.
    const auto all = shell.log();
    const auto waited = std::ranges::find(
        all, "shutdown|waiting for the running backend restart to end before stopping backend");
    const auto stopped = std::ranges::find(all, "shutdown|backend stop finished, exiting desktop process");
    ASSERT_NE(waited, all.end()) << testing::PrintToString(all);
    ASSERT_NE(stopped, all.end());
    EXPECT_LT(waited, stopped);
    EXPECT_FALSE(shell.backend().restarting.load());
    EXPECT_FALSE(managed.child_pid().has_value());
    EXPECT_EQ(std::ranges::count_if(shell.log("runtime"),
                                    [](const std::string& line) { return line.starts_with("spawned backend:"); }),
              1);
    // Stopped and reaped.
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(test_support::port_open(managed.port));
  }
}

}  // namespace
