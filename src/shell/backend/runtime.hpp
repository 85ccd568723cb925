#pragma once
// Readiness settings of the running process: the two ping time-outs computed once, and the
// settings of one readiness wait.

#include <cstdint>

#include "backend/config.hpp"
#include "backend/launch_plan.hpp"

namespace backend::runtime {

// VELMORA_BACKEND_PING_TIMEOUT_MS (default 800, 50..30000), computed on first use and kept.
[[nodiscard]] std::uint64_t backend_ping_timeout_ms();
// VELMORA_BRIDGE_BACKEND_PING_TIMEOUT_MS (default the ping time-out, 50..30000), computed on first
// use (after the ping time-out) and kept.
[[nodiscard]] std::uint64_t bridge_backend_ping_timeout_ms();

// The settings of one readiness wait for `plan`, read from the environment now.
[[nodiscard]] config::BackendReadinessConfig backend_readiness_config(
    const launch_plan::LaunchPlan& plan);

}  // namespace backend::runtime
