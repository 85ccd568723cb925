// The application-bound entry of the readiness wait, apart from the rest of the module so that
// the wait itself can be used without the framework.

#include "backend/readiness.hpp"

using namespace backend::readiness;

std::expected<std::optional<std::string>, std::string> BackendState::ensure_backend_ready(
    const framework::AppHandle& app) {
  return ensure_backend_ready_with(
      *this, LaunchOperations{
                 [&] { return resolve_launch_plan(app); },
                 [&](const LaunchPlan& plan) { return start_backend_process(app, plan); },
             });
}
