#pragma once
// Starting the backend child: its environment (Python switches, PATH, dashboard host and port,
// desktop markers, session secret, packaged-runtime hygiene), the dashboard values of the
// backend's "data/cmd_config.json", and the bridge from the framework's application handle to
// the launch plan's resource lookup. The BackendState methods of this module are declared in
// app_types.hpp, whose opening comment says which file holds them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/launch_plan.hpp"
#include "log/app_helpers.hpp"

namespace framework {
class AppHandle;
}

namespace backend::launch {

// An environment being built for a child: starts as a copy of this process's environment, keeps
// its order, replaces a variable in place and appends new ones.
class ChildEnvironment {
 public:
  ChildEnvironment() = default;
  [[nodiscard]] static ChildEnvironment from_process();

  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& variables() const {
    return m_variables;
  }
  // "NAME=value" entries, in order.
  [[nodiscard]] std::vector<std::string> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> m_variables;
};

// The dashboard values found in cmd_config.json; absent when missing or ignored.
struct CmdConfigValues {
  std::optional<std::string> host;
  std::optional<std::string> port;
};

// Reads "<root>/data/cmd_config.json" (at most 5 attempts, 100 ms apart, for a file that is
// missing, empty or truncated) and logs every value it ignores.
[[nodiscard]] CmdConfigValues read_cmd_config(const std::filesystem::path& path,
                                              const app_helpers::Logger& log);

struct DashboardValue {
  bool from_environment = false;
  std::string value;
};

// The primary variable, else the alias (each when set and not blank, or not UTF-8), else the
// configuration value, else the default.
[[nodiscard]] DashboardValue resolve_dashboard_value(const std::optional<std::string>& primary,
                                                     const std::optional<std::string>& alias,
                                                     const std::optional<std::string>& config,
                                                     std::string_view fallback);

// DASHBOARD_HOST, DASHBOARD_PORT and VELMORA_DASHBOARD_SKIP_DEFAULT_PASSWORD_AUTH.
void configure_desktop_dashboard_environment(ChildEnvironment& environment,
                                             const std::optional<std::filesystem::path>& root,
                                             const app_helpers::Logger& log);

// Removes PYTHONHOME and PYTHONPATH (logging each one the shell has), for a packaged runtime.
void sanitize_packaged_python_environment(ChildEnvironment& environment,
                                          const app_helpers::Logger& log);

// The child's whole environment for a plan, the changes applied in their fixed order.
[[nodiscard]] ChildEnvironment build_child_environment(const launch_plan::LaunchPlan& plan,
                                                       std::string_view session_secret,
                                                       const app_helpers::Logger& log);

// The launch plan's view of the application: its resource resolver and package version.
[[nodiscard]] launch_plan::AppResources app_resources(const framework::AppHandle& app);

}  // namespace backend::launch
