#pragma once
// Release channels (stable, nightly), the nightly version form
// "<base>-nightly.<YYYYMMDD>.<sha8-hex>", the rule that decides whether a release on the update
// server is offered to the running build on the channel in force, and the channel kept in the
// state file ("updateChannel"): its resolution and its store. Each channel's release manifest
// endpoint is the updater's (bridge/updater_commands.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/semver.hpp"

enum class UpdateChannel : std::uint8_t { Stable, Nightly };

// Reply {"ok","reason","channel"} of the two channel commands.
struct DesktopAppUpdateChannelResult {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<UpdateChannel> channel;

  // Compact JSON with the keys in declared order.
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] support::json::Value to_value() const;
  friend bool operator==(const DesktopAppUpdateChannelResult&,
                         const DesktopAppUpdateChannelResult&) = default;
};

namespace update_channel {

inline constexpr std::string_view INVALID_UPDATE_CHANNEL =
    "Invalid update channel. Expected 'stable' or 'nightly'.";
inline constexpr std::string_view UPDATE_CHANNEL_PATH_UNAVAILABLE =
    "Update channel state path is unavailable; cannot persist update channel selection.";

// Trims Unicode white space and lower-cases ASCII letters: "stable" or "nightly", else none.
[[nodiscard]] std::optional<UpdateChannel> parse(std::string_view text);
// "stable" or "nightly": the text of the state file and of the replies.
[[nodiscard]] std::string_view channel_text(UpdateChannel channel);
// "Stable" or "Nightly": the name in the line "update channel set to {}".
[[nodiscard]] std::string_view channel_log_name(UpdateChannel channel);

// The compiled-in description of the nightly version form.
struct NightlyVersionFormatSpec {
  std::string canonical_format;
  std::size_t date_digits = 0;
  std::size_t sha_hex_digits = 0;
};
// Parsed once on first use; a compiled-in text that does not parse stops the process with
// "nightly version format spec should parse".
[[nodiscard]] const NightlyVersionFormatSpec& nightly_version_format_spec();
// The canonical format without its leading "<base>-": "nightly.<YYYYMMDD>.<sha8-hex>".
[[nodiscard]] const std::string& nightly_prerelease_format();

struct NightlyVersionInfo {
  support::semver::Version base;  // major.minor.patch, no pre-release, no build metadata
  std::uint32_t date = 0;
  std::string hash;  // ASCII lower case
};

// None for a version that is not a nightly one (no log line) and for a malformed nightly one
// (one runtime log line "failed to parse nightly prerelease '{}' as '{}': {}").
[[nodiscard]] std::optional<NightlyVersionInfo> parse_nightly_version_info(
    const support::semver::Version& version);

// True when the release at `remote` is an update for the build at `running` on `channel`.
[[nodiscard]] bool should_offer_update(const support::semver::Version& running, UpdateChannel channel,
                                       const support::semver::Version& remote);

// The channel's view of the state file: "updateChannel" and every other key, kept as they are.
struct DesktopState {
  std::optional<std::string> update_channel;
  std::map<std::string, support::json::Value> others;  // ascending key bytes

  // Fails with the parser's message (a root that is not an object names "struct DesktopState").
  [[nodiscard]] static std::expected<DesktopState, std::string> parse(std::string_view text);
  // The state file's written form: "updateChannel" first, then the other keys in ascending order.
  [[nodiscard]] std::string to_pretty_json() const;
};

// The channel of the running build when none is stored: nightly for a nightly version, else stable.
[[nodiscard]] UpdateChannel channel_for_running_version(std::string_view running_version);

// The channel in force: the state file's "updateChannel" (state file of `root`) when it is a
// recognised channel, else the running build's channel. Reads the file afresh; never fails and
// logs nothing of its own.
[[nodiscard]] UpdateChannel resolve_channel(std::string_view running_version,
                                            const std::optional<std::filesystem::path>& root);

// Stores the channel named by `text` under "updateChannel" of the state file of `root`, keeping
// every other key while the file parses, through a temporary file, a flush and a rename. Logs
// "update channel set to {}" or "failed to persist update channel: {}".
[[nodiscard]] DesktopAppUpdateChannelResult store_channel(
    std::string_view text, const std::optional<std::filesystem::path>& root);

}  // namespace update_channel
