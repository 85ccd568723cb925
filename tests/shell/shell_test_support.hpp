#pragma once
// The shell tests' scratch environment and desktop log reader, with the common helpers (temporary
// folders, scoped environment variables, file access, waiting) brought into this namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_support.hpp"

namespace shell_test {

using test_support::make_fifo;
using test_support::read_file;
using test_support::returns_despite_fifo;
using test_support::ScopedEnv;
using test_support::split_lines;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;

// The message parts of the desktop log's lines ("[ts] [category] message" -> "category|message").
inline std::vector<std::string> log_entries(const std::filesystem::path& path) {
  std::vector<std::string> entries;
  for (const auto& line : split_lines(read_file(path))) {
    if (const auto entry = test_support::parse_log_line(line)) {
      entries.push_back(entry->category + "|" + entry->message);
    }
  }
  return entries;
}

// The exit code of an event loop that runs on a thread of its own: the loop's thread sets it once,
// the test waits for it with a deadline.
class LoopExit {
 public:
  void set(int code) { m_promise.set_value(code); }
  // True once the loop has ended, waiting for it at most `deadline`.
  [[nodiscard]] bool within(std::chrono::milliseconds deadline) {
    if (m_code) {
      return true;
    }
    if (m_future.wait_for(deadline) != std::future_status::ready) {
      return false;
    }
    m_code = m_future.get();
    return true;
  }
  // The code, waiting at most `deadline`; nullopt when the loop did not end in time.
  [[nodiscard]] std::optional<int> code(std::chrono::milliseconds deadline) {
    return within(deadline) ? m_code : std::nullopt;
  }

 private:
  std::promise<int> m_promise;
  std::future<int> m_future = m_promise.get_future();
  std::optional<int> m_code;
};

// A scratch HOME and data root for a test: HOME points at the scratch folder, VELMORA_ROOT and
// the locale variables are cleared, and the desktop log goes to a known file.
class ShellEnvironment {
 public:
  ShellEnvironment()
      : m_home("HOME", m_dir.path().string()),
        m_root("VELMORA_ROOT", std::nullopt),
        m_log("VELMORA_DESKTOP_LOG_PATH", (m_dir / "desktop.log").string()),
        m_locale("VELMORA_DESKTOP_LOCALE", std::nullopt),
        m_lc_all("LC_ALL", std::nullopt),
        m_lang("LANG", std::nullopt),
        m_runtime_dir("XDG_RUNTIME_DIR", make_private_dir(m_dir / "runtime")),
        m_instance_dir("VELMORA_DESKTOP_INSTANCE_DIR", make_private_dir(m_dir / "instance")),
        m_config_home("XDG_CONFIG_HOME", (m_dir / "config").string()) {}

  [[nodiscard]] const TempDir& dir() const { return m_dir; }
  [[nodiscard]] std::filesystem::path log_path() const { return m_dir / "desktop.log"; }
  [[nodiscard]] std::filesystem::path root() const { return m_dir / ".velmora"; }
  [[nodiscard]] std::filesystem::path state_path() const {
    return root() / "data" / "desktop_state.json";
  }
  [[nodiscard]] std::vector<std::string> log() const { return log_entries(log_path()); }
  // The messages of one category's lines.
  [[nodiscard]] std::vector<std::string> log(std::string_view category) const {
    std::vector<std::string> lines;
    const std::string prefix = std::string(category) + "|";
    for (const auto& entry : log()) {
      if (entry.starts_with(prefix)) {
        lines.push_back(entry.substr(prefix.size()));
      }
    }
    return lines;
  }

 private:
  TempDir m_dir;
  ScopedEnv m_home;
  ScopedEnv m_root;
  ScopedEnv m_log;
  ScopedEnv m_locale;
  ScopedEnv m_lc_all;
  ScopedEnv m_lang;
  ScopedEnv m_runtime_dir;
  // The single-instance socket's folder: tests running side by side are separate instances.
  ScopedEnv m_instance_dir;
  ScopedEnv m_config_home;

  static std::string make_private_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
};

}  // namespace shell_test
