// Two backend starts that overlap never lose a child: the child slot is checked and filled under
// the child lock, which the spawn holds, so the start that comes second finds the first one's
// child recorded, spawns nothing and counts that child as the backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include "backend/app_types.hpp"
#include "framework/app.hpp"
#include "launch_test_support.hpp"

namespace {

using namespace launch_test;

const unsigned char SECRET[32] = {0x0b};

TEST(OverlappingStart, TheSecondStartFindsTheFirstChildAndSpawnsNone) {
  ScopedEnv root_env("VELMORA_ROOT", std::nullopt);
  TempDir dir;
  DesktopLogCapture desktop_log;
  // Each start retries an empty dashboard configuration for about 400 ms before its spawn: two
  // starts begun together are both past their first look at the slot before either spawns.
  write_file(dir.path() / "root" / "data" / "cmd_config.json", "");
  launch_plan::LaunchPlan plan;
  plan.cmd = "sh";
  plan.args = {"-c", "exec sleep 60"};
  plan.cwd = dir.path();
  plan.root_dir = dir.path() / "root";

  const framework::AppHandle no_app{nullptr};
  BackendState state("http://127.0.0.1:1/", desktop_auth::DesktopSessionSecret::from_bytes(SECRET));
  const auto before = child_processes();
  std::latch go(2);
  std::expected<void, std::string> results[2];
  std::thread starters[2];
  for (int i = 0; i < 2; ++i) {
    starters[i] = std::thread([&, i] {
      go.arrive_and_wait();
      results[i] = state.start_backend_process(no_app, plan);
    });
  }
  for (auto& starter : starters) {
    starter.join();
  }

  EXPECT_EQ(desktop_log.count("spawned backend"), 1u);
  EXPECT_EQ(desktop_log.count("backend child already exists, skip re-spawn"), 1u);
  for (const auto& result : results) {
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  ASSERT_TRUE(state.child.lock()->has_value());
  const pid_t recorded = state.child.lock()->value().pid();
  // The only new child is the guard of the recorded backend, and the backend its only child.
  std::set<pid_t> added;
  std::ranges::set_difference(child_processes(), before, std::inserter(added, added.end()));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(child_processes(std::to_string(*added.begin())), std::set<pid_t>{recorded});

  ASSERT_TRUE(state.stop_backend().has_value());
  EXPECT_EQ(child_processes(), before);
}

}  // namespace
