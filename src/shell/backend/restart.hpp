#pragma once
// The backend restart: its fixed values and texts, the claim of the restarting flag, and the
// restart for a caller that holds the claim. BackendState::restart_backend asks the running
// backend to restart itself through its API, proves that a new backend process came up, and
// otherwise stops and starts the desktop-managed child. It and the bridge-facing methods of this
// module are declared in app_types.hpp, whose opening comment says which file holds them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/app_types.hpp"

namespace backend::restart {

inline constexpr std::string_view RESTART_CORE_PATH = "/api/stat/restart-core";
inline constexpr std::string_view RESTART_REQUEST_BODY = "{}";
inline constexpr std::uint64_t RESTART_REQUEST_TIMEOUT_MS = 2500;
inline constexpr std::uint64_t POLL_PING_TIMEOUT_MS = 700;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{350};
// The poll limit when the overall start-up limit is "no limit".
inline constexpr std::chrono::milliseconds UNLIMITED_POLL_LIMIT{20'000};

inline constexpr std::string_view REJECTED_UNMANAGED =
    "graceful restart request was rejected and backend is not desktop-managed.";
// Why the managed fallback follows at once, without a poll: the recorded child had ended before
// the request, and the request got no answer.
inline constexpr std::string_view EXITED_WITHOUT_ANSWER =
    "Backend process had already exited and the restart request got no answer.";
// The same for a backend the desktop did not start: neither its start time nor a connection could
// be had before the request, and the request got no answer.
inline constexpr std::string_view UNREACHABLE_WITHOUT_ANSWER =
    "Backend was not reachable before the restart request and the request got no answer.";
// A quit overtook the restart: the exit stops the backend, so the restart neither waits any
// longer nor starts a child the exit would no longer stop.
inline constexpr std::string_view RESTART_CANCELLED_BY_QUIT =
    "Backend restart was cancelled because Velmora Desktop is quitting.";

// Sets `flag` from false to true in one indivisible step (compare-and-exchange): true for the one
// caller that set it, false when it was set already. A check followed by a set would let two
// callers that check at the same moment both win. Every claim of the restarting flag goes through
// here; the flag type is open so that a test can race two claims on a flag of its own.
template <class Flag>
[[nodiscard]] bool claim_flag(Flag& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// The claim of a backend state's restarting flag: taken by one compare-and-exchange from false to
// true, so that a check for a running action and the claim of the next one are a single step, and
// released when the claim is dropped, on every path. The claim keeps the state alive.
class RestartClaim {
 public:
  // nullopt when the flag is already set (another restart runs).
  [[nodiscard]] static std::optional<RestartClaim> try_claim(std::shared_ptr<BackendState> state);

  RestartClaim(RestartClaim&& other) noexcept = default;
  RestartClaim& operator=(RestartClaim&& other) noexcept;
  RestartClaim(const RestartClaim&) = delete;
  RestartClaim& operator=(const RestartClaim&) = delete;
  ~RestartClaim();

  [[nodiscard]] BackendState& state() const { return *m_state; }

 private:
  explicit RestartClaim(std::shared_ptr<BackendState> state) : m_state(std::move(state)) {}
  void release() noexcept;

  std::shared_ptr<BackendState> m_state;
};

// The restart itself, for a caller that holds the claim (BackendState::restart_backend claims it
// and runs this). Logs "backend restart requested" first, like restart_backend.
[[nodiscard]] std::expected<void, std::string> run_claimed_restart(const RestartClaim& claim,
                                                                   const framework::AppHandle& app,
                                                                   std::optional<std::string> token);

}  // namespace backend::restart
