#pragma once
// Small helpers for the shell tests: a scratch folder, scoped environment variables, file reads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() /
             ("velmora-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& sub) const {
    return m_path / sub;
  }

 private:
  std::filesystem::path m_path;
};

// Sets (or unsets, with nullopt) a variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = ::getenv(m_name.c_str())) {
      m_old = old;
    }
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(m_old); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  std::string m_name;
  std::optional<std::string> m_old;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Waits for `condition` with a deadline; true when it held in time.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The message parts of the desktop log's lines ("[ts] [category] message" -> "category|message").
inline std::vector<std::string> log_entries(const std::filesystem::path& path) {
  std::vector<std::string> entries;
  for (const auto& line : split_lines(read_file(path))) {
    const auto first = line.find("] [");
    if (first == std::string::npos) {
      continue;
    }
    const auto second = line.find("] ", first + 3);
    if (second == std::string::npos) {
      continue;
    }
    entries.push_back(line.substr(first + 3, second - first - 3) + "|" + line.substr(second + 2));
  }
  return entries;
}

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
        m_config_home("XDG_CONFIG_HOME", (m_dir / "config").string()) {}

  [[nodiscard]] const ScratchDir& dir() const { return m_dir; }
  [[nodiscard]] std::filesystem::path log_path() const { return m_dir / "desktop.log"; }
  [[nodiscard]] std::filesystem::path root() const { return m_dir / ".velmora"; }
  [[nodiscard]] std::filesystem::path state_path() const {
    return root() / "data" / "desktop_state.json";
  }
  [[nodiscard]] std::vector<std::string> log() const { return log_entries(log_path()); }

 private:
  ScratchDir m_dir;
  ScopedEnv m_home;
  ScopedEnv m_root;
  ScopedEnv m_log;
  ScopedEnv m_locale;
  ScopedEnv m_lc_all;
  ScopedEnv m_lang;
  ScopedEnv m_runtime_dir;
  ScopedEnv m_config_home;

  static std::string make_private_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
};

}  // namespace shell_test
