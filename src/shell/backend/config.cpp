/*
 * Reads backend settings from the environment and turns each into a usable value: a backend URL,
 * the readiness probe path with its two clamped timeouts, the overall backend timeout and the
 * startup heartbeat path. Text is used only when it is valid UTF-8, and numbers are trimmed before
 * parsing. A missing, invalid or out-of-range value becomes the caller's fallback or the nearest
 * bound, and each such correction is reported through the given Logger. backend_readiness_config
 * builds its result from ready_http_path and two calls of clamped_env.
 */
#include "backend/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/text.hpp"
#include "support/url.hpp"

namespace backend::config {

namespace {

// An unsigned decimal with an optional leading "+": nullopt for anything else and for a value
// that does not fit 128 bits. Values above 64 bits saturate, which every range treats as "above".
std::optional<std::uint64_t> parse_u128_saturating(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // An empty string, or a lone "+" once its sign is gone, is not a number.
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned __int128 value = 0;
  constexpr unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<unsigned>(c - '0');
    // Checked before the multiply, so the 128-bit accumulator never wraps: value * 10 + digit fits
    // only while value <= (max128 - digit) / 10.
    if (value > (max128 - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // Saturates: "18446744073709551616" (2^64) becomes the 64-bit maximum, which any smaller maximum
  // then rejects as too large.
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::string> env_raw(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> env_unicode(std::string_view name) {
  auto value = env_raw(name);
  // A value that is not valid UTF-8 is treated exactly like an unset variable.
  if (!value || !support::text::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

std::string normalize_backend_url(std::string_view raw, std::string_view fallback) {
  const std::string_view trimmed = support::text::trim(raw);
  if (trimmed.empty()) {
    return std::string(fallback);
  }
  auto parsed = support::url::Url::parse(trimmed);
  if (!parsed) {
    return std::string(fallback);
  }
  if (!parsed->has_opaque_path() && parsed->pathname().empty()) {
    // Only URLs of non-special schemes can have an empty path; give them the root path by
    // inserting "/" where the path begins (after the authority) and parsing again.
    const std::string& href = parsed->href();
    std::size_t path_start = href.size();
    const std::size_t tail = std::min(href.find('?'), href.find('#'));
    if (tail != std::string::npos) {
      path_start = tail;
    }
    std::string with_root = href.substr(0, path_start) + "/" + href.substr(path_start);
    // If the rebuilt text does not parse, the first parse's href is returned unchanged.
    if (auto reparsed = support::url::Url::parse(with_root)) {
      return reparsed->href();
    }
  }
  return parsed->href();
}

std::uint64_t parse_clamped_timeout_env(std::string_view raw, std::string_view name,
                                        std::uint64_t fallback, std::uint64_t minimum,
                                        std::uint64_t maximum, const Logger& log) {
  const auto number = parse_u128_saturating(support::text::trim(raw));
  // Zero is rejected like text, so "0" falls back rather than clamping to the minimum; the log
  // quotes the untrimmed raw value.
  if (!number || *number == 0) {
    log(fmt::format("invalid {}='{}', fallback to {}ms", name, raw, fallback));
    return fallback;
  }
  // With a minimum of 100, "50" logs a clamp and yields 100; a saturated huge value lands in the
  // maximum branch below.
  if (*number < minimum) {
    log(fmt::format("{}='{}' is below minimum {}ms, clamped to {}ms", name, raw, minimum, minimum));
    return minimum;
  }
  if (*number > maximum) {
    log(fmt::format("{}='{}' is above maximum {}ms, clamped to {}ms", name, raw, maximum, maximum));
    return maximum;
  }
  return *number;
}

namespace {

std::uint64_t clamped_env(std::string_view name, std::uint64_t fallback, std::uint64_t minimum,
                          std::uint64_t maximum, const Logger& log) {
  auto value = env_unicode(name);
  // An unset or non-UTF-8 variable falls back silently; only a present, readable value can produce
  // a log line.
  if (!value) {
    return fallback;
  }
  return parse_clamped_timeout_env(*value, name, fallback, minimum, maximum, log);
}

std::string ready_http_path(std::string_view env_name, std::string_view default_path,
                            const Logger& log) {
  auto raw = env_raw(env_name);
  if (!raw) {
    return std::string(default_path);
  }
  // Unlike clamped_env, a non-UTF-8 value is logged here, shown through a lossy conversion.
  if (!support::text::is_valid_utf8(*raw)) {
    log(fmt::format("{} contains non-UTF-8 value '{}', fallback to default '{}'", env_name,
                    support::text::from_utf8_lossy(*raw), default_path));
    return std::string(default_path);
  }
  const std::string_view trimmed = support::text::trim(*raw);
  if (trimmed.empty()) {
    log(fmt::format("{} is empty/whitespace, fallback to default '{}'", env_name, default_path));
    return std::string(default_path);
  }
  if (trimmed.starts_with('/')) {
    return std::string(trimmed);
  }
  // A value such as " health " is trimmed and gets a leading slash, giving "/health"; "/ready" is
  // kept as it is.
  std::string normalized = fmt::format("/{}", trimmed);
  log(fmt::format("{} is missing leading '/': '{}', normalized to '{}'", env_name, trimmed,
                  normalized));
  return normalized;
}

}  // namespace

BackendReadinessConfig backend_readiness_config(
    std::string_view path_env, std::string_view default_path, std::string_view probe_env,
    std::uint64_t probe_default, std::uint64_t probe_min, std::uint64_t probe_max,
    std::string_view poll_env, std::uint64_t poll_default, std::uint64_t poll_min,
    std::uint64_t poll_max, const Logger& log) {
  BackendReadinessConfig config;
  config.ready_http_path = ready_http_path(path_env, default_path, log);
  config.probe_timeout_ms = clamped_env(probe_env, probe_default, probe_min, probe_max, log);
  config.poll_interval_ms = clamped_env(poll_env, poll_default, poll_min, poll_max, log);
  return config;
}

std::optional<std::chrono::milliseconds> resolve_backend_timeout_ms(bool packaged,
                                                                     std::string_view env_name,
                                                                     std::uint64_t custom_default,
                                                                     std::uint64_t packaged_fallback) {
  // Packaged builds start from 0, so only the variable or packaged_fallback can set a timeout;
  // text that does not parse keeps this default.
  std::uint64_t value = packaged ? 0 : custom_default;
  if (auto raw = env_unicode(env_name)) {
    if (auto number = support::text::parse_unsigned<std::uint64_t>(support::text::trim(*raw))) {
      value = *number;
    }
  }
  const auto to_duration = [](std::uint64_t ms) {
    // Keeps the count representable in a signed duration.
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
  };
  // An explicit "0" means no timeout (nullopt) in unpackaged builds, but packaged_fallback in
  // packaged ones.
  if (value != 0) {
    return to_duration(value);
  }
  if (packaged) {
    return to_duration(packaged_fallback);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_backend_startup_heartbeat_path(
    const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& fallback_root, std::string_view relative_path) {
  const std::string_view relative = support::text::trim(relative_path);
  // A blank relative path means no heartbeat file, whatever roots are known.
  if (relative.empty()) {
    return std::nullopt;
  }
  // Roots are tried in order: the given root, then a non-blank VELMORA_ROOT, then fallback_root.
  if (root) {
    return *root / relative;
  }
  if (auto env_root = env_unicode("VELMORA_ROOT")) {
    const std::string_view trimmed = support::text::trim(*env_root);
    if (!trimmed.empty()) {
      return std::filesystem::path(trimmed) / relative;
    }
  }
  if (fallback_root) {
    return *fallback_root / relative;
  }
  return std::nullopt;
}

}  // namespace backend::config
