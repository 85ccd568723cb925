/*
 * Formats a time point as local time with a strftime pattern that also accepts %.3f, %.6f and %.9f
 * for the fraction of the second, and reads the clock in milliseconds. format_local gathers
 * pattern text into a chunk and sends that chunk through strftime whenever a fraction token
 * appears. It then appends the zero-padded digits itself and sends whatever chunk remains at the
 * end.
 */
#include "support/time.hpp"

#include <ctime>
#include <utility>
#include <vector>

namespace support::time {
namespace {

// strftime cannot tell an empty result from a too-small buffer; a trailing marker can.
std::string strftime_chunk(const std::tm& tm, std::string chunk) {
  if (chunk.empty()) {
    return {};
  }
  // The marker makes every successful result at least one byte long, so 0 can only mean the buffer
  // is too small; the marker is dropped from the returned text.
  chunk.push_back('|');
  std::vector<char> buffer(chunk.size() * 4 + 64);
  while (true) {
    const std::size_t written = std::strftime(buffer.data(), buffer.size(), chunk.c_str(), &tm);
    if (written > 0) {
      return std::string(buffer.data(), written - 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string format_local(std::chrono::system_clock::time_point when, std::string_view pattern) {
  using namespace std::chrono;
  // Floor, so that a time before the epoch keeps a positive fraction of its second.
  const auto seconds = floor<std::chrono::seconds>(when);
  // The value is always between 0 and 999999999: a time 0.25 s before the epoch floors to -1 s and
  // keeps 750000000 ns.
  const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
  std::tm tm{};
  ::localtime_r(&t, &tm);

  std::string out;
  std::string chunk;  // text for strftime, written out before each fraction
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      chunk.push_back(pattern[i]);
      continue;
    }
    // %% stays a pair so that "%%.3f" prints a literal %.3f rather than a fraction.
    if (pattern[i + 1] == '%') {
      chunk += "%%";
      ++i;
      continue;
    }
    const std::string_view rest = pattern.substr(i);
    int digits = 0;
    if (rest.starts_with("%.3f")) {
      digits = 3;
    } else if (rest.starts_with("%.6f")) {
      digits = 6;
    } else if (rest.starts_with("%.9f")) {
      digits = 9;
    }
    if (digits == 0) {
      chunk.push_back('%');
      continue;
    }
    out += strftime_chunk(tm, std::exchange(chunk, std::string()));
    std::string fraction = std::to_string(nanos);
    // The digits are padded to nine before truncating: 5000000 ns gives 005000000, which %.3f
    // shows as .005.
    fraction.insert(0, 9 - fraction.size(), '0');
    out.push_back('.');
    out += fraction.substr(0, static_cast<std::size_t>(digits));
    i += 3;
  }
  out += strftime_chunk(tm, std::move(chunk));
  return out;
}

std::int64_t now_millis_since_epoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace support::time
