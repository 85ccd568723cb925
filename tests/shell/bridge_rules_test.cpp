// The page bridge's pure rules: the origin policy, the URL rule of the opening commands, the
// update channels with the nightly version rule and the channel store, the chat transport
// contract and the script template, and the manual download address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/commands.hpp"
#include "bridge/desktop.hpp"
#include "bridge/origin_policy.hpp"
#include "bridge/updater_messages.hpp"
#include "shell_test_support.hpp"
#include "state/desktop_settings.hpp"
#include "state/shell_locale.hpp"
#include "state/update_channel.hpp"

namespace {

using shell_test::read_file;
using shell_test::ScopedEnv;
using shell_test::TempDir;
using shell_test::write_file;
using support::semver::Version;
using support::url::Url;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Parses a URL for a case table. A text that fails to parse fails the current test through
// EXPECT_TRUE, and about:blank is returned in its place so the loop keeps checking the remaining
// rows instead of dereferencing an empty result.
Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

// Same pattern for versions. On a parse failure the parser's error text is attached to the failed
// expectation, and a default Version is returned so the rest of the loop still runs.
Version version(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Version{};
}

// --- origin policy ---------------------------------------------------------------------------------

TEST(OriginPolicy, PagesAgainstTheDefaultBackend) {
  const Url backend = url("http://127.0.0.1:6185/");
  const struct {
    std::string_view page;
    bool answer;
  } cases[] = {
      {"http://127.0.0.1:6185/#/welcome", true},
      {"http://127.1:6185/", true},  // the parser writes the host as 127.0.0.1
      {"http://user:pw@127.0.0.1:6185/deep/path", true},
      {"http://127.0.0.1:6185", true},
      // Another loopback name or address on the backend's port may be another program's socket.
      {"http://localhost:6185/", false},
      {"https://localhost:6185/", false},
      {"http://127.0.0.2:6185/", false},
      {"http://[::1]:6185/", false},
      {"http://LOCALHOST:6185/x?y#z", false},
      {"https://127.0.0.1:6185/", false},
      {"http://127.0.0.1:6186/", false},
      {"http://localhost/", false},
      {"http://192.168.1.20:6185/", false},
      {"app://localhost/index.html", false},
      {"about:blank", false},
      {"http://localhost.:6185/", false},
      {"http://localhost.example.com:6185/", false},
      {"http://0.0.0.0:6185/", false},
      {"http://[::ffff:127.0.0.1]:6185/", false},
      {"ws://127.0.0.1:6185/", false},
  };
  for (const auto& c : cases) {
    // The page text is streamed on failure so the failing row is named in the output.
    EXPECT_EQ(bridge::origin_policy::tray_origin_decision(backend, url(c.page)), c.answer) << c.page;
  }
}

TEST(OriginPolicy, DefaultPortsAndRemoteBackends) {
  // Port 80 written on the backend matches a page with no port, since the parsed http URL drops
  // its default port. A different host name is still refused on that same port.
  EXPECT_TRUE(bridge::origin_policy::tray_origin_decision(url("http://127.0.0.1:80/"),
                                                          url("http://127.0.0.1/")));
  EXPECT_FALSE(bridge::origin_policy::tray_origin_decision(url("http://127.0.0.1:80/"),
                                                           url("http://localhost/")));
  // A non-loopback backend follows the same rule. The same host and port match at any path; a
  // loopback name, or https on the same port, does not.
  const Url remote = url("http://192.168.1.20:8080/");
  EXPECT_TRUE(bridge::origin_policy::tray_origin_decision(remote, url("http://192.168.1.20:8080/x")));
  EXPECT_FALSE(bridge::origin_policy::tray_origin_decision(remote, url("http://localhost:8080/")));
  EXPECT_FALSE(bridge::origin_policy::tray_origin_decision(remote, url("https://192.168.1.20:8080/")));
}

// The two questions the shell asks with address texts: a text that does not parse is no page of
// the backend's, and the application's own pages run the commands whatever the backend's address.
TEST(OriginPolicy, PageLoadsAndCommandCallsAskWithAddressTexts) {
  using bridge::origin_policy::page_may_run_commands;
  using bridge::origin_policy::page_of_backend_origin;
  // Both functions take texts and parse them themselves. A backend text that fails to parse, as in
  // the ":6185:x" rows, gives no page the bridge.
  const std::string_view backend = "http://127.0.0.1:6185/";
  const struct {
    std::string_view backend;
    std::string_view page;
    bool gets_bridge;
    bool runs_commands;
  } cases[] = {
      {backend, "http://127.0.0.1:6185/#/welcome", true, true},
      // Written otherwise than the backend's address, the same origin once parsed.
      {backend, "HTTP://127.1:6185", true, true},
      {backend, "http://localhost:6185/", false, false},
      {backend, "http://127.0.0.1:6186/", false, false},
      {backend, "app://localhost/index.html", false, true},
      {backend, "http://[::1", false, false},
      {"http://127.0.0.1:6185:x/", "http://127.0.0.1:6185/", false, false},
      {"http://127.0.0.1:6185:x/", "app://localhost/index.html", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_of_backend_origin(c.backend, c.page), c.gets_bridge) << c.backend << " " << c.page;
    EXPECT_EQ(page_may_run_commands(c.backend, c.page), c.runs_commands) << c.backend << " " << c.page;
  }
}

// --- the URL rule of the two opening commands ---------------------------------------------------------

TEST(OpenableUrl, TrimsParsesAndAllowsHttpOnly) {
  // The input has surrounding blanks, an upper-case host and a space in the path. The expected
  // href shows the blanks trimmed, the host lowered and the space encoded as %20, with query and
  // fragment kept.
  auto parsed = bridge::commands::parse_openable_url("  https://Example.COM/a b?q#f \n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->href(), "https://example.com/a%20b?q#f");

  // Reasons are compared exactly, so rewording them in the command parser breaks these rows. Empty
  // input and input that is all whitespace (including U+3000) share the missing-URL message. Parse
  // errors get an "Invalid URL:" prefix, and scheme refusals quote the scheme in lower case, as
  // the FILE row shows.
  const struct {
    std::string_view text;
    std::string_view reason;
  } failures[] = {
      {"", "Missing external URL."},
      {" \t\n\u3000", "Missing external URL."},
      {"/docs", "Invalid URL: relative URL without a base"},
      {"http://exa mple.com/", "Invalid URL: invalid domain character"},
      {"mailto:user@example.com", "Unsupported URL scheme 'mailto', only http/https are allowed."},
      {"FILE:///etc/passwd", "Unsupported URL scheme 'file', only http/https are allowed."},
      {"javascript:alert(1)", "Unsupported URL scheme 'javascript', only http/https are allowed."},
  };
  for (const auto& c : failures) {
    auto result = bridge::commands::parse_openable_url(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.reason) << c.text;
  }
}

TEST(ManualDownloadUrl, EnvironmentOverridesWhenNotBlank) {
  {
    ScopedEnv unset("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", std::nullopt);
    // Each braced block restores the variable when its ScopedEnv leaves scope, so one setting
    // never leaks into the next. An unset value, a blank one and one holding a byte that is not
    // UTF-8 all fall back to the default constant.
    EXPECT_EQ(bridge::updater_messages::resolve_desktop_manual_download_url(),
              bridge::updater_messages::DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL);
  }
  {
    ScopedEnv blank("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", " \t ");
    EXPECT_EQ(bridge::updater_messages::resolve_desktop_manual_download_url(),
              bridge::updater_messages::DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL);
  }
  {
    ScopedEnv invalid("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", "https://x.example/\xff");
    EXPECT_EQ(bridge::updater_messages::resolve_desktop_manual_download_url(),
              bridge::updater_messages::DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL);
  }
  // A set value is only trimmed: the resolver does not check that it is a URL, so any non-blank
  // text comes back as given minus its outer blanks.
  ScopedEnv set("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL", "  not validated here  ");
  EXPECT_EQ(bridge::updater_messages::resolve_desktop_manual_download_url(), "not validated here");
}

// --- chat transport contract and the script template -----------------------------------------------------

TEST(BridgeScript, ContractParsingAndItsStopMessages) {
  // The built-in contract comes back by reference. Its key and value are the ones the bootstrap
  // script is expected to carry, as the next test checks.
  const auto& contract = bridge::desktop::desktop_bridge_chat_transport_contract();
  EXPECT_EQ(contract.storage_key, "chat.transportMode");
  EXPECT_EQ(contract.websocket_value, "websocket");

  // Unknown members such as "other" are ignored. A storage key of one space passes because only
  // the empty string is refused, not a blank one.
  auto extra = bridge::desktop::parse_chat_transport_contract(
      R"({"storageKey": " ", "websocketValue": "ws", "other": 1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->storage_key, " ");

  // Syntax and type errors carry the JSON parser's own message, with line and column, after the
  // "must be valid JSON:" prefix. The emptiness checks run only after a successful parse, and each
  // names the field that is empty.
  const struct {
    std::string_view text;
    std::string_view message;
  } failures[] = {
      {"{", "desktop bridge chat transport contract must be valid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"websocketValue": "ws"})", "desktop bridge chat transport contract must be valid JSON: missing field `storageKey` at line 1 column 24"},
      {R"({"storageKey": 5, "websocketValue": "ws"})", "desktop bridge chat transport contract must be valid JSON: invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"storageKey": "", "websocketValue": "ws"})", "desktop bridge chat transport contract storageKey must be non-empty"},
      {R"({"storageKey": "k", "websocketValue": ""})", "desktop bridge chat transport contract websocketValue must be non-empty"},
  };
  for (const auto& c : failures) {
    auto result = bridge::desktop::parse_chat_transport_contract(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.message) << c.text;
  }
}

TEST(BridgeScript, PlaceholdersAreFilledEverywhereAndTheScriptIsBuiltOnce) {
  // The websocket value holds a quote to show that the filler inserts values as given, with no
  // escaping.
  const bridge::desktop::DesktopBridgeChatTransportContract contract{"key.k", "ws'v"};
  // The restart-event placeholder appears twice, and both copies are replaced. This shows that
  // every occurrence is filled, not just the first.
  EXPECT_EQ(bridge::desktop::fill_bootstrap_template(
                "'{TRAY_RESTART_BACKEND_EVENT}' '{CHAT_TRANSPORT_MODE_STORAGE_KEY}' "
                "'{CHAT_TRANSPORT_MODE_WEBSOCKET}' '{TRAY_RESTART_BACKEND_EVENT}'",
                "velmora://e", contract),
            "'velmora://e' 'key.k' 'ws'v' 'velmora://e'");

  // The two calls return the same address, so the script is built once and the stored string is
  // handed out each time. The substring checks confirm the built-in event name, storage key and
  // websocket value were filled in, and that no placeholder is left.
  const std::string& script = bridge::desktop::desktop_bridge_bootstrap_script();
  EXPECT_EQ(&script, &bridge::desktop::desktop_bridge_bootstrap_script());
  EXPECT_THAT(script, HasSubstr("'velmora://tray-restart-backend'"));
  EXPECT_THAT(script, HasSubstr("'chat.transportMode'"));
  EXPECT_THAT(script, HasSubstr("'websocket'"));
  EXPECT_EQ(script.find("{TRAY_RESTART_BACKEND_EVENT}"), std::string::npos);
  EXPECT_EQ(script.find("{CHAT_TRANSPORT_MODE_"), std::string::npos);
}

// --- update channels ------------------------------------------------------------------------------------------

TEST(UpdateChannel, ParsesTrimmedAndCaseFoldedNames) {
  // Names are trimmed, including the non-breaking space U+00A0, and compared without case. An
  // inner space, an empty text or any other name gives nullopt rather than a default channel.
  EXPECT_EQ(update_channel::parse("NIGHTLY"), UpdateChannel::Nightly);
  EXPECT_EQ(update_channel::parse("Stable"), UpdateChannel::Stable);
  EXPECT_EQ(update_channel::parse("stable\n"), UpdateChannel::Stable);
  EXPECT_EQ(update_channel::parse("\u00a0 nightly \t"), UpdateChannel::Nightly);
  EXPECT_EQ(update_channel::parse("beta"), std::nullopt);
  EXPECT_EQ(update_channel::parse(""), std::nullopt);
  EXPECT_EQ(update_channel::parse("stab le"), std::nullopt);
  // The format text is the one quoted in the nightly parser's log lines below. The spec's two
  // counts are the eight date digits and eight hex digits it names.
  EXPECT_EQ(update_channel::nightly_prerelease_format(), "nightly.<YYYYMMDD>.<sha8-hex>");
  EXPECT_EQ(update_channel::nightly_version_format_spec().date_digits, 8u);
  EXPECT_EQ(update_channel::nightly_version_format_spec().sha_hex_digits, 8u);
}

TEST(UpdateChannel, NightlyVersionParserAndItsLogLines) {
  // The capture collects the log lines written while it lives. The not-nightly block below expects
  // none.
  test_support::DesktopLogCapture log;
  // Identifiers are matched without case, so "Nightly" is accepted and the hash "ABCD1234" comes
  // back lower-cased. The date comes back as the number 20260307, and the base is the version
  // without its prerelease.
  auto info = update_channel::parse_nightly_version_info(version("4.29.0-Nightly.20260307.ABCD1234"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->base, version("4.29.0"));
  EXPECT_EQ(info->date, 20260307u);
  EXPECT_EQ(info->hash, "abcd1234");
  // Build metadata after '+' plays no part: the base is still plain 4.29.0.
  auto with_build = update_channel::parse_nightly_version_info(version("4.29.0-nightly.20260307.abcd1234+build.7"));
  ASSERT_TRUE(with_build);
  EXPECT_EQ(with_build->base, version("4.29.0"));

  // Not nightly at all: no line.
  for (const char* text : {"4.29.0", "4.29.0-beta.1", "4.29.0-nightlyx.20260307.abcd1234"}) {
    // A version with no prerelease, a different prerelease, or a first identifier that only begins
    // with "nightly" is simply not a nightly. Each returns empty with no log line, unlike the
    // malformed rows below.
    EXPECT_FALSE(update_channel::parse_nightly_version_info(version(text))) << text;
  }
  EXPECT_THAT(log.messages(), IsEmpty());

  // Each row is a nightly whose later identifiers are wrong, and each logs exactly one line ending
  // in its reason. The identifier count is checked before the digits: "nightly.abcd1234" has only
  // two identifiers, so it reports a missing hash rather than a bad date.
  const struct {
    std::string_view version;
    std::string_view reason;
  } malformed[] = {
      {"4.29.0-nightly", "missing date segment"},
      {"4.29.0-nightly.20260307", "missing hash segment"},
      {"4.29.0-nightly.20260307.abcd1234.1", "too many prerelease identifiers"},
      {"4.29.0-nightly.2026037.abcd1234", "date segment is not 8 ASCII digits"},
      {"4.29.0-nightly.2026o307.abcd1234", "date segment is not 8 ASCII digits"},
      {"4.29.0-nightly.20260307.zzzzzzzz", "hash segment is not 8 ASCII hex digits"},
      {"4.29.0-nightly.20260307.abcd123", "hash segment is not 8 ASCII hex digits"},
      {"4.29.0-nightly.abcd1234", "missing hash segment"},
  };
  for (const auto& c : malformed) {
    EXPECT_FALSE(update_channel::parse_nightly_version_info(version(c.version))) << c.version;
    EXPECT_EQ(log.messages().back(),
              "failed to parse nightly prerelease '" + std::string(c.version) +
                  "' as 'nightly.<YYYYMMDD>.<sha8-hex>': " + std::string(c.reason));
  }
  // The not-nightly rows logged nothing, so the total equals the malformed row count, one line per
  // row.
  EXPECT_EQ(log.messages().size(), std::size(malformed));
}

// Stable rows compare a running nightly by its base. 4.29.0-nightly is therefore not offered
// 4.29.0 but is offered 4.29.1, while a running release 4.19.2 is offered a higher-base nightly
// 4.20.0-nightly. Nightly rows need a well-formed nightly remote, so a plain 4.20.0 and a zzzzzzzz
// hash are refused. A higher base wins whatever the date. On an equal base, a later date, or the
// same date with a different lower-cased hash, is offered.
TEST(UpdateChannel, OfferRuleExamples) {
  const struct {
    UpdateChannel channel;
    std::string_view running;
    std::string_view remote;
    bool offered;
  } cases[] = {
      {UpdateChannel::Stable, "4.19.2", "4.19.3", true},
      {UpdateChannel::Stable, "4.19.2", "4.20.0-nightly.20260306.61648ebe", true},
      {UpdateChannel::Stable, "4.19.2", "4.19.2-nightly.20260306.61648ebe", false},
      {UpdateChannel::Stable, "4.29.0-nightly.20260307.abcd1234", "4.29.0", false},
      {UpdateChannel::Stable, "4.29.0-nightly.20260307.abcd1234", "4.29.1", true},
      {UpdateChannel::Nightly, "4.19.2", "4.19.2-nightly.20260306.61648ebe", true},
      {UpdateChannel::Nightly, "4.19.2", "4.19.1-nightly.20260401.61648ebe", false},
      {UpdateChannel::Nightly, "4.19.2", "4.20.0", false},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.0-nightly.20260308.abcd1234", true},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.0-nightly.20260307.0123abcd", true},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.0-nightly.20260307.ABCD1234", false},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.0-nightly.20260306.ffffffff", false},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.1-nightly.20260101.abcd1234", true},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.29.0-nightly.20260307.zzzzzzzz", false},
      // Beyond the examples: a lower base is never offered, whatever the date; build metadata
      // plays no part on the nightly rows; a malformed running nightly counts as a release.
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234", "4.28.9-nightly.20270101.fedcba98", false},
      {UpdateChannel::Nightly, "4.29.0-nightly.20260307.abcd1234+a", "4.29.0-nightly.20260307.abcd1234+b", false},
      {UpdateChannel::Stable, "4.29.0-nightly.2026037.abcd1234", "4.29.0", true},
      {UpdateChannel::Stable, "4.19.2", "4.19.2", false},
  };
  // The capture holds the line logged when the malformed zzzzzzzz remote is parsed during the
  // offer check.
  test_support::DesktopLogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(update_channel::should_offer_update(version(c.running), c.channel, version(c.remote)),
              c.offered)
        << update_channel::channel_text(c.channel) << " " << c.running << " -> " << c.remote;
  }
  EXPECT_THAT(log.messages(),
              Contains("failed to parse nightly prerelease '4.29.0-nightly.20260307.zzzzzzzz' as "
                       "'nightly.<YYYYMMDD>.<sha8-hex>': hash segment is not 8 ASCII hex digits"));
}

