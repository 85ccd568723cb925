// Starting the backend child: its environment compared key by key with the fixed table for a
// packaged and a custom plan, the cmd_config.json readings, the PATH override, the log file, the
// streams and descriptors the child gets, and the failures of a start.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

#include "backend/app_types.hpp"
#include "backend/launch.hpp"
#include "backend/path.hpp"
#include "backend/process_control.hpp"
#include "backend/process_lifecycle.hpp"
#include "framework/app.hpp"
#include "launch_test_support.hpp"
#include "support/fd.hpp"

// Each test here starts a backend through BackendState::start_backend_process, or calls one of the
// pieces a start uses, and checks what the child saw and what was logged. For environment checks,
// the child writes its whole environment into the backend log as NUL-separated entries.
// parse_env_dump rebuilds that as a map, and expect_same_environment compares it in both
// directions with a table built from this process's own environment plus apply_common_changes.
// StartEnvironment clears the variables a start reads and points VELMORA_ROOT and HOME into a
// temporary folder. long_lived_state hands out a fresh state per start. A test whose child keeps
// running calls stop_backend before it ends.
extern char** environ;

namespace {

using namespace launch_test;
using Environment = std::map<std::string, std::string>;

// Backend states outlive the detached log rotator threads their starts create.
BackendState& long_lived_state() {
  // A deque, because emplace_back at its end never moves the states already in it. References
  // handed out earlier stay valid, and no state is ever removed, so each one outlives the rotator
  // thread its start created.
  static std::deque<BackendState> states;
  // Serializes the emplace_back for callers on different threads; the deque itself is not
  // synchronized.
  static std::mutex lock;
  std::lock_guard guard(lock);
  // Every state gets the same secret: byte i is i * 7 + 3, so 3, 10, 17, up to 220 for i = 31.
  // Each value fits an unsigned char. apply_common_changes reads it back through as_str to build
  // the expected session variable.
  unsigned char bytes[32];
  for (unsigned i = 0; i < 32; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  // The returned reference stays valid for the rest of the run, because the deque only grows at
  // its end.
  return states.emplace_back("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(bytes));
}

// One static handle wrapping nullptr, so every start in this file runs without an application
// object.
const framework::AppHandle& no_app() {
  static const framework::AppHandle app{nullptr};
  return app;
}

// Splits each entry at its first '=', so a value may itself contain '='. With std::map::emplace, a
// repeated name keeps its first value.
Environment current_environment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// Handles both dump shapes. env -0 ends every entry with NUL, so the last remove_prefix leaves an
// empty view and the loop stops. The Python backend joins entries with NUL and has none after the
// last, so find returns npos and the loop breaks. Example: "A=1\0B=2" gives A=1, then "B=2" has no
// NUL, gives B=2 and breaks.
Environment parse_env_dump(std::string_view dump) {
  Environment environment;
  while (!dump.empty()) {
    const auto end = dump.find('\0');
    const auto entry = dump.substr(0, end);
    const auto equals = entry.find('=');
    environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    if (end == std::string_view::npos) {
      break;
    }
    dump.remove_prefix(end + 1);
  }
  return environment;
}

// The first loop catches missing or different variables. The second catches extra ones. Together
// they require equality, but report each key on its own instead of one unreadable map diff.
void expect_same_environment(const Environment& expected, const Environment& actual) {
  for (const auto& [key, value] : expected) {
    const auto found = actual.find(key);
    if (found == actual.end()) {
      ADD_FAILURE() << "the child lacks " << key;
    } else {
      EXPECT_EQ(found->second, value) << "variable " << key;
    }
  }
  for (const auto& [key, value] : actual) {
    EXPECT_TRUE(expected.contains(key)) << "the child has an unexpected " << key << "=" << value;
  }
}

// Waits until the recorded child has exited; the status stays collected in the handle.
bool wait_for_recorded_exit(BackendState& state) {
  // Polls under the child lock for at most 15 s. An empty slot counts as done. Otherwise try_wait
  // must both succeed (outer has_value) and report an exit (inner has_value); a child still
  // running gives an empty inner optional.
  return wait_until(
      [&] {
        auto guard = state.child.lock();
        if (!guard->has_value()) {
          return true;
        }
        auto polled = (*guard)->try_wait();
        return polled.has_value() && polled->has_value();
      },
      15s);
}

// The variables a start reads, cleared for the test and restored after it.
class StartEnvironment {
 public:
  // Passing std::nullopt unsets a variable for the test's lifetime, so the shell's own settings
  // cannot leak into the tables the tests expect. ScopedEnv objects live in a deque, which never
  // moves them as more are added.
  StartEnvironment() {
    for (const char* name :
         {"VELMORA_BACKEND_CMD", "VELMORA_BACKEND_CWD", "VELMORA_WEBUI_DIR", "PYTHONUTF8",
          "PYTHONIOENCODING", "PYTHONHOME", "PYTHONPATH", "PYTHONNOUSERSITE", "DASHBOARD_HOST",
          "VELMORA_DASHBOARD_HOST", "DASHBOARD_PORT", "VELMORA_DASHBOARD_PORT",
          "VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH", "DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH",
          "VELMORA_DESKTOP_CLIENT", "VELMORA_INSTALLATION_SOURCE", "VELMORA_DESKTOP_LOCALE"}) {
      m_vars.emplace_back(name, std::nullopt);
    }
    // m_dir is declared before m_vars, so it already exists when the constructor body runs. On
    // destruction, m_vars goes first, restoring the variables before the folder is removed. The
    // root folder itself is not created here; starts create it.
    m_vars.emplace_back("VELMORA_ROOT", root().string());
    // HOME is moved into the temporary folder so home-relative lookups, such as ~/.local/bin for
    // the PATH override, never see the real home.
    m_vars.emplace_back("HOME", (m_dir.path() / "home").string());
  }

  [[nodiscard]] fs::path dir() const { return m_dir.path(); }
  [[nodiscard]] fs::path root() const { return m_dir.path() / "root"; }
  // Where a start appends the child's stdout and stderr, under the data root. Tests read the
  // child's output back from here.
  [[nodiscard]] fs::path backend_log() const { return root() / "logs" / "backend.log"; }

 private:
  TempDir m_dir;
  std::deque<ScopedEnv> m_vars;
};

// A plan whose child sleeps for 30 s in the environment's folder.
launch_plan::LaunchPlan sleep_plan(const StartEnvironment& env) {
  // root_dir is left unset, so the child's log still lands under the VELMORA_ROOT that
  // StartEnvironment sets. The child runs for 30 s, so tests using this plan must stop_backend.
  launch_plan::LaunchPlan plan;
  plan.cmd = "sleep";
  plan.args = {"30"};
  plan.cwd = env.dir();
  return plan;
}

// The common part of the table: what every plan's child gets.
void apply_common_changes(Environment& expected, const BackendState& state) {
  // PYTHONUNBUFFERED is always forced, while the two encoding variables get a default only when
  // the shell lacks them. For example, the packaged test's PYTHONUTF8=0 and the custom test's
  // PYTHONIOENCODING=latin-1 are expected unchanged.
  expected["PYTHONUNBUFFERED"] = "1";
  if (!expected.contains("PYTHONUTF8")) {
    expected["PYTHONUTF8"] = "1";
  }
  if (!expected.contains("PYTHONIOENCODING")) {
    expected["PYTHONIOENCODING"] = "utf-8";
  }
  // Recomputed from the same environment the start reads. When it yields no override, PATH stays
  // whatever the shell had.
  if (const auto& path = app_helpers::backend_path_override()) {
    expected["PATH"] = *path;
  }
  expected["VELMORA_DESKTOP_MANAGED"] = "1";
  expected["VELMORA_DESKTOP_SESSION_SECRET"] = state.desktop_session_secret.as_str();
}

// The bundle comes from the real bundle tool, so this needs python3 and the source tree. Its
// backend replaces launch_backend.py with a script that dumps os.environb to stdout, and stdout
// goes to the backend log.
TEST(BackendStart, PackagedChildGetsExactlyTheTableEnvironment) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  // A real bundle from the bundle tool whose backend prints its environment.
  write_file(env.dir() / "backend" / "launch_backend.py",
             "import os, sys\n"
             "sys.stdout.buffer.write(b'\\0'.join(k + b'=' + v for k, v in os.environb.items()))\n");
  const auto resources = env.dir() / "resources";
  const std::string tool = "python3 " + (source_root() / "tools" / "make_bundle.py").string() +
                           " --backend " + (env.dir() / "backend").string() + " --webui " +
                           test_support::demo_webui_dir().string() + " --out " +
                           resources.string() +
                           " --desktop-version 1.2.3 --core-version 1.2.3 > /dev/null";
  // The tool's stdout is discarded. A non-zero exit fails the test before any plan is resolved.
  ASSERT_EQ(std::system(tool.c_str()), 0);
  // A host with blanks around it and a fractional port. The host must come out trimmed, and the
  // port must be refused with a log line ordered before the spawn.
  write_file(env.root() / "data" / "cmd_config.json",
             R"({"dashboard": {"host": " LocalHost ", "port": 8080.5}})");

  // These are set before the snapshot at the environment capture, so the expected table holds
  // them. PYTHONUTF8=0 must survive, PYTHONHOME and PYTHONPATH must be cleared, and
  // VELMORA_DASHBOARD_PORT means no DASHBOARD_PORT is written.
  ScopedEnv utf8("PYTHONUTF8", "0");
  ScopedEnv python_home("PYTHONHOME", "/opt/python");
  ScopedEnv python_path("PYTHONPATH", "/opt/lib");
  ScopedEnv port("VELMORA_DASHBOARD_PORT", "7000");
  LogLines plan_log;
  // The digest passed is the SHA-256 of the bundle's runtime manifest, which
  // resolve_packaged_launch compares against the bundle on disk.
  auto plan = launch_plan::resolve_packaged_launch(
      app_resources(resources, "1.2.3"), "zh-CN", plan_log.logger(),
      sha256_of(read_file(resources / "backend" / "runtime-manifest.json")));
  ASSERT_TRUE(plan.has_value()) << plan.error();

  auto& state = long_lived_state();
  // Captured after the ScopedEnv values above and before the start, so the table begins from
  // exactly what the child inherits.
  const Environment shell = current_environment();
  ASSERT_TRUE(state.start_backend_process(no_app(), *plan).has_value());
  // The dumping backend exits on its own. Waiting for that exit guarantees the log is complete
  // before it is read.
  ASSERT_TRUE(wait_for_recorded_exit(state)) << "the started backend did not exit within the wait";
  // With the child already exited, stop_backend only clears the slot and must still report
  // success.
  ASSERT_TRUE(state.stop_backend().has_value());

  Environment expected = shell;
  apply_common_changes(expected, state);
  expected["DASHBOARD_HOST"] = "LocalHost";  // trimmed, from cmd_config.json
  // DASHBOARD_PORT stays unset: the port came from VELMORA_DASHBOARD_PORT, which is inherited.
  expected["VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH"] = "true";
  expected["VELMORA_DESKTOP_CLIENT"] = "1";
  expected["VELMORA_INSTALLATION_SOURCE"] = "desktop";
  // The packaged runtime drops both inherited variables, so they must be absent from the child,
  // not just empty.
  expected.erase("PYTHONHOME");
  expected.erase("PYTHONPATH");
  expected["PYTHONNOUSERSITE"] = "1";
  expected["VELMORA_ROOT"] = env.root().string();
  expected["VELMORA_BACKEND_STARTUP_HEARTBEAT_PATH"] =
      (env.root() / "data/backend-startup-heartbeat.json").string();
  expected["VELMORA_WEBUI_DIR"] = (resources / "webui").string();
  expect_same_environment(expected, parse_env_dump(read_file(env.backend_log())));

  const auto lines = desktop_log.messages();
  // Returns the index of the first exactly equal line, or lines.size() when there is none. The two
  // ASSERT_LT checks therefore prove presence before the EXPECT_LT checks compare order.
  const auto position = [&](std::string_view text) {
    return std::ranges::find(lines, text) - lines.begin();
  };
  // The expected line spells the plan's arguments with a literal "--webui-dir" second, so it
  // assumes a three-argument packaged plan. The cwd shown is the data root.
  const std::string spawned = "spawned backend: cmd=[\"" + plan->cmd + "\", \"" + plan->args[0] +
                              "\", \"--webui-dir\", \"" + plan->args[2] + "\"], cwd=" +
                              env.root().string();
  ASSERT_LT(position("cmd_config: ignoring non-u64 dashboard.port number"), std::ssize(lines));
  ASSERT_LT(position(spawned), std::ssize(lines)) << testing::PrintToString(lines);
  // Order matters: cmd_config is read first, PYTHONHOME is cleared before PYTHONPATH, and both
  // happen before the spawn line.
  EXPECT_LT(position("cmd_config: ignoring non-u64 dashboard.port number"),
            position("clearing inherited PYTHONHOME for packaged backend runtime"));
  EXPECT_LT(position("clearing inherited PYTHONHOME for packaged backend runtime"),
            position("clearing inherited PYTHONPATH for packaged backend runtime"));
  EXPECT_LT(position("clearing inherited PYTHONPATH for packaged backend runtime"),
            position(spawned));
}

// A custom plan from "env -0": the child prints its environment NUL-terminated, which is the other
// shape parse_env_dump handles.
TEST(BackendStart, CustomChildKeepsThePythonVariablesAndGetsNoPackagedMarkers) {
  StartEnvironment env;
  ScopedEnv encoding("PYTHONIOENCODING", "latin-1");
  ScopedEnv python_home("PYTHONHOME", "/opt/python");
  ScopedEnv host("DASHBOARD_HOST", "   ");  // blank: the default decides and is set
  // Present but empty. The expected table below adds no
  // VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH, even though the host is loopback.
  ScopedEnv skip("DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH", "");
  ScopedEnv webui("VELMORA_WEBUI_DIR", (env.dir() / "dist").string());
  auto plan = launch_plan::resolve_custom_launch("env -0");
  ASSERT_TRUE(plan.has_value());
  // Two levels that do not exist yet. The start must create them, which the is_directory check
  // after the stop confirms.
  plan->cwd = env.dir() / "work" / "dir";  // created by the start

  auto& state = long_lived_state();
  const Environment shell = current_environment();
  ASSERT_TRUE(state.start_backend_process(no_app(), *plan).has_value());
  ASSERT_TRUE(wait_for_recorded_exit(state)) << "the started backend did not exit within the wait";
  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_TRUE(fs::is_directory(env.dir() / "work" / "dir"));

  Environment expected = shell;
  apply_common_changes(expected, state);
  // Defaults, because the custom test writes no cmd_config.json under the root. Unlike the
  // packaged table, there is no DESKTOP_CLIENT, INSTALLATION_SOURCE or PYTHONNOUSERSITE, and
  // PYTHONHOME stays.
  expected["DASHBOARD_HOST"] = "127.0.0.1";
  expected["DASHBOARD_PORT"] = "6185";
  // A skip variable in the shell, even empty, keeps the child's default password check.
  expected["VELMORA_ROOT"] = env.root().string();
  expected["VELMORA_BACKEND_STARTUP_HEARTBEAT_PATH"] =
      (env.root() / "data/backend-startup-heartbeat.json").string();
  expected["VELMORA_WEBUI_DIR"] = (env.dir() / "dist").string();
  expect_same_environment(expected, parse_env_dump(read_file(env.backend_log())));
}

TEST(BackendStart, ChildStreamsAndDescriptors) {
  StartEnvironment env;
  // A descriptor this process leaves open across exec must still not reach the child.
  process_control::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // The shell lists its own descriptors through a child while it holds nothing else (in a
  // pipeline it would also hold the pipe's ends for a moment, as many as the timing left open).
  const std::string script = "echo out; echo err >&2; readlink /proc/self/fd/0; ls /proc/$$/fd";
  launch_plan::LaunchPlan plan;
  plan.cmd = "sh";
  plan.args = {"-c", script};
  plan.cwd = env.dir();
  plan.root_dir = env.root();
  // A line already in the log; the expected text proves the child's output was appended after it,
  // not written over it.
  write_file(env.backend_log(), "earlier line\n");

  auto& state = long_lived_state();
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  ASSERT_TRUE(wait_for_recorded_exit(state)) << "the started backend did not exit within the wait";
  ASSERT_TRUE(state.stop_backend().has_value());

  const std::string log = read_file(env.backend_log());
  // Appended after what was there, both streams into the same file, stdin from the null device,
  // and only the three standard descriptors open (the leaked one would be listed after them).
  EXPECT_EQ(log, "earlier line\nout\nerr\n/dev/null\n0\n1\n2\n") << "the leaked descriptor: " << leaked.get();
}

// Lookup uses the PATH in the request's environment, not this process's PATH. The child's PATH
// starts with a folder that does not exist, which lookup must skip.
TEST(BackendStart, ProgramIsLookedUpThroughTheChildsPath) {
  TempDir dir;
  write_file(dir.path() / "bin" / "velmora-probe-tool", "#!/bin/sh\necho found > \"$1\"\n");
  // owner_all gives the owner execute permission; without it the lookup would find the file but
  // exec would refuse it.
  fs::permissions(dir.path() / "bin" / "velmora-probe-tool", fs::perms::owner_all);
  // Not on this process's PATH; only on the child's.
  auto pid = process_control::spawn(process_control::SpawnRequest{
      .program = "velmora-probe-tool",
      .args = {(dir.path() / "out.txt").string()},
      .cwd = dir.path(),
      .environment = {"PATH=/nonexistent:" + (dir.path() / "bin").string()},
      .stdout_fd = std::nullopt,
      .stderr_fd = std::nullopt});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  auto child = backend::BackendChild::adopt(*pid);
  // Bounded wait. out.txt is only read once the tool has exited, so its content is complete.
  ASSERT_TRUE(process_control::wait_for_child_exit(child, test_support::scaled(10s))) << "the spawned child did not exit within " << test_support::scaled(std::chrono::seconds(10));
  EXPECT_EQ(read_file(dir.path() / "out.txt"), "found\n");

  // With only a missing folder on the child's PATH, spawn fails, and the error is the system's
  // text for ENOENT.
  auto missing = process_control::spawn(process_control::SpawnRequest{
      .program = "velmora-probe-tool", .args = {}, .cwd = dir.path(),
      .environment = {"PATH=/nonexistent"}, .stdout_fd = std::nullopt, .stderr_fd = std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Three different failures, on one state: a missing program, a cwd below a regular file, and a
// root below a regular file. None may record a child or log a spawn.
TEST(BackendStart, FailuresLeaveTheSlotEmpty) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  auto& state = long_lived_state();
  launch_plan::LaunchPlan plan;
  plan.cmd = (env.dir() / "no-such-program").string();
  plan.args = {"--flag"};
  plan.cwd = env.dir();
  auto missing = state.start_backend_process(no_app(), plan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to spawn backend process with command [\"" + plan.cmd +
                                 "\", \"--flag\"]: No such file or directory");

  // A regular file as parent makes creating anything below it fail, for both the cwd and the root
  // directory.
  write_file(env.dir() / "file", "");
  plan.cmd = "true";
  plan.cwd = env.dir() / "file" / "below";
  auto cwd = state.start_backend_process(no_app(), plan);
  ASSERT_FALSE(cwd.has_value());
  EXPECT_TRUE(cwd.error().starts_with("Failed to create backend cwd " + plan.cwd.string() + ": "))
      << cwd.error();

  plan.cwd = env.dir();
  plan.root_dir = env.dir() / "file" / "root";
  auto root = state.start_backend_process(no_app(), plan);
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().starts_with("Failed to create backend root directory " +
                                       plan.root_dir->string() + ": "))
      << root.error();
  // Checked once after all three failures: the slot is still empty, and no "spawned backend" line
  // was written.
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(desktop_log.matching("spawned backend").empty());
}

TEST(BackendStart, ABackendLogThatIsAFifoOrALinkFailsTheStartWithoutBlocking) {
  for (const bool fifo : {true, false}) {
    StartEnvironment env;
    DesktopLogCapture desktop_log;
    fs::create_directories(env.backend_log().parent_path());
    write_file(env.dir() / "target", "keep me");
    // A FIFO opened for writing can block until a reader appears. Calling the start through
    // returns_despite_fifo lets the test fail instead of hanging if the start opens it that way.
    if (fifo) {
      test_support::make_fifo(env.backend_log());
    } else {
      // A link to a regular file. The start must refuse it with the same message, and the target's
      // content must stay "keep me", so nothing was written through the link.
      fs::create_symlink(env.dir() / "target", env.backend_log());
    }
    launch_plan::LaunchPlan plan;
    plan.cmd = "true";
    plan.cwd = env.dir();
    plan.root_dir = env.root();
    auto& state = long_lived_state();
    std::expected<void, std::string> started;
    EXPECT_TRUE(test_support::returns_despite_fifo(
        fifo ? env.backend_log() : env.dir() / "target",
        [&] { started = state.start_backend_process(no_app(), plan); }));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              "Failed to open backend log " + env.backend_log().string() + ": not a regular file");
    EXPECT_FALSE(state.child.lock()->has_value());
    EXPECT_EQ(read_file(env.dir() / "target"), "keep me");
  }
}

// The second call succeeds without spawning: the pid is unchanged, there is one spawn line and one
// skip line.
TEST(BackendStart, SecondStartWithARecordedChildSpawnsNothing) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  auto& state = long_lived_state();
  const auto plan = sleep_plan(env);
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  const auto first = state.child.lock()->value().pid();
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  EXPECT_EQ(state.child.lock()->value().pid(), first);
  EXPECT_EQ(desktop_log.matching("spawned backend").size(), 1u);
  EXPECT_EQ(desktop_log.matching("backend child already exists, skip re-spawn").size(), 1u);
  ASSERT_TRUE(state.stop_backend().has_value());
}

// --- cmd_config.json ----------------------------------------------------------------------------

struct CmdConfigCase {
  // Each row gives file content, the host and port read_cmd_config must return (std::nullopt means
  // not taken), and the exact log lines in order.
  std::string name;
  std::string content;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::vector<std::string> lines;  // "{path}" stands for the file's path
};

std::vector<CmdConfigCase> cmd_config_cases() {
  // Worked examples: " +08080 " is trimmed, loses its sign and leading zero, and gives "8080".
  // 70000 and "0" are refused as invalid ports. 8080.5 and -1 are not u64. true is neither number
  // nor string. null counts as absent without a line. A leading byte-order mark is skipped. Empty
  // or truncated content is retried four times and then fails, five reads in all. Whitespace-only
  // content, a wrong type or a repeated key fails at once.
  return {
      {"HostAndPortString", R"({"dashboard": {"host": " 0.0.0.0 ", "port": " +08080 "}, "x": 1})",
       "0.0.0.0", "8080", {}},
      {"PortNumber", R"({"dashboard": {"port": 9000}})", std::nullopt, "9000", {}},
      {"PortOutOfRange", R"({"dashboard": {"port": 70000}})", std::nullopt, std::nullopt,
       {"cmd_config: ignoring invalid dashboard.port value: 70000"}},
      {"PortZeroString", R"({"dashboard": {"port": "0"}})", std::nullopt, std::nullopt,
       {"cmd_config: ignoring invalid dashboard.port value: 0"}},
      {"PortFraction", R"({"dashboard": {"port": 8080.5}})", std::nullopt, std::nullopt,
       {"cmd_config: ignoring non-u64 dashboard.port number"}},
      {"PortNegative", R"({"dashboard": {"port": -1}})", std::nullopt, std::nullopt,
       {"cmd_config: ignoring non-u64 dashboard.port number"}},
      {"PortBoolean", R"({"dashboard": {"port": true}})", std::nullopt, std::nullopt,
       {"cmd_config: ignoring non-number/string dashboard.port value"}},
      {"PortNull", R"({"dashboard": {"host": null, "port": null}})", std::nullopt, std::nullopt, {}},
      {"PortUnreadableString", R"({"dashboard": {"port": " -80 "}})", std::nullopt, std::nullopt,
       {R"(cmd_config: ignoring invalid dashboard.port value: " -80 ")"}},
      {"HostBlank", R"({"dashboard": {"host": " \t"}})", std::nullopt, std::nullopt,
       {R"(cmd_config: ignoring invalid dashboard.host value: " \t")"}},
      {"ByteOrderMark", "\xEF\xBB\xBF{\"dashboard\": {\"host\": \"h\"}}", "h", std::nullopt, {}},
      {"WhiteSpaceOnlyIsNotRetried", "  \n", std::nullopt, std::nullopt,
       {"failed to parse cmd_config {path}: EOF while parsing a value at line 2 column 0"}},
      {"DashboardOfWrongType", R"({"dashboard": "x"})", std::nullopt, std::nullopt,
       {"failed to parse cmd_config {path}: invalid type: string \"x\", expected struct "
        "CmdConfigDashboard at line 1 column 17"}},
      // Only "dashboard", "host" and "port" may not repeat; the rest of the backend's
      // configuration may, at any depth, and the later value counts.
      {"RepeatedUnknownKeys",
       R"({"x": 1, "dashboard": {"host": "h", "theme": 1, "theme": 2, "port": 7100},
           "x": {"y": [1], "y": [2]}, "other": {"port": 1, "port": 2}})",
       "h", "7100", {}},
      {"RepeatedDashboard", R"({"dashboard": {"port": 7100}, "dashboard": {"port": 7200}})",
       std::nullopt, std::nullopt,
       {"failed to parse cmd_config {path}: duplicate field `dashboard` at line 1 column 41"}},
      {"RepeatedHost", R"({"dashboard": {"host": "a", "port": 7100, "host": "b"}})", std::nullopt,
       std::nullopt, {"failed to parse cmd_config {path}: duplicate field `host` at line 1 column 48"}},
      {"RepeatedPort", R"({"dashboard": {"port": 7100, "port": 7200}})", std::nullopt,
       std::nullopt, {"failed to parse cmd_config {path}: duplicate field `port` at line 1 column 35"}},
      {"EmptyIsRetried", "", std::nullopt, std::nullopt,
       {"retrying cmd_config read 1/5 for {path}: parse failed: EOF while parsing a value at line 1 column 0",
        "retrying cmd_config read 2/5 for {path}: parse failed: EOF while parsing a value at line 1 column 0",
        "retrying cmd_config read 3/5 for {path}: parse failed: EOF while parsing a value at line 1 column 0",
        "retrying cmd_config read 4/5 for {path}: parse failed: EOF while parsing a value at line 1 column 0",
        "failed to parse cmd_config {path}: EOF while parsing a value at line 1 column 0"}},
      {"TruncatedIsRetried", R"({"dashboard": {"host": "a")", std::nullopt, std::nullopt,
       {"retrying cmd_config read 1/5 for {path}: parse failed: EOF while parsing an object at line 1 column 26",
        "retrying cmd_config read 2/5 for {path}: parse failed: EOF while parsing an object at line 1 column 26",
        "retrying cmd_config read 3/5 for {path}: parse failed: EOF while parsing an object at line 1 column 26",
        "retrying cmd_config read 4/5 for {path}: parse failed: EOF while parsing an object at line 1 column 26",
        "failed to parse cmd_config {path}: EOF while parsing an object at line 1 column 26"}},
  };
}

