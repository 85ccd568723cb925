// Backend starts that fail before or at the spawn: the log folder, the log file and its second
// handle, and a program that cannot be started. Each failure carries its message, records no
// child and leaves no process behind (not even a zombie of the failed spawn).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "backend/app_types.hpp"
#include "framework/app.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;

const unsigned char SECRET[32] = {0x09};

const framework::AppHandle& no_app() {
  static const framework::AppHandle app{nullptr};
  return app;
}

launch_plan::LaunchPlan sleeping_plan(const fs::path& dir, std::string cmd = "sh") {
  launch_plan::LaunchPlan plan;
  plan.cmd = std::move(cmd);
  plan.args = {"-c", "exec sleep 60"};
  plan.cwd = dir / "cwd";
  plan.root_dir = dir / "root";
  return plan;
}

struct StartFailureEnvironment {
  ScopedEnv root{"VELMORA_ROOT", std::nullopt};
  ScopedEnv url{"VELMORA_BACKEND_URL", std::nullopt};
};

TEST(BackendStartFailures, LogFolderAndLogFileFailuresCarryTheirPaths) {
  StartFailureEnvironment env;
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    std::function<std::string(const fs::path& root)> message_start;
  };
  const std::vector<Case> cases = {
      {"log folder is a file",
       [](const fs::path& root) { write_file(root / "logs", "not a folder"); },
       [](const fs::path& root) {
         return "Failed to create backend log directory " + (root / "logs").string() + ": ";
       }},
      {"log file is a folder",
       [](const fs::path& root) { fs::create_directories(root / "logs" / "backend.log"); },
       [](const fs::path& root) {
         return "Failed to open backend log " + (root / "logs" / "backend.log").string() + ": ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DesktopLogCapture desktop_log;
    BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
    const auto plan = sleeping_plan(dir.path());
    fs::create_directories(*plan.root_dir);
    c.prepare(*plan.root_dir);
    const auto before = child_processes();

    const auto started = state.start_backend_process(no_app(), plan);
    ASSERT_FALSE(started.has_value());
    const std::string expected_start = c.message_start(*plan.root_dir);
    EXPECT_EQ(started.error().substr(0, expected_start.size()), expected_start) << started.error();
    EXPECT_GT(started.error().size(), expected_start.size()) << "the system's reason is missing";
    EXPECT_FALSE(state.child.lock()->has_value());
    EXPECT_EQ(child_processes(), before);
    EXPECT_EQ(desktop_log.count("spawned backend"), 0u);
  }
}

// Leaves exactly one descriptor free below a lowered limit while it lives.
class OneFreeDescriptor {
 public:
  OneFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    rlimit lowered = m_saved;
    lowered.rlim_cur = 256;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        break;
      }
      m_fillers.push_back(fd);
    }
    EXPECT_FALSE(m_fillers.empty());
    ::close(m_fillers.back());
    m_fillers.pop_back();
  }
  OneFreeDescriptor(const OneFreeDescriptor&) = delete;
  OneFreeDescriptor& operator=(const OneFreeDescriptor&) = delete;
  ~OneFreeDescriptor() {
    for (const int fd : m_fillers) {
      ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }

 private:
  rlimit m_saved{};
  std::vector<int> m_fillers;
};

TEST(BackendStartFailures, LogHandleThatCannotBeClonedFailsTheStart) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own (a pipe to probe memory) while it checks
  // the code: with none left it reports false errors. The plain build runs this case.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors";
#endif
  StartFailureEnvironment env;
  TempDir dir;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  const auto plan = sleeping_plan(dir.path());
  const auto before = child_processes();
  std::expected<void, std::string> started;
  {
    // The log file takes the last free descriptor; its duplicate finds none.
    OneFreeDescriptor limit;
    started = state.start_backend_process(no_app(), plan);
  }
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to clone backend log handle: Too many open files");
  EXPECT_FALSE(state.child.lock()->has_value());
  EXPECT_EQ(child_processes(), before);
  // The log file itself was opened (created) before the failure.
  EXPECT_TRUE(fs::is_regular_file(*plan.root_dir / "logs" / "backend.log"));
}

TEST(BackendStartFailures, SpawnThatFailsLeavesNoZombie) {
  StartFailureEnvironment env;
  TempDir dir;
  DesktopLogCapture desktop_log;
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  const auto before = child_processes();
  for (const std::string program : {"/nonexistent/velmora-backend", "velmora-no-such-program"}) {
    SCOPED_TRACE(program);
    const auto started = state.start_backend_process(no_app(), sleeping_plan(dir.path(), program));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Failed to spawn backend process with command [\"" + program +
                                   "\", \"-c\", \"exec sleep 60\"]: No such file or directory");
    EXPECT_FALSE(state.child.lock()->has_value());
    // The forked child that could not run the program has been collected, not left a zombie.
    EXPECT_EQ(child_processes(), before);
  }
  EXPECT_EQ(desktop_log.count("spawned backend"), 0u);
}

}  // namespace
