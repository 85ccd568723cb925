#pragma once
// The backend restart's fixed values. BackendState::restart_backend asks the running backend to
// restart itself through its API, proves that a new backend process came up, and otherwise stops
// and starts the desktop-managed child; it is declared in app_types.hpp and lives in restart.cpp.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace backend::restart {

inline constexpr std::string_view RESTART_CORE_PATH = "/api/stat/restart-core";
inline constexpr std::string_view RESTART_REQUEST_BODY = "{}";
inline constexpr std::uint64_t RESTART_REQUEST_TIMEOUT_MS = 2500;
inline constexpr std::uint64_t POLL_PING_TIMEOUT_MS = 700;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{350};
// The poll limit when the overall start-up limit is "no limit".
inline constexpr std::chrono::milliseconds UNLIMITED_POLL_LIMIT{20'000};
inline constexpr std::uint64_t MIN_IDENTITY_TIMEOUT_MS = 1000;

inline constexpr std::string_view REJECTED_UNMANAGED =
    "graceful restart request was rejected and backend is not desktop-managed.";
// A quit overtook the restart: the exit stops the backend, so the restart neither waits any
// longer nor starts a child the exit would no longer stop.
inline constexpr std::string_view RESTART_CANCELLED_BY_QUIT =
    "Backend restart was cancelled because Velmora Desktop is quitting.";

}  // namespace backend::restart