class CmdConfigReading : public testing::TestWithParam<CmdConfigCase> {};

TEST_P(CmdConfigReading, ValuesAndLogLines) {
  const auto& row = GetParam();
  TempDir dir;
  const auto path = dir.path() / "data" / "cmd_config.json";
  // The file is written under a "data" folder inside the temporary directory, for every row.
  write_file(path, row.content);
  LogLines log;
  const auto values = backend::launch::read_cmd_config(path, log.logger());
  EXPECT_EQ(values.host, row.host);
  EXPECT_EQ(values.port, row.port);
  std::vector<std::string> expected;
  for (auto line : row.lines) {
    // Replaces one "{path}" per line, which is all any row's lines hold.
    if (const auto at = line.find("{path}"); at != std::string::npos) {
      line.replace(at, 6, path.string());
    }
    expected.push_back(std::move(line));
  }
  // Whole-vector comparison, so extra, missing or reordered lines all fail.
  EXPECT_EQ(log.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, CmdConfigReading, testing::ValuesIn(cmd_config_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CmdConfigReading, AFifoOrAHugeFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo" / "cmd_config.json";
  test_support::make_fifo(fifo);
  const auto huge = dir.path() / "huge" / "cmd_config.json";
  // The padding alone is SMALL_FILE_LIMIT bytes, so with the JSON around it the file is over the
  // limit. Its valid port 7001 must still not be returned, because the file is refused before
  // parsing.
  write_file(huge, "{\"dashboard\": {\"port\": 7001}, \"pad\": \"" +
                       std::string(support::fd::SMALL_FILE_LIMIT, ' ') + "\"}");
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {fifo, "not a regular file"},
      {huge, "file is larger than " + std::to_string(support::fd::SMALL_FILE_LIMIT) + " bytes"},
  };
  for (const auto& c : cases) {
    LogLines log;
    backend::launch::CmdConfigValues values;
    // Both cases pass the FIFO's path to returns_despite_fifo; only the first case reads it.
    EXPECT_TRUE(test_support::returns_despite_fifo(
        fifo, [&] { values = backend::launch::read_cmd_config(c.path, log.logger()); }));
    EXPECT_EQ(values.host, std::nullopt);
    EXPECT_EQ(values.port, std::nullopt);
    // Exactly one line and no retry lines: a read failure is not retried, unlike an empty or
    // truncated parse.
    EXPECT_EQ(log.lines, std::vector<std::string>{"failed to read cmd_config " + c.path.string() +
                                                  ": " + c.error});
  }
}

TEST(CmdConfigReading, AFileThatAppearsDuringTheRetriesIsRead) {
  TempDir dir;
  const auto path = dir.path() / "cmd_config.json";
  write_file(path, "");
  LogLines log;
  // The file starts empty, which is a retried case. The writer fills it after 150 ms, while
  // read_cmd_config is still retrying.
  std::thread writer([&] {
    std::this_thread::sleep_for(150ms);
    write_file(path, R"({"dashboard": {"port": 7001}})");
  });
  const auto values = backend::launch::read_cmd_config(path, log.logger());
  writer.join();
  EXPECT_EQ(values.port, "7001");
  // At least one retry happened before the content appeared, and at most four retry lines means a
  // later read took the content instead of the final failure.
  EXPECT_GE(log.lines.size(), 1u);
  EXPECT_LE(log.lines.size(), 4u);
}

// --- Dashboard variables ------------------------------------------------------------------------

TEST(DashboardEnvironment, EnvironmentValuesAreInheritedAndTheLoopbackRuleApplies) {
  StartEnvironment env;
  write_file(env.root() / "data" / "cmd_config.json", R"({"dashboard": {"host": "::1", "port": 7100}})");
  {
    // Both values are present in the environment, which beats the file's ::1 and 7100. Nothing is
    // added, not even the skip, since the inherited host example.org is not loopback.
    ScopedEnv port("DASHBOARD_PORT", "7000");
    ScopedEnv host("VELMORA_DASHBOARD_HOST", "example.org");
    backend::launch::ChildEnvironment child;
    LogLines log;
    backend::launch::configure_desktop_dashboard_environment(child, env.root(), log.logger());
    EXPECT_TRUE(child.variables().empty());  // both came from the environment
  }
  {
    backend::launch::ChildEnvironment child;
    LogLines log;
    backend::launch::configure_desktop_dashboard_environment(child, env.root(), log.logger());
    // Without environment values, cmd_config.json decides. ::1 is a loopback spelling, so the skip
    // is set to "true".
    EXPECT_EQ(child.get("DASHBOARD_HOST"), "::1");
    EXPECT_EQ(child.get("DASHBOARD_PORT"), "7100");
    EXPECT_EQ(child.get("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH"), "true");
  }
  {
    // The skip variable is present in the environment, even empty, so the skip is not set.
    ScopedEnv skip("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH", "");
    backend::launch::ChildEnvironment child;
    LogLines log;
    backend::launch::configure_desktop_dashboard_environment(child, std::nullopt, log.logger());
    EXPECT_EQ(child.get("DASHBOARD_HOST"), "127.0.0.1");  // no data root: no cmd_config.json
    EXPECT_EQ(child.get("DASHBOARD_PORT"), "6185");
    EXPECT_FALSE(child.get("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH").has_value());
  }
}

// The password skip follows the host as written, not the address it may stand for: only "::1",
// "127.0.0.1" and "localhost" (any case, blanks around it) count, where the rule for parsed
// addresses would also take the rest of 127.0.0.0/8 and what a URL parser turns into 127.0.0.1.
TEST(DashboardEnvironment, OnlyTheThreeLoopbackSpellingsSkipThePassword) {
  const struct {
    const char* host;
    bool skips;
  } cases[] = {
      {"127.0.0.1", true},  {"::1", true},        {" LocalHost\t", true}, {"localhost", true},
      {"127.0.0.2", false}, {"[::1]", false},     {"0x7f.1", false},      {"2130706433", false},
      {"localhost.", false}, {"0.0.0.0", false},  {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    StartEnvironment env;
    ScopedEnv host("DASHBOARD_HOST", c.host);
    backend::launch::ChildEnvironment child;
    LogLines log;
    // No data root, so the host comes only from DASHBOARD_HOST.
    backend::launch::configure_desktop_dashboard_environment(child, std::nullopt, log.logger());
    EXPECT_EQ(child.get("VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH"),
              c.skips ? std::optional<std::string_view>("true") : std::nullopt);
  }
}

// --- PATH override ------------------------------------------------------------------------------

TEST(BackendPathOverride, PutsNewToolFoldersFirstOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "home" / ".local" / "bin");
  const auto a = (dir.path() / "a").string();
  const auto b = (dir.path() / "b").string();
  const auto local = (dir.path() / "home" / ".local" / "bin").string();
  // The empty entry between the two colons must survive, because the original PATH is appended
  // unchanged after the new folders.
  ScopedEnv path("PATH", "/usr/local/bin::/usr/bin");
  ScopedEnv home("HOME", (dir.path() / "home").string());
  // Candidates in order: a; a missing folder, dropped; a again with a trailing slash, dropped as a
  // repeat; b; and /usr/bin/, dropped because PATH already has /usr/bin.
  ScopedEnv extra("VELMORA_DESKTOP_EXTRA_PATH", a + ":" + (dir.path() / "missing").string() + ":" +
                                                    a + "/:" + b + ":/usr/bin/");
  // b again, through NVM_BIN. It is already accepted from the extra list, so it appears once.
  ScopedEnv nvm("NVM_BIN", b);
  ScopedEnv volta("VOLTA_HOME", std::nullopt);

  // The expected order: extra and NVM folders first, then HOME's .local/bin, then each system
  // folder that exists on this machine and is not already on PATH.
  std::vector<std::string> accepted = {a, b, local};
  if (fs::is_directory("/opt/homebrew/bin")) {
    accepted.emplace_back("/opt/homebrew/bin");
  }
  if (fs::is_directory("/opt/homebrew/sbin")) {
    accepted.emplace_back("/opt/homebrew/sbin");
  }
  if (fs::is_directory("/usr/local/sbin")) {
    accepted.emplace_back("/usr/local/sbin");
  }
  std::string expected_path;
  std::string expected_names;
  for (const auto& folder : accepted) {
    expected_path += folder + ":";
    expected_names += (expected_names.empty() ? "" : ", ") + folder;
  }
  expected_path += "/usr/local/bin::/usr/bin";

  LogLines log;
  EXPECT_EQ(backend::path::build_backend_path_override(log.logger()), expected_path);
  // One line, with the count and the folders joined by ", " in the order they were prepended.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"backend PATH augmented with " +
                                                 std::to_string(accepted.size()) +
                                                 " prepended directories: " + expected_names}));
}