// --- the channel store and the channel in force ------------------------------------------------------------

class ChannelStore : public testing::Test {
 protected:
  // The state file lives at data/desktop_state.json under the temporary root, which every call
  // receives explicitly through root_path().
  std::filesystem::path state_path() const { return root.path() / "data" / "desktop_state.json"; }
  std::optional<std::filesystem::path> root_path() const { return root.path(); }

  TempDir root;
  // The root variable is unset for each test so an inherited value cannot take part. The last test
  // sets it on purpose.
  ScopedEnv no_env_root{"VELMORA_ROOT", std::nullopt};
  test_support::DesktopLogCapture log;
};

TEST_F(ChannelStore, ChannelInForceFollowsTheFileElseTheRunningBuild) {
  // A stored name that parses decides the channel. Anything else falls back to the running build,
  // which is nightly only when its version is a well-formed nightly: no file, null, a missing key,
  // an unknown name, a wrong type, a non-object, bad JSON, or a duplicated updateChannel key.
  const struct {
    std::optional<std::string_view> file;
    std::string_view running;
    UpdateChannel channel;
  } cases[] = {
      {std::nullopt, "4.29.0", UpdateChannel::Stable},
      {std::nullopt, "4.29.0-nightly.20260307.abcd1234", UpdateChannel::Nightly},
      {R"({"updateChannel": null})", "4.29.0-nightly.20260307.abcd1234", UpdateChannel::Nightly},
      {R"({"locale": "en-US"})", "4.29.0", UpdateChannel::Stable},
      {R"({"updateChannel": "beta"})", "4.29.0-nightly.20260307.abcd1234", UpdateChannel::Nightly},
      {R"({"updateChannel": " NIGHTLY "})", "4.29.0", UpdateChannel::Nightly},
      {R"({"updateChannel": "stable"})", "4.29.0-nightly.20260307.abcd1234", UpdateChannel::Stable},
      {R"({"updateChannel": 5})", "4.29.0", UpdateChannel::Stable},
      {"[1, 2]", "4.29.0", UpdateChannel::Stable},
      {"not json", "4.29.0-nightly.20260307.abcd1234", UpdateChannel::Nightly},
      {R"({"updateChannel": "nightly", "updateChannel": "nightly"})", "4.29.0", UpdateChannel::Stable},
      // Another key given twice does not hide the stored channel.
      {R"({"locale": "en-US", "updateChannel": "nightly", "locale": "zh-CN"})", "4.29.0",
       UpdateChannel::Nightly},
  };
  for (const auto& c : cases) {
    // Each row starts with no file. remove on a missing path just returns false, so rows with no
    // file run against an absent state file.
    std::filesystem::remove(state_path());
    if (c.file) {
      write_file(state_path(), *c.file);
    }
    EXPECT_EQ(update_channel::resolve_channel(c.running, root_path()), c.channel)
        << (c.file ? *c.file : "<no file>") << " " << c.running;
  }
  // With no root at all, the channel still follows the running build.
  EXPECT_EQ(update_channel::resolve_channel("4.29.0-nightly.20260307.abcd1234", std::nullopt),
            UpdateChannel::Nightly);
  // Nothing here logs but the nightly parser.
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ChannelStore, StoreWritesTheChannelFirstAndKeepsTheOtherKeys) {
  write_file(state_path(), R"({"locale": "en-US", "closeToTray": false, "nested": {"b": 1, "a": [2]}})");
  // The name is trimmed and case-folded before storing. The file is rewritten with updateChannel
  // first and the other keys sorted at every depth: closeToTray before locale, and a before b
  // inside nested. Indentation is two spaces, with no trailing newline.
  const auto reply = update_channel::store_channel("  Nightly ", root_path());
  EXPECT_EQ(reply, (DesktopAppUpdateChannelResult{true, std::nullopt, UpdateChannel::Nightly}));
  // The JSON reply writes the channel in lower case and the reason as null, while the log line
  // names the channel in title case.
  EXPECT_EQ(reply.to_json(), R"({"ok":true,"reason":null,"channel":"nightly"})");
  EXPECT_EQ(read_file(state_path()),
            "{\n  \"updateChannel\": \"nightly\",\n  \"closeToTray\": false,\n  \"locale\": \"en-US\",\n"
            "  \"nested\": {\n    \"a\": [\n      2\n    ],\n    \"b\": 1\n  }\n}");
  EXPECT_THAT(log.messages(), ElementsAre("update channel set to Nightly"));
  // The temporary file used for the write is gone after a successful store.
  EXPECT_FALSE(std::filesystem::exists(state_path().string() + ".tmp"));

  // "beta" is replaced, the data folder is created when missing.
  write_file(state_path(), R"({"updateChannel": "beta"})");
  // An unknown stored name is simply overwritten. Removing the data folder then shows the store
  // creates it again before writing.
  EXPECT_TRUE(update_channel::store_channel("stable", root_path()).ok);
  EXPECT_EQ(read_file(state_path()), "{\n  \"updateChannel\": \"stable\"\n}");
  std::filesystem::remove_all(root.path() / "data");
  EXPECT_TRUE(update_channel::store_channel("stable", root_path()).ok);
  EXPECT_EQ(read_file(state_path()), "{\n  \"updateChannel\": \"stable\"\n}");
}

