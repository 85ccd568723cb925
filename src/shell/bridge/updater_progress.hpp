#pragma once
// The progress events of an update install, "velmora://app-update-progress", and the rule that
// limits the downloading events to one per 100 ms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::updater_progress {

inline constexpr std::string_view APP_UPDATE_PROGRESS_EVENT = "velmora://app-update-progress";
inline constexpr std::chrono::nanoseconds PROGRESS_EVENT_INTERVAL{100'000'000};

struct AppUpdateProgress {
  std::string phase;  // "downloading", "verifying" or "installing"
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;

  // {"phase","downloadedBytes","totalBytes"}
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const AppUpdateProgress&, const AppUpdateProgress&) = default;
};

// The events outside the download: the phase with 0 bytes and no total.
[[nodiscard]] AppUpdateProgress phase_event(std::string_view phase);

// The download progress of one install: the bytes received and when the last chunk event went out.
class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the chunk (saturating) and answers the downloading event to send, if any: for the first
  // chunk, once the announced (non-zero) length is reached, and otherwise at most one per 100 ms.
  [[nodiscard]] std::optional<AppUpdateProgress> on_chunk(std::uint64_t chunk_length,
                                                          std::optional<std::uint64_t> announced_length,
                                                          Clock::time_point now);

  [[nodiscard]] std::uint64_t downloaded_bytes() const { return m_downloaded; }

 private:
  std::uint64_t m_downloaded = 0;
  std::optional<Clock::time_point> m_last_event;
};

}  // namespace bridge::updater_progress
