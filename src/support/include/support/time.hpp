#pragma once
// Local-time formatting for log lines and file names.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::time {

// The log-line timestamp, e.g. "2025-03-07 14:05:09.042 +0100".
inline constexpr std::string_view LOG_TIMESTAMP_PATTERN = "%Y-%m-%d %H:%M:%S%.3f %z";

// Formats `when` in the local time zone. The pattern is strftime's, plus "%.3f", "%.6f" and
// "%.9f": a full stop followed by exactly 3, 6 or 9 digits of the fraction of the second.
// "%z" is the offset as a sign and four digits without a colon. Thread-safe (localtime_r).
[[nodiscard]] std::string format_local(std::chrono::system_clock::time_point when,
                                       std::string_view pattern);

// Milliseconds since the Unix epoch, from the system clock.
[[nodiscard]] std::int64_t now_millis_since_epoch();

}  // namespace support::time