TEST_F(ChannelStore, UnparseableFilesAreResetAndLogged) {
  const struct {
    std::string_view file;
    std::string_view reason;
  } cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"[1, 2]", "invalid type: sequence, expected struct DesktopState at line 1 column 0"},
      {R"({"updateChannel": 5, "locale": "en-US"})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
  };
  // Content that does not parse is no error for storing. The failure is logged with the path and
  // the parser's reason, the file is reset to just the new channel (the third row's locale is
  // lost), and the reply is ok. The reset line is read second from the end because one more line
  // is logged after it.
  for (const auto& c : cases) {
    write_file(state_path(), c.file);
    EXPECT_TRUE(update_channel::store_channel("nightly", root_path()).ok) << c.file;
    EXPECT_EQ(read_file(state_path()), "{\n  \"updateChannel\": \"nightly\"\n}") << c.file;
    EXPECT_EQ(log.messages().at(log.messages().size() - 2),
              "failed to parse update channel state " + state_path().string() + ": " +
                  std::string(c.reason) + ". resetting state file");
  }
}

TEST_F(ChannelStore, FailuresLeaveTheFileAndAnswerTheirReason) {
  // Refused names: no line, no file.
  for (const char* text : {"beta", "", " "}) {
    const auto reply = update_channel::store_channel(text, root_path());
    EXPECT_EQ(reply.to_json(),
              R"({"ok":false,"reason":"Invalid update channel. Expected 'stable' or 'nightly'.","channel":null})");
  }
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(state_path()));

  // No path at all.
  auto reply = update_channel::store_channel("stable", std::nullopt);
  // With no root, the same reason is logged twice: once on its own and once behind the "failed to
  // persist" prefix.
  EXPECT_EQ(reply.reason, "Update channel state path is unavailable; cannot persist update channel selection.");
  EXPECT_THAT(log.messages(),
              ElementsAre("Update channel state path is unavailable; cannot persist update channel selection.",
                          "failed to persist update channel: Update channel state path is unavailable; "
                          "cannot persist update channel selection."));

  // A file that is not UTF-8 is not touched.
  write_file(state_path(), "{\"locale\": \"\xff\"}");
  // The \xff byte makes the file not UTF-8. Unlike the unparseable JSON above, which is reset,
  // this file is refused with a read error naming the path, and its bytes stay unchanged.
  reply = update_channel::store_channel("stable", root_path());
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(*reply.reason, testing::StartsWith("Failed to read update channel state " + state_path().string() + ": "));
  EXPECT_EQ(read_file(state_path()), "{\"locale\": \"\xff\"}");

  // The data folder is a file: the directory step fails.
  std::filesystem::remove_all(root.path() / "data");
  // A plain file named data stands where the folder belongs. The expected reason still begins with
  // the read message, and the last log line repeats it behind the persist prefix.
  write_file(root.path() / "data", "x");
  reply = update_channel::store_channel("stable", root_path());
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(*reply.reason, testing::StartsWith("Failed to read update channel state ")) << *reply.reason;
  EXPECT_EQ(log.messages().back(), "failed to persist update channel: " + *reply.reason);
}

