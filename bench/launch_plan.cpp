// Resolving a packaged launch plan for bundles of 60, 600 and 6,000 entry assets of 4 KiB each,
// against plain OpenSSL SHA-256 of the same files (the manifest, index.html and every entry
// asset) in the same run. The resolution must hash every one of those files, so the ratio shows
// what the rest of it (reading and parsing the manifest, path checks, canonicalisation, the
// duplicate check) costs on top, and whether that grows faster than the bytes hashed.
// Target: at most 1.2 at every size. The two sides take turns round by round.
//
//   bench_launch_plan [rounds]

#include <fcntl.h>
#include <unistd.h>


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alternation.hpp"
#include "backend/launch_plan.hpp"
#include "evp_reference.hpp"
#include "support/sha256.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t ASSET_BYTES = 4096;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bundle of `assets` entry assets, written into a temporary folder and removed at the end.
struct Bundle {
  fs::path root;
  fs::path resources;
  std::vector<fs::path> hashed_files;  // the manifest, index.html and every entry asset
  std::string manifest_digest;

  explicit Bundle(int assets) {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root = pattern;
    resources = root / "resources";
    const auto backend = resources / "backend";
    const auto webui = resources / "webui";
    fs::create_directories(backend / "python" / "bin");
    fs::create_directories(webui / "assets");
    write(backend / "python" / "bin" / "python3", "#!/bin/sh\n");
    write(backend / "launch_backend.py", "print('core')\n");
    write(webui / "index.html", "<!doctype html><title>Velmora</title>\n");
    write(webui / "assets" / "version", "1.0.0");

    std::mt19937_64 random(42);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (int i = 0; i < assets; ++i) {
      const std::string name = "assets/chunk-" + std::to_string(i) + (i % 4 == 3 ? ".css" : ".js");
      std::string bytes(ASSET_BYTES, '\0');
      for (auto& c : bytes) {
        c = static_cast<char>('a' + random() % 26);
      }
      write(webui / name, bytes);
      entries.push_back({{"path", name}, {"sha256", support::sha256::hex_digest(bytes).value()}});
      hashed_files.push_back(webui / name);
    }
    const nlohmann::ordered_json manifest = {
        {"desktopVersion", "1.0.0"},
        {"coreVersion", "1.0.0"},
        {"webui",
         {{"version", "1.0.0"},
          {"indexSha256", bench::evp_file_digest(webui / "index.html")},
          {"entryAssets", entries}}}};
    const std::string text = manifest.dump(2);
    write(backend / "runtime-manifest.json", text);
    manifest_digest = support::sha256::hex_digest(text).value();
    hashed_files.insert(hashed_files.begin(), {backend / "runtime-manifest.json", webui / "index.html"});
  }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  const std::string home = (fs::temp_directory_path() / ("velmora-bench-home-" + std::to_string(::getpid()))).string();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("VELMORA_ROOT");
  ::unsetenv("VELMORA_WEBUI_DIR");
  ::unsetenv("VELMORA_BACKEND_CWD");
  int failures = 0;
  for (const int assets : {60, 600, 6000}) {
    const Bundle bundle(assets);
    const launch_plan::AppResources app{
        .resolve_resource = [&](const fs::path& relative) -> std::expected<fs::path, std::string> {
          return bundle.resources / relative;
        },
        .desktop_version = "1.0.0"};
    const launch_plan::Logger quiet = [](std::string_view) {};
    const auto resolve = [&] {
      auto plan = launch_plan::resolve_packaged_launch(app, "zh-CN", quiet, bundle.manifest_digest);
      if (!plan) {
        std::fprintf(stderr, "resolution failed: %s\n", plan.error().c_str());
        ++failures;
      }
    };
    const auto hash = [&] {
      for (const auto& file : bundle.hashed_files) {
        if (bench::evp_file_digest(file).size() != 64) {
          ++failures;
        }
      }
    };
    // Each sample lasts at least 20 ms, so that the small bundle is not measured at the clock's
    // resolution.
    const int times = bench::repetitions_for(hash, 0.02);
    const auto run = bench::alternate(rounds, bench::repeated(times, resolve), bench::repeated(times, hash));
    bench::print_figure("launch plan, " + std::to_string(assets) + " assets of 4 KiB",
                        "OpenSSL SHA-256 of the same files", run, 1e3 / times, "ms", 1.2);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return failures == 0 ? 0 : 1;
}
