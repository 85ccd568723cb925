/*
 * Parses the release channel, checks nightly pre-release identifiers against a compiled-in format
 * record, decides whether a remote release counts as an update, and reads and writes the channel
 * in the state file. The format record is parsed once on first use, and both the nightly check and
 * its log text are derived from it. resolve_channel reads the state file on each call and falls
 * back to the running version's channel. store_channel parses the text; write_channel then reads
 * the file, keeps its other keys when it parses, sets "updateChannel" and hands the serialised
 * state to the state file writer.
 */
#include "state/update_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "log/app_helpers.hpp"
#include "state/desktop_state.hpp"
#include "support/text.hpp"

namespace update_channel {
namespace {

// The nightly format record compiled into the program. Only "canonicalFormat", "dateDigits" and
// "shaHexDigits" are read; the examples document the form.
constexpr std::string_view NIGHTLY_VERSION_FORMAT_JSON = R"json({
  "canonicalFormat": "<base>-nightly.<YYYYMMDD>.<sha8-hex>",
  "validExamples": [
    "4.29.0-nightly.20260307.abcd1234",
    "4.19.2-nightly.20260306.61648ebe"
  ],
  "invalidExamples": [
    "4.29.0-nightly.20260307.zzzzzzzz",
    "4.29.0-nightly.2026037.abcd1234",
    "4.29.0-nightly.20260307.abcd123",
    "4.29.0-nightly.abcd1234"
  ],
  "dateDigits": 8,
  "shaHexDigits": 8
}
)json";

// Stripped from the canonical format to give the pre-release form quoted in malformed-nightly log
// lines.
constexpr std::string_view BASE_PREFIX = "<base>-";

// Each of the three keys read must be present with the right type, and the first failure's message
// is returned unchanged. Other keys, such as the example lists, are never looked at.
std::expected<NightlyVersionFormatSpec, std::string> parse_format_spec(std::string_view text) {
  auto document = support::json::Document::parse(text);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const auto& root = document->root();
  auto format = document->get_string(root, "canonicalFormat");
  if (!format) {
    return std::unexpected(std::move(format.error()));
  }
  auto date = document->get_u64(root, "dateDigits");
  if (!date) {
    return std::unexpected(std::move(date.error()));
  }
  auto sha = document->get_u64(root, "shaHexDigits");
  if (!sha) {
    return std::unexpected(std::move(sha.error()));
  }
  return NightlyVersionFormatSpec{std::move(*format), static_cast<std::size_t>(*date),
                                  static_cast<std::size_t>(*sha)};
}

// all_of is true for empty text, so the callers' length checks are what reject an empty segment.
bool is_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts both cases; parse_nightly_version_info lower-cases the hash afterwards, so "ABCD1234"
// and "abcd1234" yield the same stored hash.
bool is_ascii_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Keeps only the three numbers; this is the base stored in NightlyVersionInfo.
support::semver::Version base_only(const support::semver::Version& version) {
  return support::semver::Version{version.major, version.minor, version.patch, {}, {}};
}

// Ignores pre-release identifiers, so 4.29.0-nightly.20260307.abcd1234 and 4.29.0 compare equal
// here, although full semver ordering puts the pre-release below 4.29.0.
std::strong_ordering compare_bases(const support::semver::Version& a,
                                   const support::semver::Version& b) {
  if (a.major != b.major) {
    return a.major <=> b.major;
  }
  if (a.minor != b.minor) {
    return a.minor <=> b.minor;
  }
  return a.patch <=> b.patch;
}

// The reason a nightly pre-release is malformed, or none when it is well formed.
std::optional<std::string> malformed_reason(const std::vector<std::string>& pre,
                                            const NightlyVersionFormatSpec& format) {
  // pre[0] has already been checked by the caller. The checks run in order, so
  // "4.29.0-nightly.abcd1234" (two identifiers) is reported as "missing hash segment", not as a
  // bad date.
  if (pre.size() < 2) {
    return "missing date segment";
  }
  if (pre.size() < 3) {
    return "missing hash segment";
  }
  if (pre.size() > 3) {
    return "too many prerelease identifiers";
  }
  // With dateDigits 8, "2026037" (seven digits) fails here. "zzzzzzzz" fails the hash check two
  // lines below.
  if (pre[1].size() != format.date_digits || !is_ascii_digits(pre[1])) {
    return fmt::format("date segment is not {} ASCII digits", format.date_digits);
  }
  if (pre[2].size() != format.sha_hex_digits || !is_ascii_hex(pre[2])) {
    return fmt::format("hash segment is not {} ASCII hex digits", format.sha_hex_digits);
  }
  // Eight decimal digits always fit in u32. This parse can only fail if the format record asked
  // for more digits than a u32 holds.
  std::uint32_t date = 0;
  const auto [end, error] = std::from_chars(pre[1].data(), pre[1].data() + pre[1].size(), date);
  if (error != std::errc() || end != pre[1].data() + pre[1].size()) {
    return "failed to parse date as u32";
  }
  return std::nullopt;
}

}  // namespace