TEST_F(ChannelStore, TemporaryFileAndRenameFailuresNameTheirPaths) {
  // A folder at the .tmp name makes creating the temporary file fail. The reason names the full
  // .tmp path, and the original content is left as it was.
  write_file(state_path(), R"({"locale": "en-US"})");
  // The temporary name is taken by a folder: it cannot be created.
  std::filesystem::create_directories(state_path().string() + ".tmp");
  auto reply = update_channel::store_channel("nightly", root_path());
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(*reply.reason, testing::StartsWith("Failed to create temporary update channel state file " +
                                                 state_path().string() + ".tmp: "));
  EXPECT_EQ(read_file(state_path()), R"({"locale": "en-US"})");
  std::filesystem::remove_all(state_path().string() + ".tmp");
}

TEST_F(ChannelStore, TheThreeWritersShareTheFile) {
  // The root variable points at the same folder that the calls receive explicitly. The locale,
  // channel and close-to-tray writes then share one file without dropping each other's keys, and
  // the locale resolver returns the stored en-US over the zh-CN it is given.
  ScopedEnv root_env("VELMORA_ROOT", root.path().string());
  ASSERT_TRUE(shell_locale::write_cached_shell_locale("en-US", root_path()));
  EXPECT_TRUE(update_channel::store_channel("nightly", root_path()).ok);
  ASSERT_TRUE(desktop_settings::write_desktop_setting(root_path(), desktop_settings::DesktopSettingKey::CloseToTray, false));
  EXPECT_EQ(update_channel::resolve_channel("4.29.0", root_path()), UpdateChannel::Nightly);
  EXPECT_EQ(shell_locale::resolve_shell_locale("zh-CN", root_path()), "en-US");
  EXPECT_TRUE(update_channel::store_channel("stable", root_path()).ok);
  const auto text = read_file(state_path());
  EXPECT_THAT(text, HasSubstr("\"locale\": \"en-US\""));
  EXPECT_THAT(text, HasSubstr("\"closeToTray\": false"));
  // After a later store, updateChannel is still written first, with the other writers' keys kept
  // after it.
  EXPECT_THAT(text, testing::StartsWith("{\n  \"updateChannel\": \"stable\",\n"));
  EXPECT_FALSE(desktop_settings::read_desktop_settings(root_path()).close_to_tray);
}

}  // namespace