TEST(BackendPathOverride, NoCandidateMeansNoOverrideAndNoLine) {
  TempDir home;
  // Every system candidate is already on PATH, written with a trailing or doubled slash, so it
  // counts as present. The empty home has no .local/bin, so nothing is left to prepend.
  ScopedEnv path("PATH", "/usr/local/sbin/:/usr/local//bin:/opt/homebrew/bin:/opt/homebrew/sbin");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv extra("VELMORA_DESKTOP_EXTRA_PATH", std::nullopt);
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv volta("VOLTA_HOME", std::nullopt);
  LogLines log;
  EXPECT_EQ(backend::path::build_backend_path_override(log.logger()), std::nullopt);
  EXPECT_TRUE(log.lines.empty());
}



// --- Process group, parent death and the quit ---------------------------------------------------

// Whether the process runs: a zombie (or a process that is gone) does not. A child orphaned by a
// killed parent belongs to init, which may never reap it here.
bool process_runs(pid_t pid) {
  // rfind looks for the last ')', because the command name inside the parentheses may itself
  // contain one. The state letter sits two characters after it. A stat that cannot be read or
  // parsed counts as not running.
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  // A missing file gives no pids. Otherwise the ids are read one per line, or separated by any
  // whitespace, until the first one that does not parse.
  std::istringstream lines(fs::exists(file) ? read_file(file) : std::string());
  for (pid_t pid = 0; lines >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

TEST(BackendStart, ChildLeadsItsOwnProcessGroup) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  auto& state = long_lived_state();
  const auto plan = sleep_plan(env);
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  const pid_t pid = state.child.lock()->value().pid();
  // The child leads its own group, which is not the group of the process running the test.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  ASSERT_TRUE(state.stop_backend().has_value());
}

// The backend's scheduling group, a session of its own: it yields to the startup page from its
// start until a page has loaded, then has its share back; a start after a page has loaded (a
// restart) does not yield at all. The shell's own group is never touched.
TEST(BackendStart, ChildLeadsItsOwnSessionAndYieldsUntilAPageHasLoaded) {
  namespace lifecycle = backend::process_lifecycle;
  // Without per-session scheduling groups there is nothing to lower, so the test is skipped.
  if (!fs::exists("/proc/self/autogroup")) {
    GTEST_SKIP() << "this kernel has no scheduling groups per session";
  }
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  auto& state = long_lived_state();
  // Read before the start, to prove later that the start never changed the group of the process
  // running the test.
  const auto own_nice = lifecycle::scheduling_group_nice(::getpid());
  const auto plan = sleep_plan(env);
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  const pid_t pid = state.child.lock()->value().pid();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  // Skipped only when yielding did not happen and the process is unprivileged; as root, a refusal
  // fails the ASSERT below.
  if (!state.startup_priority.yielding() && ::geteuid() != 0) {
    GTEST_SKIP() << "the kernel's rate limit for unprivileged processes refused the change";
  }
  ASSERT_TRUE(state.startup_priority.yielding());
  EXPECT_EQ(lifecycle::scheduling_group_nice(pid), lifecycle::StartupPriority::YIELDING_NICE);
  EXPECT_EQ(lifecycle::scheduling_group_nice(::getpid()), own_nice);

  state.startup_priority.page_loaded();
  // settle is polled, with the current time, until it reports the yield over; after that the
  // backend's group nice must be back at 0.
  EXPECT_TRUE(wait_until([&] { return state.startup_priority.settle(std::chrono::steady_clock::now()); }, 2s))
      << "the backend still yields after the page has loaded";
  EXPECT_EQ(lifecycle::scheduling_group_nice(pid), 0);
  ASSERT_TRUE(state.stop_backend().has_value());

  // The same state after page_loaded: this start counts as a restart and must not yield.
  ASSERT_TRUE(state.start_backend_process(no_app(), plan).has_value());
  const pid_t restarted = state.child.lock()->value().pid();
  EXPECT_FALSE(state.startup_priority.yielding());
  EXPECT_EQ(lifecycle::scheduling_group_nice(restarted), 0);
  EXPECT_EQ(lifecycle::scheduling_group_nice(::getpid()), own_nice);
  ASSERT_TRUE(state.stop_backend().has_value());
}

// A process that waits in its own session or in this one, ended and reaped on destruction.
class WaitingProcess {
 public:
  // The child only waits for a signal. With own_session, it calls setsid first so that it leads a
  // new session.
  explicit WaitingProcess(bool own_session) : m_pid(::fork()) {
    if (m_pid == 0) {
      if (own_session) {
        ::setsid();
      }
      ::pause();
      ::_exit(0);
    }
    // setsid runs in the child after fork returns, so the parent polls getsid until the new
    // session is visible.
    if (own_session) {
      // The session exists once the child reports it; bounded like every wait here.
      EXPECT_TRUE(wait_until([&] { return ::getsid(m_pid) == m_pid; }, 5s)) << "no session of its own";
    }
  }
  WaitingProcess(const WaitingProcess&) = delete;
  WaitingProcess& operator=(const WaitingProcess&) = delete;
  // Kills and reaps the child, so no zombie or waiting process outlives the test.
  ~WaitingProcess() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid;
};

// Without a page that loads, the yield ends after its longest span; a process that shares this
// process's session is never lowered (that would slow the shell itself).
TEST(StartupPriority, TheYieldIsBoundedAndOnlyEverLowersAGroupOfItsOwn) {
  namespace lifecycle = backend::process_lifecycle;
  if (!fs::exists("/proc/self/autogroup")) {
    GTEST_SKIP() << "this kernel has no scheduling groups per session";
  }
  const auto own_nice = lifecycle::scheduling_group_nice(::getpid());
  {
    WaitingProcess shares_session(false);
    lifecycle::StartupPriority priority;
    // The process shares this session, so backend_started must not yield at all; lowering it would
    // lower the process running the test too.
    priority.backend_started(shares_session.pid(), std::chrono::steady_clock::now());
    EXPECT_FALSE(priority.yielding());
    EXPECT_EQ(lifecycle::scheduling_group_nice(::getpid()), own_nice);
  }
  WaitingProcess backend(true);
  lifecycle::StartupPriority priority;
  const auto started = std::chrono::steady_clock::now();
  priority.backend_started(backend.pid(), started);
  if (!priority.yielding() && ::geteuid() != 0) {
    GTEST_SKIP() << "the kernel's rate limit for unprivileged processes refused the change";
  }
  ASSERT_TRUE(priority.yielding());
  // One millisecond short of LONGEST_YIELD, settle must report the yield still running, with the
  // group nice still at YIELDING_NICE.
  EXPECT_FALSE(priority.settle(started + lifecycle::StartupPriority::LONGEST_YIELD - 1ms));
  EXPECT_EQ(lifecycle::scheduling_group_nice(backend.pid()), lifecycle::StartupPriority::YIELDING_NICE);
  EXPECT_TRUE(wait_until(
      [&] { return priority.settle(started + lifecycle::StartupPriority::LONGEST_YIELD); }, 2s))
      << "the yield outlasted its longest span";
  EXPECT_FALSE(priority.yielding());
  EXPECT_EQ(lifecycle::scheduling_group_nice(backend.pid()), 0);
  EXPECT_EQ(lifecycle::scheduling_group_nice(::getpid()), own_nice);
}

// A shell that is killed outright (no exit handling can run) takes its backend with it: the
// kernel's parent-death signal ends the child.
TEST(BackendStartDeathTest, ChildEndsWhenTheShellIsKilled) {
  // The threadsafe style runs the test binary again from this test's start in the dying process,
  // so the code above EXPECT_EXIT runs twice.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The dying process runs this test again from its start; it takes the file of the test's own.
  const char* inherited = std::getenv("VELMORA_TEST_DEATH_PID_FILE");
  // In the rerun, the variable set by the ScopedEnv below is inherited, so both processes use the
  // parent's file.
  const fs::path pid_file = inherited != nullptr ? fs::path(inherited) : dir.path() / "pid";
  ScopedEnv shared("VELMORA_TEST_DEATH_PID_FILE", pid_file.string());
  // The child writes its pid to a temporary name and renames it, so the file appears only once its
  // content is complete. The loop waits at most 500 × 10 ms = 5 s for that. SIGKILL follows even
  // when the spawn failed; the pid check below then fails instead.
  EXPECT_EXIT(
      {
        const auto spawned = process_control::spawn(process_control::SpawnRequest{
            .program = "sh",
            .args = {"-c", "echo $$ > '" + pid_file.string() + ".tmp' && mv '" +
                               pid_file.string() + ".tmp' '" + pid_file.string() +
                               "' && exec sleep 60"},
            .cwd = dir.path(),
            .environment = {"PATH=/usr/bin:/bin"},
            .stdout_fd = std::nullopt,
            .stderr_fd = std::nullopt});
        if (spawned) {
          // Long enough for the child to write its id; then die the hard way.
          for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) {
            std::this_thread::sleep_for(10ms);
          }
        }
        ::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  // Exactly one pid, the child's.
  const auto pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !process_runs(pids[0]); }, 5s))
      << "the backend outlived the killed shell: pid " << pids[0];
}