std::optional<UpdateChannel> parse(std::string_view text) {
  // "  Nightly " gives Nightly. Empty text or any other word gives none.
  const std::string lowered = support::text::to_ascii_lower(support::text::trim(text));
  if (lowered == "stable") {
    return UpdateChannel::Stable;
  }
  if (lowered == "nightly") {
    return UpdateChannel::Nightly;
  }
  return std::nullopt;
}

std::string_view channel_text(UpdateChannel channel) {
  // Every value other than Nightly maps to "stable".
  return channel == UpdateChannel::Nightly ? "nightly" : "stable";
}

std::string_view channel_log_name(UpdateChannel channel) {
  return channel == UpdateChannel::Nightly ? "Nightly" : "Stable";
}

const NightlyVersionFormatSpec& nightly_version_format_spec() {
  // A function-local static is initialised once, even when several threads call this first. A
  // record that does not parse stops the process instead of returning.
  static const NightlyVersionFormatSpec SPEC = [] {
    auto format = parse_format_spec(NIGHTLY_VERSION_FORMAT_JSON);
    if (!format) {
      app_helpers::stop_process("nightly version format spec should parse");
    }
    return std::move(*format);
  }();
  return SPEC;
}

const std::string& nightly_prerelease_format() {
  static const std::string FORMAT = [] {
    const std::string& canonical = nightly_version_format_spec().canonical_format;
    // "<base>-nightly.<YYYYMMDD>.<sha8-hex>" becomes "nightly.<YYYYMMDD>.<sha8-hex>". Without that
    // prefix, the whole canonical text is used.
    return canonical.starts_with(BASE_PREFIX) ? canonical.substr(BASE_PREFIX.size()) : canonical;
  }();
  return FORMAT;
}

std::optional<NightlyVersionInfo> parse_nightly_version_info(const support::semver::Version& version) {
  // A version whose first identifier is not "nightly" in some ASCII case (for example "beta" or a
  // plain release) returns none here and logs nothing. Only a malformed nightly version is logged.
  if (version.pre.empty() || support::text::to_ascii_lower(version.pre.front()) != "nightly" ||
      version.pre.front().size() != 7) {
    return std::nullopt;
  }
  const auto& format = nightly_version_format_spec();
  if (auto reason = malformed_reason(version.pre, format)) {
    app_helpers::append_desktop_log(fmt::format("failed to parse nightly prerelease '{}' as '{}': {}",
                                                version.to_string(), nightly_prerelease_format(),
                                                *reason));
    return std::nullopt;
  }
  std::uint32_t date = 0;
  // The segment has already passed malformed_reason's full from_chars check, so the result is not
  // checked again.
  std::from_chars(version.pre[1].data(), version.pre[1].data() + version.pre[1].size(), date);
  return NightlyVersionInfo{base_only(version), date, support::text::to_ascii_lower(version.pre[2])};
}

bool should_offer_update(const support::semver::Version& running, UpdateChannel channel,
                         const support::semver::Version& remote) {
  const auto running_nightly = parse_nightly_version_info(running);
  const auto bases = compare_bases(remote, running);
  // On stable, a non-nightly running build uses full semver ordering. A nightly running build is
  // offered only a higher base: running 4.29.0-nightly.20260307.abcd1234 is offered 4.29.1 but not
  // 4.29.0.
  if (channel == UpdateChannel::Stable) {
    if (!running_nightly) {
      return remote > running;
    }
    return bases > 0;
  }
  // Only the nightly channel asks whether the remote release is a nightly one.
  const auto remote_nightly = parse_nightly_version_info(remote);
  // On nightly, a remote version that is not a well-formed nightly is never offered. A malformed
  // remote nightly also writes a log line.
  if (!remote_nightly) {
    return false;
  }
  if (!running_nightly) {
    // From a non-nightly build, a nightly with an equal or higher base is offered. For example,
    // running 4.29.0 is offered 4.29.0-nightly.20260307.abcd1234.
    return bases >= 0;
  }
  if (bases != 0) {
    return bases > 0;
  }
  // With equal bases, the later date wins. On the same date, any differing hash is offered,
  // whichever build is newer.
  if (remote_nightly->date != running_nightly->date) {
    return remote_nightly->date > running_nightly->date;
  }
  return remote_nightly->hash != running_nightly->hash;
}

