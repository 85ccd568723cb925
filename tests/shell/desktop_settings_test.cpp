/*
 * Exercises the desktop state file that two views share. The settings reader and writer keep three
 * boolean keys first and any other keys after them. The shell locale reader and writer keep every
 * key in ascending order. Each test builds a fresh ShellEnvironment, seeds the state file or its
 * temporary sibling, calls the public functions, then checks the returned value, the file's exact
 * bytes, the log lines and what is left on disk. Writes go to the temporary path and are then
 * renamed into place, so several tests plant folders, links or FIFOs there to drive each failure
 * branch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell_test_support.hpp"
#include "state/desktop_settings.hpp"
#include "state/desktop_state.hpp"
#include "state/shell_locale.hpp"
#include "support/fd.hpp"

namespace {

using desktop_settings::DesktopSettingKey;
using desktop_settings::DesktopSettings;
using shell_test::read_file;
using shell_test::ScopedEnv;
using shell_test::ShellEnvironment;
using shell_test::write_file;
using testing::HasSubstr;
using testing::StartsWith;

// The failure message of a result, or "" for a success.
template <typename Result>
std::string error_text(const Result& result) {
  // A result that converts to true is a success; error() is read only on a failure, which keeps
  // the access valid for std::expected-like results.
  return result ? std::string() : result.error();
}

// The exact text the settings writer gives for DesktopSettings{}: two-space indent, the three keys
// in this fixed order, no trailing newline. Reset and locale tests compare against it.
constexpr std::string_view DEFAULTS_TEXT =
    "{\n  \"launchAtLogin\": false,\n  \"silentLaunch\": false,\n  \"closeToTray\": true\n}";

TEST(DesktopStatePath, Rules) {
  ShellEnvironment env;
  const auto& dir = env.dir();
  {
    // VELMORA_ROOT overrides the root passed in and is trimmed first. With the leading space and
    // trailing newline stripped, the path is <dir>/elsewhere/data/desktop_state.json even when no
    // root is given.
    ScopedEnv root("VELMORA_ROOT", std::string(" ") + (dir / "elsewhere").string() + "\n");
    EXPECT_EQ(desktop_state::resolve_desktop_state_path(env.root()),
              dir / "elsewhere" / "data" / "desktop_state.json");
    EXPECT_EQ(desktop_state::resolve_desktop_state_path(std::nullopt),
              dir / "elsewhere" / "data" / "desktop_state.json");
  }
  {
    // A value of only whitespace counts as unset: the given root is used, and with no root there
    // is no path at all.
    ScopedEnv root("VELMORA_ROOT", "  ");
    EXPECT_EQ(desktop_state::resolve_desktop_state_path(env.root()), env.state_path());
    EXPECT_EQ(desktop_state::resolve_desktop_state_path(std::nullopt), std::nullopt);
  }
}

// Reading never creates the file: an absent file yields the defaults with nothing written and
// nothing logged.
TEST(DesktopSettings, MissingFileGivesDefaultsAndWritesNothing) {
  ShellEnvironment env;
  EXPECT_EQ(desktop_settings::read_desktop_settings(env.root()), DesktopSettings{});
  EXPECT_FALSE(std::filesystem::exists(env.state_path()));
  EXPECT_TRUE(env.log().empty());
}

// The first write starts from the defaults with only the toggled key changed. The temporary file
// must be gone afterwards, since the rename consumes it.
TEST(DesktopSettings, FirstToggleCreatesTheFileWithTheThreeKeys) {
  ShellEnvironment env;
  auto written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::CloseToTray,
                                                         false);
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->close_to_tray);
  EXPECT_EQ(read_file(env.state_path()),
            "{\n  \"launchAtLogin\": false,\n  \"silentLaunch\": false,\n  \"closeToTray\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(desktop_state::temporary_path_for(env.state_path())));
}

// Keys the settings view does not own are kept in extra, four here. They are written after the
// three own keys, sorted ascending at every depth: alpha, locale, updateChannel, zeta, and inside
// zeta's object a before b. Arrays keep their element order, and 2.5 is written back as given.
TEST(DesktopSettings, WriteKeepsOtherWritersKeysAfterItsOwn) {
  ShellEnvironment env;
  write_file(env.state_path(),
             R"({"updateChannel": "nightly", "locale": "en-US",
                 "zeta": [1, 2.5, {"b": null, "a": "x"}], "alpha": {"y": 1, "x": true}})");
  EXPECT_EQ(desktop_settings::read_desktop_settings(env.root()).extra.size(), 4u);
  auto written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::SilentLaunch,
                                                         true);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(env.state_path()),
            "{\n"
            "  \"launchAtLogin\": false,\n"
            "  \"silentLaunch\": true,\n"
            "  \"closeToTray\": true,\n"
            "  \"alpha\": {\n    \"x\": true,\n    \"y\": 1\n  },\n"
            "  \"locale\": \"en-US\",\n"
            "  \"updateChannel\": \"nightly\",\n"
            "  \"zeta\": [\n    1,\n    2.5,\n    {\n      \"a\": \"x\",\n      \"b\": null\n    }\n  ]\n"
            "}");
}

TEST(DesktopSettings, UnparseableFileIsResetToTheDefaultsAndLogged) {
  // Each case is text the settings view rejects: a wrong type or null for an own key, a repeated
  // own key, empty text, text after the object, or a top-level array. In every case the reader
  // returns the defaults and rewrites the file to exactly DEFAULTS_TEXT, dropping extra keys such
  // as locale. It logs one line carrying the path and the parse message.
  const std::string cases[] = {
      R"({"closeToTray": "no", "locale": "en-US"})",
      R"({"closeToTray": 0})",
      R"({"closeToTray": null, "updateChannel": "nightly"})",
      R"({"silentLaunch": true, "silentLaunch": false})",
      "",
      R"({"launchAtLogin": true} trailing)",
      R"([true])",
  };
  for (const auto& text : cases) {
    // A fresh environment per case keeps files and log lines from leaking into the next case.
    ShellEnvironment env;
    write_file(env.state_path(), text);
    EXPECT_EQ(desktop_settings::read_desktop_settings(env.root()), DesktopSettings{}) << text;
    EXPECT_EQ(read_file(env.state_path()), DEFAULTS_TEXT) << text;
    const auto log = env.log();
    ASSERT_EQ(log.size(), 1u) << text;
    EXPECT_THAT(log[0], StartsWith("runtime|failed to parse desktop settings state " +
                                   env.state_path().string() + ": "));
    EXPECT_THAT(log[0], testing::EndsWith(". resetting state file"));
  }
}

TEST(DesktopSettings, ParseMessageNamesTheOffendingValue) {
  ShellEnvironment env;
  write_file(env.state_path(), "{\"closeToTray\": \"no\"}");
  (void)desktop_settings::read_desktop_settings(env.root());
  // The parse message quotes the offending value and names the type that was expected.
  EXPECT_THAT(env.log().at(0), HasSubstr("invalid type: string \"no\", expected a boolean"));
}

TEST(DesktopSettings, ToggleAfterResetWritesTheToggledValue) {
  ShellEnvironment env;
  // The non-boolean closeToTray makes the writer's read reset the file first. The write then
  // starts from the defaults, so locale is gone from both the result's extra and the file.
  write_file(env.state_path(), R"({"closeToTray": 3, "locale": "en-US"})");
  auto written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::CloseToTray,
                                                         false);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->extra.empty());
  EXPECT_EQ(read_file(env.state_path()),
            "{\n  \"launchAtLogin\": false,\n  \"silentLaunch\": false,\n  \"closeToTray\": false\n}");
}

TEST(DesktopSettings, NoStatePathFailsTheWriteWithItsMessage) {
  ShellEnvironment env;
  // HOME is cleared as well, so no state path can be found. The writer fails and returns the
  // message, and the log holds the same text after the runtime| prefix. The reader still yields
  // the defaults.
  ScopedEnv home("HOME", std::nullopt);
  auto written =
      desktop_settings::write_desktop_setting(std::nullopt, DesktopSettingKey::SilentLaunch, true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Desktop settings state path is unavailable; cannot persist setting.");
  EXPECT_EQ(env.log(), std::vector<std::string>{
                           "runtime|Desktop settings state path is unavailable; cannot persist "
                           "setting."});
  EXPECT_EQ(desktop_settings::read_desktop_settings(std::nullopt), DesktopSettings{});
}

TEST(DesktopSettings, UnreadableFileIsLoggedAndLeftAlone) {
  ShellEnvironment env;
  // The byte in the value makes the file fail the UTF-8 check. That is a read failure, not a parse
  // failure, so the reader logs and returns the defaults but does not reset. The writer refuses to
  // write, and the bytes on disk stay as they were.
  write_file(env.state_path(), "{\"silentLaunch\": true, \"x\": \"\xff\"}");
  EXPECT_EQ(desktop_settings::read_desktop_settings(env.root()), DesktopSettings{});
  EXPECT_EQ(env.log(), std::vector<std::string>{"runtime|Failed to read desktop settings state " +
                                                env.state_path().string() +
                                                ": stream did not contain valid UTF-8"});
  auto written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::SilentLaunch,
                                                         false);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), StartsWith("Failed to read desktop settings state "));
  EXPECT_EQ(read_file(env.state_path()), "{\"silentLaunch\": true, \"x\": \"\xff\"}");
}

TEST(DesktopSettings, FailedRenameLeavesTheTemporaryFileAndTheOldState) {
  ShellEnvironment env;
  // A non-empty folder in the state file's place cannot be replaced by a rename.
  write_file(env.state_path() / "occupied", "x");
  DesktopSettings settings;
  settings.launch_at_login = true;
  // save_state writes the temporary file and then renames it. With the rename blocked, the error
  // names the state path, and the new content is left in the temporary file.
  auto saved = desktop_settings::save_state(env.state_path(), settings);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Failed to atomically replace desktop settings state file " +
                                        env.state_path().string() + ": "));
  EXPECT_THAT(read_file(desktop_state::temporary_path_for(env.state_path())),
              HasSubstr("\"launchAtLogin\": true"));
}

TEST(DesktopSettings, UncreatableFolderIsReported) {
  ShellEnvironment env;
  // A plain file at data blocks creating the folder, so the error names the folder rather than the
  // state file.
  write_file(env.root() / "data", "a file where the folder belongs");
  auto saved = desktop_settings::save_state(env.state_path(), DesktopSettings{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Failed to create desktop settings directory " +
                                        (env.root() / "data").string() + ": "));
}

TEST(DesktopSettings, UncreatableTemporaryFileIsReported) {
  ShellEnvironment env;
  const auto temporary = desktop_state::temporary_path_for(env.state_path());
  // A folder at the temporary name makes opening it fail with the system's Is a directory text. No
  // state file is made.
  std::filesystem::create_directories(temporary);
  auto saved = desktop_settings::save_state(env.state_path(), DesktopSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to create temporary desktop settings state file " +
                               temporary.string() + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(env.state_path()));
}

TEST(DesktopSettings, FailedResetIsLoggedAndStillGivesTheDefaults) {
  ShellEnvironment env;
  write_file(env.state_path(), R"({"closeToTray": 0})");
  const auto temporary = desktop_state::temporary_path_for(env.state_path());
  // A reset goes through the same save, so the blocked temporary name makes it fail too. The
  // reader logs the parse failure, then the save error wrapped with the state path. It still
  // returns the defaults, and the original file is untouched.
  std::filesystem::create_directories(temporary);
  EXPECT_EQ(desktop_settings::read_desktop_settings(env.root()), DesktopSettings{});
  const auto log = env.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], StartsWith("runtime|failed to parse desktop settings state "));
  EXPECT_EQ(log[1], "runtime|failed to persist reset desktop settings state " +
                        env.state_path().string() +
                        ": Failed to create temporary desktop settings state file " +
                        temporary.string() + ": Is a directory");
  EXPECT_EQ(read_file(env.state_path()), R"({"closeToTray": 0})");
}

TEST(DesktopStateFile, WritersReplaceALinkNeverWritingThroughIt) {
  // A link at the temporary name, or at the state file itself, that points at another file: both
  // writers that replace the file leave that file as it was and put a regular file in place.
  const auto toggle = [](const ShellEnvironment& env) {
    // Both writers are reduced to their failure text, so they can share one case table.
    return error_text(
        desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::SilentLaunch, true));
  };
  // The locale writer normalises en to en-US. With no prior file, the result holds only the locale
  // key.
  const auto set_locale = [](const ShellEnvironment& env) {
    return error_text(shell_locale::write_cached_shell_locale("en", env.root()));
  };
  const struct {
    std::string_view writer;
    std::function<std::string(const ShellEnvironment&)> write;  // the failure, or ""
    bool link_is_the_temporary_file;
    std::string_view expected;
  } cases[] = {
      {"settings", toggle, true,
       "{\n  \"launchAtLogin\": false,\n  \"silentLaunch\": true,\n  \"closeToTray\": true\n}"},
      {"settings", toggle, false,
       "{\n  \"launchAtLogin\": false,\n  \"silentLaunch\": true,\n  \"closeToTray\": true\n}"},
      {"locale", set_locale, true, "{\n  \"locale\": \"en-US\"\n}"},
  };
  for (const auto& c : cases) {
    ShellEnvironment env;
    const auto target = env.dir() / "precious";
    write_file(target, "keep me");
    std::filesystem::create_directories(env.state_path().parent_path());
    // The link sits either at the temporary name or at the state file itself. The locale writer is
    // run only with the temporary-name case.
    const auto link = c.link_is_the_temporary_file
                          ? desktop_state::temporary_path_for(env.state_path())
                          : env.state_path();
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(c.write(env), "") << c.writer;
    EXPECT_EQ(read_file(target), "keep me") << c.writer;
    // symlink_status does not follow links, so this proves the state path is now a regular file
    // and no longer a link.
    EXPECT_EQ(std::filesystem::symlink_status(env.state_path()).type(),
              std::filesystem::file_type::regular)
        << c.writer;
    EXPECT_EQ(read_file(env.state_path()), c.expected) << c.writer;
    // Nothing may remain at the temporary name, not even a dangling link, which exists() through
    // symlink_status still detects.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(desktop_state::temporary_path_for(env.state_path()))));
  }
}

TEST(DesktopStateFile, AFifoAtTheTemporaryNameIsReplacedWithoutBlocking) {
  ShellEnvironment env;
  const auto temporary = desktop_state::temporary_path_for(env.state_path());
  // Opening a FIFO for writing waits for a reader. returns_despite_fifo checks that the write
  // returns anyway, and the asserts below check that it succeeded.
  shell_test::make_fifo(temporary);
  std::expected<DesktopSettings, std::string> written;
  EXPECT_TRUE(shell_test::returns_despite_fifo(temporary, [&] {
    written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::CloseToTray,
                                                      false);
  }));
  ASSERT_TRUE(written) << written.error();
  EXPECT_THAT(read_file(env.state_path()), HasSubstr("\"closeToTray\": false"));
}

TEST(DesktopStateFile, StateFilesThatAreNotSmallRegularFilesAreRefusedWithoutBlocking) {
  // Each case puts something at the state path that must be refused without being read through: a
  // FIFO, a link to /dev/zero, which never ends, and a regular file larger than SMALL_FILE_LIMIT.
  // The padded JSON is the limit plus 11 bytes: 9 for the opening text and 2 for the closing quote
  // and brace.
  const std::string too_large =
      "file is larger than " + std::to_string(support::fd::SMALL_FILE_LIMIT) + " bytes";
  const struct {
    std::string_view kind;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  } cases[] = {
      {"fifo", [](const auto& path) { shell_test::make_fifo(path); }, "not a regular file"},
      {"link to /dev/zero",
       [](const auto& path) {
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink("/dev/zero", path);
       },
       "not a regular file"},
      {"huge file",
       [](const auto& path) {
         // Valid JSON all the way, so only its size can refuse it.
         write_file(path, "{\"pad\": \"" + std::string(support::fd::SMALL_FILE_LIMIT, 'x') + "\"}");
       },
       too_large},
  };
  for (const auto& c : cases) {
    ShellEnvironment env;
    // LANG is fixed so that the locale fallback is known: en_US.UTF-8 resolves to en-US.
    ScopedEnv lang("LANG", "en_US.UTF-8");
    const auto path = env.state_path();
    c.make(path);
    const auto kind_before = std::filesystem::symlink_status(path).type();
    DesktopSettings settings;
    std::string toggle_error;
    std::string_view locale;
    std::string locale_error;
    // For the FIFO, every reader must return; elsewhere the FIFO is only an unused bystander.
    const auto fifo = c.kind == "fifo" ? path : env.dir() / "unused-fifo";
    if (c.kind != "fifo") {
      shell_test::make_fifo(fifo);
    }
    // All four calls run under one guard, so a block in any of them fails the case.
    EXPECT_TRUE(shell_test::returns_despite_fifo(fifo, [&] {
      settings = desktop_settings::read_desktop_settings(env.root());
      toggle_error = error_text(desktop_settings::write_desktop_setting(
          env.root(), DesktopSettingKey::SilentLaunch, true));
      locale = shell_locale::resolve_shell_locale("zh-CN", env.root());
      locale_error = error_text(shell_locale::write_cached_shell_locale("zh", env.root()));
    })) << c.kind;
    EXPECT_EQ(settings, DesktopSettings{}) << c.kind;
    const std::string read_failure =
        "Failed to read desktop settings state " + path.string() + ": " + c.error;
    // Only the settings reader logs. The writers return their messages, which carry the same
    // reason as c.error.
    EXPECT_EQ(env.log(), std::vector<std::string>{"runtime|" + read_failure}) << c.kind;
    EXPECT_EQ(toggle_error, read_failure) << c.kind;
    // The locale comes from the environment, as for any unreadable file.
    EXPECT_EQ(locale, "en-US") << c.kind;
    EXPECT_EQ(locale_error, "Failed to read shell locale state " + path.string() + ": " + c.error)
        << c.kind;
    // Nothing replaced what stands there.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind_before) << c.kind;
  }
}

TEST(DesktopStateFile, RepeatedKeysOtherThanAReadersOwnAreAccepted) {
  ShellEnvironment env;
  // Repeated keys are fatal only for the settings view's own three keys. Elsewhere the later value
  // wins at every depth, so plugin.a becomes {deep:[2]} and x becomes [true], and nothing is reset
  // or logged.
  write_file(env.state_path(),
             R"({"closeToTray": false, "plugin": {"a": 1, "a": {"deep": [1], "deep": [2]}},
                 "x": 1, "locale": "en-US", "x": [true], "updateChannel": "nightly"})");
  // The settings view keeps its values (no reset), with the later of each repeated key.
  const auto settings = desktop_settings::read_desktop_settings(env.root());
  EXPECT_FALSE(settings.close_to_tray);
  EXPECT_TRUE(env.log().empty());
  // The stored locale counts.
  EXPECT_EQ(shell_locale::resolve_shell_locale("zh-CN", env.root()), "en-US");
  auto written = desktop_settings::write_desktop_setting(env.root(), DesktopSettingKey::LaunchAtLogin,
                                                         true);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(env.state_path()),
            "{\n  \"launchAtLogin\": true,\n  \"silentLaunch\": false,\n  \"closeToTray\": false,\n"
            "  \"locale\": \"en-US\",\n"
            "  \"plugin\": {\n    \"a\": {\n      \"deep\": [\n        2\n      ]\n    }\n  },\n"
            "  \"updateChannel\": \"nightly\",\n  \"x\": [\n    true\n  ]\n}");

  // The locale reader and writer take the later of a repeated "locale" too, and keep the rest.
  write_file(env.state_path(), R"({"locale": "zh-CN", "k": 1, "locale": "en-US", "k": 2})");
  // The locale view also takes the later locale, en-US here. Writing zh then stores zh-CN, while k
  // keeps its later value, 2.
  EXPECT_EQ(shell_locale::resolve_shell_locale("zh-CN", env.root()), "en-US");
  ASSERT_TRUE(shell_locale::write_cached_shell_locale("zh", env.root()));
  EXPECT_EQ(read_file(env.state_path()), "{\n  \"k\": 2,\n  \"locale\": \"zh-CN\"\n}");
  EXPECT_TRUE(env.log().empty());
}

TEST(DesktopSettingsCache, GetCopiesAndSetReplaces) {
  DesktopSettings initial;
  initial.silent_launch = true;
  desktop_settings::DesktopSettingsCache cache(initial);
  // get returns a copy: a key added to the copy's extra does not reach the cache until set stores
  // it.
  auto copy = cache.get();
  EXPECT_TRUE(copy.silent_launch);
  copy.extra.emplace("k", 1);
  EXPECT_TRUE(cache.get().extra.empty());
  cache.set(copy);
  EXPECT_EQ(cache.get(), copy);
}

// --- shell locale ---

TEST(ShellLocale, Normalisation) {
  // The input is trimmed and matched without regard to case. The rows show that en forms,
  // including english and en-GB, map to en-US, and zh forms, including Hant and TW, map to zh-CN.
  // C, POSIX, other languages, a single letter and blank text give nothing.
  const struct {
    std::string_view text;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"zh-CN", "zh-CN"},     {"en-US", "en-US"},       {" en-US\t", "en-US"},
      {"en_US.UTF-8", "en-US"}, {"EN", "en-US"},        {"english", "en-US"},
      {"en-GB", "en-US"},     {"zh_TW.UTF-8", "zh-CN"}, {"zh-Hant", "zh-CN"},
      {"ZH", "zh-CN"},        {"C", std::nullopt},      {"POSIX", std::nullopt},
      {"fr_FR.UTF-8", std::nullopt}, {"e", std::nullopt}, {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = shell_locale::normalize_shell_locale(c.text);
    EXPECT_EQ(result, c.expected) << c.text;
    // The result points at the ZH_CN or EN_US constants, so it stays valid after the input text is
    // gone.
    if (result) {
      // The fixed constants, never a view of the input.
      EXPECT_TRUE(result->data() == shell_locale::ZH_CN.data() ||
                  result->data() == shell_locale::EN_US.data());
    }
  }
}

TEST(ShellLocale, ResolutionOrder) {
  // The rows show this order: a supported stored locale, then VELMORA_DESKTOP_LOCALE, then LC_ALL,
  // then LANG, then the zh-CN fallback passed in. An unusable step defers to the next. LC_ALL=C
  // gives way to LANG en_GB, which yields en-US. A numeric, broken or array file gives way to the
  // variables, and fr_FR alone ends at the fallback.
  const struct {
    std::optional<std::string> file;
    std::optional<std::string> velmora;
    std::optional<std::string> lc_all;
    std::optional<std::string> lang;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
      {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", "zh-CN"},
      {std::nullopt, std::nullopt, "C", "en_GB.UTF-8", "en-US"},
      {R"({"locale": "EN"})", std::nullopt, std::nullopt, std::nullopt, "en-US"},
      {R"({"locale": 5})", std::nullopt, std::nullopt, "en_US", "en-US"},
      {R"({"locale": "zh-CN"})", "en", "en", "en", "zh-CN"},
      {R"({"locale": "de"})", "  zh  ", "en", "en", "zh-CN"},
      {R"({"locale": "en-US")", std::nullopt, std::nullopt, std::nullopt, "zh-CN"},
      {R"(["en-US"])", "\xff", "en_US", std::nullopt, "en-US"},
  };
  for (const auto& c : cases) {
    ShellEnvironment env;
    if (c.file) {
      write_file(env.state_path(), *c.file);
    }
    ScopedEnv velmora("VELMORA_DESKTOP_LOCALE", c.velmora);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(shell_locale::resolve_shell_locale("zh-CN", env.root()), c.expected)
        << c.file.value_or("<no file>");
    // Resolution never logs, even for a broken or non-object file.
    EXPECT_TRUE(env.log().empty());
  }
}

TEST(ShellLocale, WriterKeepsOtherKeysInAscendingOrder) {
  ShellEnvironment env;
  // Dropping the last two characters of DEFAULTS_TEXT, the newline and closing brace, lets one
  // more key be appended.
  write_file(env.state_path(), std::string(DEFAULTS_TEXT.substr(0, DEFAULTS_TEXT.size() - 2)) +
                                   ",\n  \"updateChannel\": \"stable\"\n}");
  // The locale writer rewrites the whole object in ascending key order. The settings keys lose
  // their own order, and locale lands between launchAtLogin and silentLaunch.
  ASSERT_TRUE(shell_locale::write_cached_shell_locale("en", env.root()));
  EXPECT_EQ(read_file(env.state_path()),
            "{\n  \"closeToTray\": true,\n  \"launchAtLogin\": false,\n  \"locale\": \"en-US\",\n"
            "  \"silentLaunch\": false,\n  \"updateChannel\": \"stable\"\n}");
  EXPECT_EQ(shell_locale::resolve_shell_locale("zh-CN", env.root()), "en-US");
  EXPECT_FALSE(std::filesystem::exists(desktop_state::temporary_path_for(env.state_path())));
}

TEST(ShellLocale, UnsupportedOrMissingLocaleRemovesTheKey) {
  ShellEnvironment env;
  write_file(env.state_path(), R"({"locale": "en-US", "b": 1})");
  // An unsupported locale removes the key and logs one line. Passing no locale also removes it,
  // leaving {} when nothing else remains.
  ASSERT_TRUE(shell_locale::write_cached_shell_locale("de-DE", env.root()));
  EXPECT_EQ(read_file(env.state_path()), "{\n  \"b\": 1\n}");
  EXPECT_EQ(env.log(), std::vector<std::string>{
                           "runtime|unsupported shell locale 'de-DE'; clearing cached locale"});
  write_file(env.state_path(), R"({"locale": "en-US"})");
  ASSERT_TRUE(shell_locale::write_cached_shell_locale(std::nullopt, env.root()));
  EXPECT_EQ(read_file(env.state_path()), "{}");
}

TEST(ShellLocale, RemovingWithoutAFileCreatesAnEmptyObject) {
  ShellEnvironment env;
  // Clearing when there is no file still writes one, holding an empty object.
  ASSERT_TRUE(shell_locale::write_cached_shell_locale(std::nullopt, env.root()));
  EXPECT_EQ(read_file(env.state_path()), "{}");
}

TEST(ShellLocale, UnparseableOrNonObjectStateIsReplaced) {
  const struct {
    std::string text;
    std::string line_start;
  } cases[] = {
      {"{broken", "runtime|failed to parse shell locale state "},
      {"[1, 2]", "runtime|shell locale state "},
  };
  // Unlike the settings writer after a failed read, the locale writer continues past a broken or
  // non-object file. It logs one line, with a different prefix for each case, ending in resetting
  // state file, and writes only the new locale.
  for (const auto& c : cases) {
    ShellEnvironment env;
    write_file(env.state_path(), c.text);
    ASSERT_TRUE(shell_locale::write_cached_shell_locale("zh", env.root()));
    EXPECT_EQ(read_file(env.state_path()), "{\n  \"locale\": \"zh-CN\"\n}");
    const auto log = env.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], StartsWith(c.line_start + env.state_path().string()));
    EXPECT_THAT(log[0], testing::EndsWith("resetting state file"));
  }
}

TEST(ShellLocale, NoStatePathSkipsPersistence) {
  ShellEnvironment env;
  // Without a path the locale writer succeeds and only logs, whereas the settings writer fails in
  // that case.
  EXPECT_TRUE(shell_locale::write_cached_shell_locale("en", std::nullopt));
  EXPECT_EQ(env.log(), std::vector<std::string>{
                           "runtime|shell locale state path is unavailable; skipping locale "
                           "persistence"});
}

TEST(ShellLocale, FailuresCarryTheirMessages) {
  {
    ShellEnvironment env;
    // A file at data blocks creating the folder, and the error names that folder.
    write_file(env.root() / "data", "file");
    auto written = shell_locale::write_cached_shell_locale("en", env.root());
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("Failed to create shell locale directory " +
                                            (env.root() / "data").string() + ": "));
  }
  {
    ShellEnvironment env;
    // Invalid UTF-8 fails the write outright; the file is not reset.
    write_file(env.state_path(), "\xff");
    auto written = shell_locale::write_cached_shell_locale("en", env.root());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to read shell locale state " + env.state_path().string() +
                                   ": stream did not contain valid UTF-8");
  }
  {
    ShellEnvironment env;
    // A folder in the temporary file's place: the file cannot be written.
    write_file(desktop_state::temporary_path_for(env.state_path()) / "occupied", "x");
    // The locale writer reports this as a failed write of the state path. The settings writer
    // instead names the temporary file it could not create.
    auto written = shell_locale::write_cached_shell_locale("en", env.root());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              "Failed to write shell locale state " + env.state_path().string() + ": Is a directory");
  }
}

}  // namespace