TEST(BackendStart, AStartAfterTheQuitBeganSpawnsNothing) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  auto& state = long_lived_state();
  // The quit is marked before any start, so this start must be refused before spawning.
  state.mark_quitting();
  const auto plan = sleep_plan(env);
  const auto started = state.start_backend_process(no_app(), plan);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Backend startup was cancelled because Velmora Desktop is quitting.");
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_TRUE(desktop_log.matching("spawned backend").empty());
  EXPECT_EQ(desktop_log.matching("backend startup cancelled: desktop is quitting").size(), 1u);
}

// The exit cleanup (mark the quit, then stop) racing a start at every offset: whichever comes
// first, no child is left running and none stays recorded.
TEST(BackendStart, QuitAndStartInAnyOrderLeaveNoChildRunning) {
  StartEnvironment env;
  DesktopLogCapture desktop_log;
  const fs::path pid_file = env.dir() / "pids";
  launch_plan::LaunchPlan plan;
  plan.cmd = "sh";
  // Each child appends its pid before exec replaces the shell. The pid in the file is therefore
  // the sleeping process, and the check at the end covers every child ever spawned.
  plan.args = {"-c", "echo $$ >> '" + pid_file.string() + "'; exec sleep 60"};
  plan.cwd = env.dir();
  int spawned = 0;
  int refused = 0;
  // Forty rounds at spread offsets; a busy machine on which one side won every one of them gets
  // more rounds (at most 400) until both orders have happened.
  for (int round = 0; round < 400 && (round < 40 || spawned == 0 || refused == 0); ++round) {
    auto& state = long_lived_state();
    std::expected<void, std::string> started;
    std::thread start([&] { started = state.start_backend_process(no_app(), plan); });
    // The offset cycles through (round % 40) × 150 µs, from 0 to 5850 µs, so the quit lands at
    // different points of the start.
    std::this_thread::sleep_for(std::chrono::microseconds((round % 40) * 150));
    // Each round uses a fresh state, so beginning the exit cleanup must succeed every time.
    ASSERT_TRUE(state.try_begin_exit_cleanup());
    const auto stopped = state.stop_backend();
    // Joined after the stop, so a start that recorded a child after the stop is visible in the
    // check below.
    start.join();
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    if (started) {
      ++spawned;
    } else {
      ++refused;
      EXPECT_EQ(started.error(),
                "Backend startup was cancelled because Velmora Desktop is quitting.");
    }
    EXPECT_FALSE(state.child.lock()->has_value()) << "a child outlived the stop in round " << round;
    // What a late start may still record is stopped by the next stop, as the exit's would be.
    if (state.child.lock()->has_value()) {
      (void)state.stop_backend();
    }
  }
  // Every child spawned in any round must be gone, not only the one recorded last.
  for (const pid_t pid : pids_in(pid_file)) {
    EXPECT_TRUE(wait_until([&] { return !process_runs(pid); }, 5s)) << "pid " << pid << " runs";
  }
  // Both orders happened, so both paths were taken.
  EXPECT_GT(spawned, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