std::expected<DesktopState, std::string> DesktopState::parse(std::string_view text) {
  // Only the channel may not repeat; any other key may, the last one counting.
  const auto repeats = support::json::RepeatedKeys::last_wins({{{}, {"updateChannel"}}});
  auto document = support::json::Document::parse(text, repeats);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  const auto& root = document->root();
  if (!root.is_object()) {
    return std::unexpected(document->invalid_type_at(root, "struct DesktopState"));
  }
  // A wrong-typed "updateChannel" fails the whole parse. write_channel then logs the failure and
  // rewrites the file from an empty state.
  auto channel = document->get_optional_string(root, "updateChannel");
  if (!channel) {
    return std::unexpected(std::move(channel.error()));
  }
  DesktopState state;
  state.update_channel = std::move(*channel);
  // Every other key is kept, so a rewrite preserves settings this code does not know about.
  for (const auto& [key, value] : root.items()) {
    if (key != "updateChannel") {
      state.others.emplace(key, value);
    }
  }
  return state;
}

std::string DesktopState::to_pretty_json() const {
  support::json::Value value = support::json::Value::object();
  value["updateChannel"] =
      update_channel ? support::json::Value(*update_channel) : support::json::Value(nullptr);
  for (const auto& [key, member] : others) {
    value[key] = member;
  }
  return support::json::write_pretty(value);
}

UpdateChannel channel_for_running_version(std::string_view running_version) {
  // A running version that is not valid semver, or is a malformed nightly, counts as stable.
  const auto version = support::semver::Version::parse(running_version);
  if (version && parse_nightly_version_info(*version)) {
    return UpdateChannel::Nightly;
  }
  return UpdateChannel::Stable;
}

UpdateChannel resolve_channel(std::string_view running_version,
                              const std::optional<std::filesystem::path>& root) {
  // A missing path, a failed read, a read with no text, a parse failure, or a missing or
  // unrecognised channel all fall through silently to the running build's channel.
  if (const auto path = desktop_state::resolve_desktop_state_path(root)) {
    auto text = desktop_state::read_utf8_file(*path);
    if (text && text->has_value()) {
      auto state = DesktopState::parse(**text);
      if (state && state->update_channel) {
        if (auto stored = parse(*state->update_channel)) {
          return *stored;
        }
      }
    }
  }
  return channel_for_running_version(running_version);
}

namespace {

std::expected<void, std::string> write_channel(UpdateChannel channel,
                                               const std::optional<std::filesystem::path>& root) {
  // A missing path is logged here and returned as an error. A read failure is only returned, and
  // store_channel logs it. An unparsable file is logged and replaced by a state holding just the
  // channel, so its other keys are lost.
  const auto path = desktop_state::resolve_desktop_state_path(root);
  if (!path) {
    const std::string message(UPDATE_CHANNEL_PATH_UNAVAILABLE);
    app_helpers::append_desktop_log(message);
    return std::unexpected(message);
  }
  auto text = desktop_state::read_utf8_file(*path);
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read update channel state {}: {}", path->string(), text.error()));
  }
  DesktopState state;
  if (text->has_value()) {
    auto parsed = DesktopState::parse(**text);
    if (parsed) {
      state = std::move(*parsed);
    } else {
      app_helpers::append_desktop_log(
          fmt::format("failed to parse update channel state {}: {}. resetting state file",
                      path->string(), parsed.error()));
    }
  }
  state.update_channel = std::string(channel_text(channel));

  // The lambda runs inside write_state_file, and state is captured by reference because it
  // outlives that call.
  return desktop_state::write_state_file(*path, "update channel", [&state] { return state.to_pretty_json(); });
}

}  // namespace

DesktopAppUpdateChannelResult store_channel(std::string_view text,
                                            const std::optional<std::filesystem::path>& root) {
  const auto channel = parse(text);
  // Invalid text returns the fixed reason without touching the file and without logging.
  if (!channel) {
    return {false, std::string(INVALID_UPDATE_CHANNEL), std::nullopt};
  }
  if (auto written = write_channel(*channel, root); !written) {
    app_helpers::append_desktop_log(fmt::format("failed to persist update channel: {}", written.error()));
    return {false, std::move(written.error()), std::nullopt};
  }
  app_helpers::append_desktop_log(fmt::format("update channel set to {}", channel_log_name(*channel)));
  return {true, std::nullopt, *channel};
}

}  // namespace update_channel

support::json::Value DesktopAppUpdateChannelResult::to_value() const {
  support::json::Value value = support::json::Value::object();
  value["ok"] = ok;
  // Absent reason or channel becomes JSON null, so all three keys are always present.
  value["reason"] = reason ? support::json::Value(*reason) : support::json::Value(nullptr);
  value["channel"] = channel ? support::json::Value(std::string(update_channel::channel_text(*channel)))
                             : support::json::Value(nullptr);
  return value;
}

std::string DesktopAppUpdateChannelResult::to_json() const {
  return support::json::write_compact(to_value());
}
