#pragma once
// Fixtures of the launch tests: a packaged bundle written by hand that a test can break in one
// place, the processes a test started (a process's children, those that carry a run's marker),
// with the common helpers (temporary folders, scoped environment variables, file access,
// the desktop log captured in a temporary file, waiting for a condition) brought into this
// namespace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/launch_plan.hpp"
#include "common/test_support.hpp"
#include "support/sha256.hpp"

namespace launch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test_support::build_root;
using test_support::DesktopLogCapture;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::source_root;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write_file;

// A logger that keeps its lines.
struct LogLines {
  std::vector<std::string> lines;
  [[nodiscard]] launch_plan::Logger logger() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

inline std::string sha256_of(std::string_view bytes) { return support::sha256::hex_digest(bytes).value(); }

// Every direct child of a process (this one by default), zombies included, from every thread's
// list.
inline std::set<pid_t> child_processes(const std::string& process = "self") {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + process + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      children.insert(pid);
    }
  }
  return children;
}

// The processes that still run (zombies do not count) with `marker` in their environment.
inline std::set<pid_t> marked_processes(const std::string& marker) {
  std::set<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (read_file(it->path() / "environ").find(marker) == std::string::npos) {
      continue;
    }
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
        stat[close + 2] != 'X') {
      found.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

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
