/*
 * Tests desktop and backend logging: the line format and its escaping of line breaks, where log
 * files are placed from environment variables and roots, and size-based rotation in rename and
 * copy-and-truncate modes. Helpers check a line's shape character by character and capture
 * standard error around a rotation, because rotation failures are reported there. Many tests point
 * the desktop log at a chosen path through its environment variable and call append_desktop_log
 * with tiny limits, so that rotation and its failure reports happen after only a few bytes.
 * Folders, symlinks, fifos and /dev/null in the log's place check that nothing blocks, follows or
 * rotates them.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "log/app_helpers.hpp"
#include "log/logging.hpp"
#include "shell_test_support.hpp"

namespace {

using shell_test::read_file;
using shell_test::ScopedEnv;
using shell_test::TempDir;
using shell_test::write_file;
using testing::HasSubstr;

// Size limit passed by append_line, equal to 5 × 1024 × 1024 bytes; the rotation test writes files
// of exactly this size and one byte less.
constexpr std::uint64_t LIMIT = 5'242'880;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text is rejected, so a trailing number must have at least one digit.
bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

// True for a whole desktop log line "[YYYY-MM-DD HH:MM:SS.mmm +zzzz] [category] message" with one
// of the four categories; the message may be empty but holds no line break.
bool is_desktop_log_line(std::string_view line) {
  // 'd' stands for a digit and 's' for the zone's sign; every other character for itself.
  constexpr std::string_view stamp = "[dddd-dd-dd dd:dd:dd.ddd sdddd] [";
  // A shorter line cannot hold the fixed-width prefix, and the loop below indexes line directly.
  if (line.size() < stamp.size()) {
    return false;
  }
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = line[i];
    // For example, at index 25 the pattern holds 's', so '+' and '-' pass while '*' or a digit
    // fail.
    const bool fits = stamp[i] == 'd'   ? is_digit(c)
                      : stamp[i] == 's' ? c == '+' || c == '-'
                                        : c == stamp[i];
    if (!fits) {
      return false;
    }
  }
  line.remove_prefix(stamp.size());
  for (const std::string_view category : {"startup", "runtime", "restart", "shutdown"}) {
    // The category must be followed by "] ", so a missing space before the message fails, and
    // letter case must match exactly.
    if (line.starts_with(category) && line.substr(category.size()).starts_with("] ")) {
      // An empty message passes, but any carriage return or line feed left in the rest of the line
      // fails it.
      return line.find_first_of("\r\n") == std::string_view::npos;
    }
  }
  return false;
}

// True for "runtime|writer <one digit> line <digits>", an entry of the concurrent writers' test.
bool is_writer_entry(std::string_view entry) {
  constexpr std::string_view head = "runtime|writer ";
  constexpr std::string_view middle = " line ";
  if (!entry.starts_with(head)) {
    return false;
  }
  entry.remove_prefix(head.size());
  // Exactly one digit is allowed: the writers are numbered 0 to 7, and a second digit, as in
  // writer 12, is rejected.
  if (entry.empty() || !is_digit(entry.front())) {
    return false;
  }
  entry.remove_prefix(1);
  // Only digits may follow " line ", so a trailing space or an empty number fails.
  return entry.starts_with(middle) && all_digits(entry.substr(middle.size()));
}

std::string rotate_capturing_stderr(const std::filesystem::path& path, std::uint64_t max,
                                    unsigned backups, std::string_view label,
                                    logging::RotationMode mode) {
  // rotate_log_if_needed reports failures on standard error, so the capture returns its whole
  // report; an empty string means it printed nothing.
  testing::internal::CaptureStderr();
  logging::rotate_log_if_needed(path, max, backups, label, mode);
  return testing::internal::GetCapturedStderr();
}

void append_line(const std::filesystem::path& log, logging::LogCategory category,
                 std::string_view message, unsigned backups = 5) {
  // append_desktop_log is given no path here, so it finds the file through this variable, which is
  // set to log.
  ScopedEnv path("VELMORA_DESKTOP_LOG_PATH", log.string());
  logging::append_desktop_log(category, message, std::nullopt, "desktop.log", LIMIT, backups,
                              app_helpers::DESKTOP_LOG_WRITE_LOCK);
}

TEST(LogLine, FormatsTimestampCategoryAndMessage) {
  // A zone eight hours east of UTC, named in POSIX form (the sign is inverted there).
  ScopedEnv tz("TZ", "XST-8");
  ::tzset();
  // 2025-03-07 06:05:09.042 UTC is 14:05:09.042 in that zone.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741327509042));
  EXPECT_EQ(logging::format_log_line(when, logging::LogCategory::Startup, "hello"),
            "[2025-03-07 14:05:09.042 +0800] [startup] hello\n");
  const struct {
    logging::LogCategory category;
    std::string_view word;
  } cases[] = {{logging::LogCategory::Startup, "startup"},
               {logging::LogCategory::Runtime, "runtime"},
               {logging::LogCategory::Restart, "restart"},
               {logging::LogCategory::Shutdown, "shutdown"}};
  for (const auto& c : cases) {
    // Each category word is checked with the same message: the line feed becomes a two-character
    // escape and the quotes are kept.
    EXPECT_EQ(logging::format_log_line(when, c.category, "a\nb \"c\""),
              "[2025-03-07 14:05:09.042 +0800] [" + std::string(c.word) + "] a\\nb \"c\"\n");
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(DesktopLog, LineShapeChecksAcceptTheFormAndRejectNearMisses) {
  EXPECT_TRUE(is_desktop_log_line("[2025-03-07 14:05:09.042 +0800] [startup] hello"));
  EXPECT_TRUE(is_desktop_log_line("[2025-03-07 14:05:09.042 -0130] [shutdown] "));
  // Each near miss differs from an accepted line in one detail. The details are: a missing message
  // space, two-digit milliseconds, a comma separator, a missing or wrong zone sign, an unpadded
  // month, a T separator, an unknown or capitalised category, a carriage return, or a leading
  // space. The empty line fails the length check.
  for (const std::string_view line : {
           "",
           "[2025-03-07 14:05:09.042 +0800] [startup]",
           "[2025-03-07 14:05:09.042 +0800] [startup]hello",
           "[2025-03-07 14:05:09.42 +0800] [startup] hello",
           "[2025-03-07 14:05:09,042 +0800] [startup] hello",
           "[2025-03-07 14:05:09.042 0800] [startup] hello",
           "[2025-03-07 14:05:09.042 *0800] [startup] hello",
           "[2025-3-07 14:05:09.042 +0800] [startup] hello",
           "[2025-03-07T14:05:09.042 +0800] [startup] hello",
           "[2025-03-07 14:05:09.042 +0800] [update] hello",
           "[2025-03-07 14:05:09.042 +0800] [Startup] hello",
           "[2025-03-07 14:05:09.042 +0800] [startup] a\rb",
           " [2025-03-07 14:05:09.042 +0800] [startup] hello",
       }) {
    EXPECT_FALSE(is_desktop_log_line(line)) << line;
  }
  EXPECT_TRUE(is_writer_entry("runtime|writer 7 line 199"));
  for (const std::string_view entry : {"runtime|writer 7 line ", "runtime|writer 12 line 3",
                                       "runtime|writer x line 3", "startup|writer 7 line 3",
                                       "runtime|writer 7 line 3 ", "runtime|writer 7  line 3"}) {
    EXPECT_FALSE(is_writer_entry(entry)) << entry;
  }
}

TEST(DesktopLog, LoggersAppendOneLinePerCallInTheirCategory) {
  shell_test::ShellEnvironment env;
  // One call per logger. The multi-line message must still produce a single file line, giving four
  // lines in all.
  app_helpers::append_startup_log("one");
  app_helpers::append_desktop_log("two");
  app_helpers::append_restart_log("three");
  app_helpers::append_shutdown_log("multi\nline");
  const std::string text = read_file(env.log_path());
  const auto lines = shell_test::split_lines(text);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_TRUE(is_desktop_log_line(line)) << line;
  }
  // env.log() reports each line as category|message, with the message as escaped in the file.
  EXPECT_EQ(env.log(), (std::vector<std::string>{"startup|one", "runtime|two", "restart|three",
                                                 "shutdown|multi\\nline"}));
}

// Text from pages and files reaches log lines (a locale, an address): whatever it holds, it stays on
// its own line and cannot start one that looks like another category's.
TEST(DesktopLog, MessagesCannotBreakTheirLine) {
  const struct {
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {"en-US\n[2025-01-01 00:00:00.000 +0000] [shutdown] forged", "en-US\\n[2025-01-01 00:00:00.000 +0000] [shutdown] forged"},
      {"a\rb", "a\\rb"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string_view("nul\0\x1b[2J\x7f", 9), "nul\\x00\\x1b[2J\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      // Kept as they are: tabs, other text in those lead bytes, backslashes.
      {"tab\there", "tab\there"},
      {"caf\xc3\xa9 \xc2\xa9 \xe2\x82\xac \xe2\x80\x94", "caf\xc3\xa9 \xc2\xa9 \xe2\x82\xac \xe2\x80\x94"},
      {"C:\\n", "C:\\n"},
      {"\xe2\x80", "\xe2\x80"},
  };
  // Only line breaks and control characters change, and a backslash already in the message is kept
  // as it is. The NUL case passes an explicit length of 9 because a plain literal would end at the
  // NUL.
  for (const auto& c : cases) {
    EXPECT_EQ(logging::escape_line_breaks(c.message), c.written) << c.message;
  }
  shell_test::ShellEnvironment env;
  // A message carrying a forged timestamp and category after a line feed still makes one file line
  // in the runtime category.
  app_helpers::append_desktop_log("unsupported shell locale 'x\n[2025-01-01 00:00:00.000 +0000] [shutdown] forged'");
  const auto lines = shell_test::split_lines(read_file(env.log_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_desktop_log_line(lines[0])) << lines[0];
  EXPECT_EQ(env.log(), std::vector<std::string>{
                           "runtime|unsupported shell locale 'x\\n[2025-01-01 00:00:00.000 +0000] [shutdown] forged'"});
}

TEST(DesktopLog, LoggerPassedAsCallbackKeepsItsCategory) {
  shell_test::ShellEnvironment env;
  // The Logger holds the restart function itself, so the callback still writes restart lines.
  const app_helpers::Logger logger = app_helpers::append_restart_log;
  logger("via callback");
  EXPECT_EQ(env.log(), std::vector<std::string>{"restart|via callback"});
}

TEST(DesktopLog, PathRules) {
  TempDir dir;
  // Last-resort folder, used when no variable or root is given.
  const auto temp_logs = std::filesystem::temp_directory_path() / "velmora" / "logs";
  const std::optional<std::filesystem::path> root = dir / "root";
  const std::string env_root = (dir / "env-root").string();
  const std::string explicit_path = (dir / "explicit.log").string();
  // Bytes that are not valid UTF-8; a variable holding them is skipped as if unset.
  const std::string invalid_utf8 = "\xff\xfe";
  const struct {
    std::optional<std::string> log_path;
    std::optional<std::string> velmora_root;
    std::optional<std::filesystem::path> root;
    std::filesystem::path expected;
  } cases[] = {
      {explicit_path, env_root, root, explicit_path},
      {"  " + explicit_path + "\t", std::nullopt, root, explicit_path},
      {" \t ", env_root, root, dir / "env-root" / "logs" / "desktop.log"},
      {invalid_utf8, " " + env_root + " ", root, dir / "env-root" / "logs" / "desktop.log"},
      {std::nullopt, "   ", root, dir / "root" / "logs" / "desktop.log"},
      {std::nullopt, invalid_utf8, root, dir / "root" / "logs" / "desktop.log"},
      {std::nullopt, std::nullopt, std::nullopt, temp_logs / "desktop.log"},
  };
  // The rows show the order. A non-blank path variable wins after its whitespace is trimmed. Then
  // comes the root variable joined with logs/desktop.log, then the given root, then the temporary
  // folder. Blank or invalid-UTF-8 values count as unset.
  for (const auto& c : cases) {
    ScopedEnv log_env("VELMORA_DESKTOP_LOG_PATH", c.log_path);
    ScopedEnv root_env("VELMORA_ROOT", c.velmora_root);
    // The streamed values name the failing row.
    EXPECT_EQ(logging::resolve_desktop_log_path(c.root, "desktop.log"), c.expected)
        << c.log_path.value_or("<unset>") << " / " << c.velmora_root.value_or("<unset>");
  }
}

TEST(BackendLog, PathRules) {
  TempDir dir;
  const auto temp_logs = std::filesystem::temp_directory_path() / "velmora" / "logs";
  const std::string env_root = (dir / "env").string();
  const struct {
    std::optional<std::string> velmora_root;
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> fallback;
    std::filesystem::path expected;
  } cases[] = {
      {env_root, dir / "plan", dir / "home", dir / "plan" / "logs" / "backend.log"},
      {" " + env_root, std::nullopt, dir / "home", dir / "env" / "logs" / "backend.log"},
      {" ", std::nullopt, dir / "home", dir / "home" / "logs" / "backend.log"},
      {std::nullopt, std::nullopt, std::nullopt, temp_logs / "backend.log"},
  };
  // For the backend, the given root comes before the root variable, the reverse of the desktop
  // order; the fallback follows, and the temporary folder comes last.
  for (const auto& c : cases) {
    ScopedEnv root_env("VELMORA_ROOT", c.velmora_root);
    EXPECT_EQ(logging::resolve_backend_log_path(c.root, c.fallback), c.expected);
  }
}

TEST(DesktopLog, FollowsEnvironmentChangesBetweenLines) {
  TempDir dir;
  // With the path variable unset the root variable decides, and it is read again for every line.
  ScopedEnv log_env("VELMORA_DESKTOP_LOG_PATH", std::nullopt);
  {
    ScopedEnv root_env("VELMORA_ROOT", (dir / "a").string());
    app_helpers::append_desktop_log("first");
  }
  {
    ScopedEnv root_env("VELMORA_ROOT", (dir / "b").string());
    app_helpers::append_desktop_log("second");
  }
  // Each folder holds only the line written while it was the root.
  EXPECT_EQ(shell_test::log_entries(dir / "a" / "logs" / "desktop.log"),
            std::vector<std::string>{"runtime|first"});
  EXPECT_EQ(shell_test::log_entries(dir / "b" / "logs" / "desktop.log"),
            std::vector<std::string>{"runtime|second"});
}

TEST(DesktopLog, UnwritableFolderLosesTheLineSilently) {
  TempDir dir;
  // A regular file where the logs folder would go makes folder creation fail.
  write_file(dir / "file", "not a folder");
  testing::internal::CaptureStderr();
  append_line(dir / "file" / "logs" / "desktop.log", logging::LogCategory::Runtime, "lost");
  // The lost line prints nothing on standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "logs"));
}

TEST(DesktopLog, RotatesAtTheLimitBeforeWriting) {
  TempDir dir;
  const auto log = dir / "desktop.log";
  // One byte under the limit nothing rotates; at the limit the file rotates. Rotation happens once
  // the size has reached the limit, checked before the write.
  for (const std::uint64_t size : {LIMIT - 1, LIMIT}) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    write_file(log, std::string(size, 'x'));
    testing::internal::CaptureStderr();
    append_line(log, logging::LogCategory::Startup, "next");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (size < LIMIT) {
      EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.1"));
      // The line that carries the file past the limit stays in the live file.
      EXPECT_GT(std::filesystem::file_size(log), LIMIT);
    } else {
      // The whole old content moves to backup 1, and the live file starts over with only the new
      // line.
      EXPECT_EQ(std::filesystem::file_size(dir / "desktop.log.1"), LIMIT);
      EXPECT_EQ(shell_test::log_entries(log), std::vector<std::string>{"startup|next"});
    }
  }
}

// Creates the live file and the listed backups, each holding its own name.
void make_chain(const std::filesystem::path& live, std::initializer_list<unsigned> backups) {
  // Backup i holds "old" followed by i, so after a rotation each file's content tells where it
  // came from.
  write_file(live, "live");
  for (unsigned index : backups) {
    write_file(logging::rotated_log_path(live, index), "old" + std::to_string(index));
  }
}

TEST(LogRotation, MovesTheChainUpAndDropsTheOldest) {
  const struct {
    unsigned backups;
    std::initializer_list<unsigned> present;
    std::vector<std::pair<unsigned, std::string>> expected;  // backup index -> content
  } cases[] = {
      {5, {1, 2, 3, 4, 5}, {{1, "live"}, {2, "old1"}, {3, "old2"}, {4, "old3"}, {5, "old4"}}},
      {5, {1, 3}, {{1, "live"}, {2, "old1"}, {4, "old3"}}},
      {1, {1}, {{1, "live"}}},
      {3, {}, {{1, "live"}}},
  };
  // The limit of 4 equals the four bytes of "live", so every row rotates. Gaps move with the
  // chain: backups 1 and 3 become 2 and 4. With one backup the old backup 1 is dropped.
  for (const auto& c : cases) {
    TempDir dir;
    const auto live = dir / "app.log";
    make_chain(live, c.present);
    EXPECT_EQ(rotate_capturing_stderr(live, 4, c.backups, "desktop", logging::RotationMode::Rename),
              "");
    // Rename mode moves the live file away instead of emptying it.
    EXPECT_FALSE(std::filesystem::exists(live));
    // Index 6 is checked too, so no row may grow past its backup count.
    for (unsigned index = 1; index <= 6; ++index) {
      const auto backup = logging::rotated_log_path(live, index);
      const auto found = std::ranges::find(c.expected, index, &std::pair<unsigned, std::string>::first);
      if (found == c.expected.end()) {
        EXPECT_FALSE(std::filesystem::exists(backup)) << backup;
      } else {
        EXPECT_EQ(read_file(backup), found->second) << backup;
      }
    }
  }
}

TEST(LogRotation, ZeroLimitOrZeroBackupsNeverRotates) {
  TempDir dir;
  const auto live = dir / "app.log";
  write_file(live, std::string(100, 'x'));
  // A zero limit and zero backups each turn rotation off, even for a 100-byte file.
  logging::rotate_log_if_needed(live, 0, 5, "desktop", logging::RotationMode::Rename);
  logging::rotate_log_if_needed(live, 10, 0, "desktop", logging::RotationMode::Rename);
  EXPECT_EQ(std::filesystem::file_size(live), 100u);
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1"));
}

TEST(LogRotation, MissingFileIsSilent) {
  TempDir dir;
  // A missing file prints nothing, unlike the other metadata failures.
  EXPECT_EQ(rotate_capturing_stderr(dir / "none.log", 1, 5, "desktop",
                                    logging::RotationMode::Rename),
            "");
}

TEST(LogRotation, ReportsFailuresOnStandardErrorAndKeepsTheLiveFile) {
  TempDir dir;
  const auto live = dir / "app.log";
  write_file(live, "live");
  // A non-empty folder in the place of backup 1 can be neither removed nor replaced.
  write_file(dir / "app.log.1" / "keep", "x");
  const std::string printed =
      rotate_capturing_stderr(live, 1, 1, "desktop", logging::RotationMode::Rename);
  const auto lines = shell_test::split_lines(printed);
  // With one backup, backup 1 is both the oldest and the first.
  ASSERT_EQ(lines.size(), 3u) << printed;
  EXPECT_EQ(lines[0], "[log rotation:desktop] failed to remove oldest backup " +
                          (dir / "app.log.1").string() + ": Directory not empty");
  EXPECT_EQ(lines[1], "[log rotation:desktop] failed to remove first backup " +
                          (dir / "app.log.1").string() + ": Directory not empty");
  // Only the prefix of the rename failure is fixed here, not the system's error text.
  EXPECT_THAT(lines[2], testing::StartsWith("[log rotation:desktop] failed to rotate " +
                                            live.string() + " to " + (dir / "app.log.1").string() +
                                            ": "));
  // The failed rotation leaves the live file's content in place.
  EXPECT_EQ(read_file(live), "live");

  // The line is appended all the same, and the next append tries again, without repeating the
  // report of a rotation that still cannot proceed.
  testing::internal::CaptureStderr();
  // (The live file is far below the desktop limit, so shrink the limit through the helper.)
  ScopedEnv path("VELMORA_DESKTOP_LOG_PATH", live.string());
  // A limit of 1 and one backup make this append run into the same blocked rotation again.
  logging::append_desktop_log(logging::LogCategory::Runtime, "still written", std::nullopt,
                              "desktop.log", 1, 1, app_helpers::DESKTOP_LOG_WRITE_LOCK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(read_file(live), HasSubstr("[runtime] still written\n"));

  // Once the way is clear the rotation succeeds, silently; a later failure is reported again.
  std::filesystem::remove_all(dir / "app.log.1");
  // Rotating into the cleared slot succeeds and prints nothing, and backup 1 now holds the
  // appended line.
  EXPECT_EQ(rotate_capturing_stderr(live, 1, 1, "desktop", logging::RotationMode::Rename), "");
  EXPECT_THAT(read_file(dir / "app.log.1"), HasSubstr("still written"));
  write_file(live, "live again");
  std::filesystem::remove(dir / "app.log.1");
  write_file(dir / "app.log.1" / "keep", "x");
  // Three lines again, the same report as the first failure.
  EXPECT_EQ(shell_test::split_lines(
                rotate_capturing_stderr(live, 1, 1, "desktop", logging::RotationMode::Rename))
                .size(),
            3u);
}

TEST(DesktopLog, AFullLogWhoseBackupsAreFoldersIsReportedOnceNotPerLine) {
  TempDir dir;
  const auto log = dir / "desktop.log";
  // 64 bytes is above the limit of 32 used below, so every append tries to rotate.
  write_file(log, std::string(64, 'x'));
  for (unsigned index = 1; index <= 5; ++index) {
    // Folders with content at backups 1 to 5 block every step of the chain.
    write_file(logging::rotated_log_path(log, index) / "keep", "x");
  }
  ScopedEnv path("VELMORA_DESKTOP_LOG_PATH", log.string());
  testing::internal::CaptureStderr();
  for (int line = 0; line < 40; ++line) {
    logging::append_desktop_log(logging::LogCategory::Runtime, "line " + std::to_string(line),
                                std::nullopt, "desktop.log", 32, 5,
                                app_helpers::DESKTOP_LOG_WRITE_LOCK);
  }
  const auto printed = shell_test::split_lines(testing::internal::GetCapturedStderr());
  // One rotation's report: backup 5 cannot be removed, each of 4..1 cannot replace the next one,
  // and the live file cannot become backup 1.
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.front(), "[log rotation:desktop] failed to remove oldest backup " +
                                 logging::rotated_log_path(log, 5).string() +
                                 ": Directory not empty");
  EXPECT_THAT(printed.back(), testing::StartsWith("[log rotation:desktop] failed to rotate " +
                                                  log.string() + " to "));
  // At most 12 lines and no line printed twice: repeated appends must not repeat the report.
  EXPECT_LE(printed.size(), 12u);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    for (std::size_t j = i + 1; j < printed.size(); ++j) {
      EXPECT_NE(printed[i], printed[j]);
    }
  }
  // Every line was written all the same.
  EXPECT_EQ(shell_test::log_entries(log).size(), 40u);
}

TEST(DesktopLog, PathsThatAreNotRegularFilesNeitherBlockNorPrintPerLine) {
  TempDir dir;
  write_file(dir / "target", "keep me");
  // A symlink to a real file, a fifo, /dev/null and a folder each stand where the log file would
  // go.
  std::filesystem::create_symlink(dir / "target", dir / "link.log");
  shell_test::make_fifo(dir / "fifo.log");
  std::filesystem::create_directory(dir / "folder.log");
  const std::filesystem::path cases[] = {dir / "fifo.log", dir / "link.log", "/dev/null",
                                         dir / "folder.log"};
  for (const auto& path : cases) {
    ScopedEnv env("VELMORA_DESKTOP_LOG_PATH", path.string());
    testing::internal::CaptureStderr();
    // The appends must return even though a fifo exists; opening a fifo for writing with no reader
    // can wait indefinitely.
    EXPECT_TRUE(shell_test::returns_despite_fifo(dir / "fifo.log", [] {
      for (int line = 0; line < 20; ++line) {
        // A limit of one byte: were the path taken for a log file, every line would rotate it.
        logging::append_desktop_log(logging::LogCategory::Runtime, "line", std::nullopt,
                                    "desktop.log", 1, 5, app_helpers::DESKTOP_LOG_WRITE_LOCK);
      }
    })) << path;
    const std::string printed = testing::internal::GetCapturedStderr();
    if (path.filename() == "folder.log") {
      // A folder cannot even be opened for writing: the lines are lost as for any open failure.
      EXPECT_EQ(printed, "") << path;
    } else {
      // One report per path, however many lines were appended.
      EXPECT_EQ(printed, "[desktop log] " + path.string() +
                             " is not a regular file; its lines are not written\n")
          << path;
    }
    // No backup appears, so none of these paths was rotated despite the one-byte limit.
    EXPECT_FALSE(std::filesystem::exists(logging::rotated_log_path(path, 1))) << path;
  }
  // The link's target keeps its content, so no line was written through the link.
  EXPECT_EQ(read_file(dir / "target"), "keep me");
  // The fifo is still a fifo and was not replaced by a regular file.
  EXPECT_EQ(std::filesystem::symlink_status(dir / "fifo.log").type(),
            std::filesystem::file_type::fifo);
}

TEST(LogRotation, OnlyRegularFilesAreRotatedInEitherMode) {
  TempDir dir;
  write_file(dir / "target", std::string(100, 'x'));
  std::filesystem::create_symlink(dir / "target", dir / "link.log");
  shell_test::make_fifo(dir / "fifo.log");
  for (const auto mode : {logging::RotationMode::Rename, logging::RotationMode::CopyAndTruncate}) {
    for (const auto& path :
         {dir / "fifo.log", dir / "link.log", std::filesystem::path("/dev/null")}) {
      std::string printed;
      EXPECT_TRUE(shell_test::returns_despite_fifo(dir / "fifo.log", [&] {
        // The label names a backend process id. Nothing is printed, because these paths are
        // skipped without a report in both modes.
        printed = rotate_capturing_stderr(path, 1, 5, "backend(pid=7)", mode);
      })) << path;
      EXPECT_EQ(printed, "") << path;
      // symlink_status looks at the backup path itself, so even a dangling link there would count
      // as present.
      EXPECT_FALSE(std::filesystem::exists(
          std::filesystem::symlink_status(logging::rotated_log_path(path, 1))))
          << path;
    }
  }
  EXPECT_EQ(read_file(dir / "target"), std::string(100, 'x'));
  // The link itself stays in place; it was not renamed to a backup.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.log"));
}

TEST(LogRotation, CopyAndTruncateKeepsTheOpenFileWriting) {
  TempDir dir;
  const auto live = dir / "backend.log";
  write_file(live, "before\n");
  // A descriptor opened in append mode before the rotation stands for a writer that keeps the file
  // open.
  const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rotate_capturing_stderr(live, 4, 5, "backend(pid=42)",
                                    logging::RotationMode::CopyAndTruncate),
            "");
  // Copy-and-truncate keeps the same file, so this append-mode write lands at the start of the
  // emptied live file.
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  EXPECT_EQ(read_file(dir / "backend.log.1"), "before\n");
  EXPECT_EQ(read_file(live), "after\n");
}

TEST(LogRotation, FailedCopyLeavesTheLiveFileUntouched) {
  TempDir dir;
  const auto live = dir / "backend.log";
  write_file(live, "content");
  // A folder at backup 1 makes the copy fail.
  write_file(dir / "backend.log.1" / "keep", "x");
  const std::string printed =
      rotate_capturing_stderr(live, 1, 1, "backend", logging::RotationMode::CopyAndTruncate);
  EXPECT_THAT(printed, HasSubstr("[log rotation:backend] failed to copy " + live.string() +
                                 " to " + (dir / "backend.log.1").string() + ": "));
  // The live file is not truncated when its copy fails, so no content is lost.
  EXPECT_EQ(read_file(live), "content");
}

TEST(LogRotation, UnreadableMetadataIsReported) {
  // A name longer than any file system allows cannot be looked up, even by root.
  TempDir dir;
  const auto path = dir / std::string(300, 'n');
  // The report names the path and the system's error text, on one line.
  EXPECT_EQ(rotate_capturing_stderr(path, 1, 5, "desktop", logging::RotationMode::Rename),
            "[log rotation:desktop] failed to read metadata for " + path.string() +
                ": File name too long\n");
}

TEST(DesktopLog, ConcurrentWritersKeepLinesWholeAndRotateUnderTheLock) {
  TempDir dir;
  const auto log = dir / "desktop.log";
  ScopedEnv path("VELMORA_DESKTOP_LOG_PATH", log.string());
  // 1600 lines of roughly 60 bytes fit in the live file plus 50 backups of about 4 KiB each, so
  // the chain drops no line.
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        logging::append_desktop_log(logging::LogCategory::Runtime,
                                    "writer " + std::to_string(t) + " line " + std::to_string(i),
                                    std::nullopt, "desktop.log", 4096, 50,
                                    app_helpers::DESKTOP_LOG_WRITE_LOCK);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  std::size_t total = 0;
  // Index 0 stands for the live file; missing backups are skipped.
  for (unsigned index = 0; index <= 50; ++index) {
    const auto file = index == 0 ? log : logging::rotated_log_path(log, index);
    if (!std::filesystem::exists(file)) {
      continue;
    }
    for (const auto& entry : shell_test::log_entries(file)) {
      // A torn or interleaved line would fail the shape check.
      EXPECT_TRUE(is_writer_entry(entry)) << entry;
      ++total;
    }
  }
  // The total must match exactly, so no line was lost or written twice across rotations.
  EXPECT_EQ(total, static_cast<std::size_t>(threads * per_thread));
}

TEST(AppHelpers, DefaultRootIsTheHomeFolderJoinedWithVelmora) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // The default root is the HOME folder joined with a dot-prefixed folder name.
  EXPECT_EQ(app_helpers::default_root_dir(), dir / ".velmora");
}

}  // namespace
