#pragma once
// Fixtures of the launch tests: temporary folders, scoped environment variables, a desktop log
// captured in a temporary file, waiting for a condition, and a packaged bundle written by hand
// that a test can break in one place.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch_plan.hpp"
#include "support/sha256.hpp"

namespace launch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

inline fs::path source_root() {
  const char* root = std::getenv("VELMORA_SOURCE_ROOT");
  return root != nullptr ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// VELMORA_BUILD_ROOT, else the build tree this test binary lies in (<build>/tests/<binary>).
inline std::optional<fs::path> build_root() {
  if (const char* root = std::getenv("VELMORA_BUILD_ROOT")) {
    return fs::path(root);
  }
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  return self.parent_path().parent_path();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-launch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m_path = fs::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Sets (or, with nullopt, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) {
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

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The desktop log redirected to a temporary file for the life of the object.
class DesktopLogCapture {
 public:
  DesktopLogCapture() : m_env("VELMORA_DESKTOP_LOG_PATH", (m_dir.path() / "desktop.log").string()) {}
  // The messages of every line, without timestamp and category.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> result;
    std::ifstream file(m_dir.path() / "desktop.log");
    std::string line;
    while (std::getline(file, line)) {
      const auto category = line.find("] [");
      const auto end = category == std::string::npos ? category : line.find("] ", category + 3);
      result.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return result;
  }
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> found;
    for (auto& message : messages()) {
      if (message.find(needle) != std::string::npos) {
        found.push_back(std::move(message));
      }
    }
    return found;
  }

 private:
  TempDir m_dir;
  ScopedEnv m_env;
};

// A logger that keeps its lines.
struct LogLines {
  std::vector<std::string> lines;
  [[nodiscard]] launch_plan::Logger logger() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

inline std::string sha256_of(std::string_view bytes) { return support::sha256::hex_digest(bytes); }

// A packaged bundle at one location of a resource directory: "backend" with its manifest, a
// Python executable and the entry script; "webui" with "index.html", the version marker and two
// entry assets. The manifest is a JSON value the test may edit before write_manifest().
class FakeBundle {
 public:
  static constexpr std::string_view VERSION = "1.2.3";

  explicit FakeBundle(fs::path location) : m_location(std::move(location)) {
    write_file(backend_dir() / "python" / "bin" / "python3", "#!/bin/sh\nexit 0\n");
    fs::permissions(backend_dir() / "python" / "bin" / "python3", fs::perms::owner_all,
                    fs::perm_options::add);
    write_file(backend_dir() / "launch_backend.py", "print('velmora core')\n");
    write_file(webui_dir() / "index.html", "<!doctype html><title>Velmora</title>\n");
    write_file(webui_dir() / "assets" / "version", std::string(VERSION));
    write_file(webui_dir() / "assets" / "app.js", "console.log('dashboard');\n");
    write_file(webui_dir() / "assets" / "app.css", "body { margin: 0; }\n");
    manifest = Json{
        {"desktopVersion", VERSION},
        {"coreVersion", VERSION},
        {"python", "python/bin/python3"},
        {"entrypoint", "launch_backend.py"},
        {"webui",
         {{"version", VERSION},
          {"indexSha256", file_digest("index.html")},
          {"entryAssets",
           Json::array({{{"path", "assets/app.js"}, {"sha256", file_digest("assets/app.js")}},
                        {{"path", "assets/app.css"}, {"sha256", file_digest("assets/app.css")}}})}}},
    };
  }

  [[nodiscard]] fs::path backend_dir() const { return m_location / "backend"; }
  [[nodiscard]] fs::path webui_dir() const { return m_location / "webui"; }
  [[nodiscard]] fs::path manifest_path() const { return backend_dir() / "runtime-manifest.json"; }
  [[nodiscard]] std::string file_digest(const std::string& webui_relative) const {
    return sha256_of(read_file(webui_dir() / webui_relative));
  }

  // Writes the manifest (or the given raw text) and returns its digest.
  std::string write_manifest(std::optional<std::string> raw = std::nullopt) {
    const std::string text = raw.value_or(manifest.dump(2) + "\n");
    write_file(manifest_path(), text);
    return sha256_of(text);
  }

  [[nodiscard]] launch_plan::PackagedResourceCandidate candidate(std::string label = "direct") const {
    return {backend_dir(), webui_dir(), std::move(label)};
  }

  Json manifest;

 private:
  fs::path m_location;
};

// An application view whose resource directory is `resources`.
inline launch_plan::AppResources app_resources(fs::path resources, std::string version) {
  return launch_plan::AppResources{
      .resolve_resource = [resources = std::move(resources)](const fs::path& relative)
          -> std::expected<fs::path, std::string> { return resources / relative; },
      .desktop_version = std::move(version),
  };
}

}  // namespace launch_test
