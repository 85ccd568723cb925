/*
 * Builds update progress events as compact JSON and throttles download events by keeping a running
 * byte count and the time of the last event sent.
 */
#include "bridge/updater_progress.hpp"

#include <limits>

#include "support/json.hpp"

namespace bridge::updater_progress {

std::string AppUpdateProgress::to_json() const {
  support::json::Value value = support::json::Value::object();
  value["phase"] = phase;
  value["downloadedBytes"] = downloaded_bytes;
  // An unknown total is written as JSON null rather than omitted.
  value["totalBytes"] = total_bytes ? support::json::Value(*total_bytes) : support::json::Value(nullptr);
  return support::json::write_compact(value);
}

AppUpdateProgress phase_event(std::string_view phase) {
  return AppUpdateProgress{std::string(phase), 0, std::nullopt};
}

std::optional<AppUpdateProgress> DownloadProgress::on_chunk(std::uint64_t chunk_length,
                                                            std::optional<std::uint64_t> announced_length,
                                                            Clock::time_point now) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // Saturating add: a chunk that would overflow leaves the count at the maximum instead of
  // wrapping.
  m_downloaded = chunk_length > MAX - m_downloaded ? MAX : m_downloaded + chunk_length;
  std::optional<std::uint64_t> total;
  // A zero announced length counts as unknown, so the total stays null and reached_total can never
  // be true.
  if (announced_length && *announced_length != 0) {
    total = announced_length;
  }
  const bool reached_total = total && m_downloaded >= *total;
  const bool first = !m_last_event;
  const bool interval_passed = m_last_event && now - *m_last_event >= PROGRESS_EVENT_INTERVAL;
  // For example, chunks at 0, 40, 90 and 110 ms emit at 0 and 110 only, because the 100 ms is
  // measured from the last emitted event.
  if (!reached_total && !first && !interval_passed) {
    return std::nullopt;
  }
  m_last_event = now;
  return AppUpdateProgress{"downloading", m_downloaded, total};
}

}  // namespace bridge::updater_progress
