#pragma once
// Helpers every display-free suite uses: temporary folders, scoped environment variables, file
// reads and writes, waiting for a condition with a deadline, loopback ports, and the desktop log
// read back line by line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// VELMORA_SOURCE_ROOT (tests/common/test_environment.cpp sets it), else the tree of this file.
[[nodiscard]] std::filesystem::path source_root();
// VELMORA_BUILD_ROOT, else the build tree this test binary lies in (<build>/tests/<binary>).
[[nodiscard]] std::optional<std::filesystem::path> build_root();
// The demo backend that the build ships in its bundle (demo/backend.py: its switches make it
// misbehave in the ways the shell must survive) and the demo dashboard it serves (demo/webui).
[[nodiscard]] std::filesystem::path demo_backend_script();
[[nodiscard]] std::filesystem::path demo_webui_dir();

// A fresh folder below the system's temporary folder (its canonical path), removed with its
// contents at the end of the scope, even when a test took away its owner's permissions.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& sub) const {
    return m_path / sub;
  }

 private:
  std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) a variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  void apply(const std::optional<std::string>& value) const;

  std::string m_name;
  std::optional<std::string> m_old;
};

// The whole file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// Creates the parent folders and writes the bytes; throws when the file cannot be written, so
// that a broken test set-up fails the test instead of passing unnoticed.
void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::vector<std::string> split_lines(const std::string& text);

// How many times longer than on a quiet machine a test may wait for something that only a hang
// would keep from happening: VELMORA_TEST_TIME_SCALE when it holds a number of at least 1, else
// 3 under AddressSanitizer and 5 under ThreadSanitizer (both slow every step down), else 1.
// Every bound that only guards against a hang goes through `scaled`, so that a slow or busy
// machine waits longer instead of failing; a wait that is the subject of a test does not.
[[nodiscard]] double time_scale();
[[nodiscard]] std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

// Checks `condition` every few milliseconds until it holds or `limit` (scaled) has passed; the
// last check comes after the deadline, so a condition that holds by then counts.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// One bound shared by several waits in turn: `scaled(total)` from its making. `limit(cap)` is
// what the next wait may take, in the unscaled units that `wait_until` and the other waits take
// (they scale it again): at most `cap`, at most what is left, and nothing once it has passed.
class WaitBudget {
 public:
  explicit WaitBudget(std::chrono::milliseconds total);
  [[nodiscard]] std::chrono::milliseconds limit(std::chrono::milliseconds cap) const;
  [[nodiscard]] bool expired() const;

 private:
  std::chrono::steady_clock::time_point m_deadline;
};

// Makes a FIFO at `path` (creating the parent folders); throws when it cannot.
void make_fifo(const std::filesystem::path& path);
// Runs `work` on a thread and answers whether it returned within `limit`. When it did not (it
// is blocked opening, reading or writing the FIFO at `fifo`), both ends of the FIFO are opened
// and closed again until it returns, so the test fails instead of hanging. `limit` is scaled.
[[nodiscard]] bool returns_despite_fifo(const std::filesystem::path& fifo,
                                        const std::function<void()>& work,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// A loopback port that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();
// True when something accepts TCP connections on the loopback port.
[[nodiscard]] bool port_open(std::uint16_t port);

// One line of the desktop log, "[time] [category] message".
struct LogEntry {
  std::string category;
  std::string message;
};
// nullopt for a line without the two bracketed parts.
[[nodiscard]] std::optional<LogEntry> parse_log_line(std::string_view line);

// Sends the desktop log to a file of a temporary folder for the life of the object.
class DesktopLogCapture {
 public:
  DesktopLogCapture();

  // Every line's category and message; a line of another form is its message, with no category.
  [[nodiscard]] std::vector<LogEntry> entries() const;
  // The message of every line, without time and category; a line of another form as it is.
  [[nodiscard]] std::vector<std::string> messages() const;
  // The messages that contain `needle`, and their number.
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const;
  [[nodiscard]] std::size_t count(std::string_view needle) const;

 private:
  TempDir m_dir;
  ScopedEnv m_env;
};

}  // namespace test_support
