// Resolving a packaged launch plan for a bundle with 60 entry assets totalling 20 MiB, against
// plain OpenSSL SHA-256 of the same files in the same run. The resolution must hash every one of
// those files, so the ratio shows what the rest of it (reading the manifest, parsing, path checks,
// canonicalisation) costs on top. Target: at most 1.2.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch_plan.hpp"
#include "support/sha256.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int ENTRY_ASSETS = 60;
constexpr std::size_t TOTAL_BYTES = 20u << 20;

std::string sha256_hex(const fs::path& path);

// The bundle, written once into a temporary folder and removed at exit.
struct Bundle {
  fs::path root;
  fs::path resources;
  std::vector<fs::path> hashed_files;  // the manifest, index.html and every entry asset
  std::string manifest_digest;

  Bundle() {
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
    for (int i = 0; i < ENTRY_ASSETS; ++i) {
      const std::string name = "assets/chunk-" + std::to_string(i) + (i % 4 == 3 ? ".css" : ".js");
      std::string bytes(TOTAL_BYTES / ENTRY_ASSETS, '\0');
      for (auto& c : bytes) {
        c = static_cast<char>('a' + random() % 26);
      }
      write(webui / name, bytes);
      entries.push_back({{"path", name}, {"sha256", support::sha256::hex_digest(bytes)}});
      hashed_files.push_back(webui / name);
    }
    const nlohmann::ordered_json manifest = {
        {"desktopVersion", "1.0.0"},
        {"coreVersion", "1.0.0"},
        {"webui",
         {{"version", "1.0.0"},
          {"indexSha256", sha256_hex(webui / "index.html")},
          {"entryAssets", entries}}}};
    const std::string text = manifest.dump(2);
    write(backend / "runtime-manifest.json", text);
    manifest_digest = support::sha256::hex_digest(text);
    hashed_files.insert(hashed_files.begin(), {backend / "runtime-manifest.json", webui / "index.html"});
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("VELMORA_ROOT");
    ::unsetenv("VELMORA_WEBUI_DIR");
    ::unsetenv("VELMORA_BACKEND_CWD");
  }
  ~Bundle() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

Bundle& bundle() {
  static Bundle instance;
  return instance;
}

// Plain OpenSSL: open, read 64 KiB blocks, EVP digest, close.
std::string sha256_hex(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::abort();
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

void BM_ResolvePackagedLaunch(benchmark::State& state) {
  auto& b = bundle();
  const launch_plan::AppResources app{
      .resolve_resource = [&](const fs::path& relative) -> std::expected<fs::path, std::string> {
        return b.resources / relative;
      },
      .desktop_version = "1.0.0"};
  const launch_plan::Logger quiet = [](std::string_view) {};
  for (auto _ : state) {
    auto plan = launch_plan::resolve_packaged_launch(app, "zh-CN", quiet, b.manifest_digest);
    if (!plan) {
      state.SkipWithError(plan.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TOTAL_BYTES);
}

void BM_OpenSslSha256OfTheSameFiles(benchmark::State& state) {
  auto& b = bundle();
  for (auto _ : state) {
    for (const auto& file : b.hashed_files) {
      benchmark::DoNotOptimize(sha256_hex(file));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TOTAL_BYTES);
}

BENCHMARK(BM_OpenSslSha256OfTheSameFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResolvePackagedLaunch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per iteration to report the ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bundle();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto resolve = reporter.times.find("BM_ResolvePackagedLaunch");
  const auto hashing = reporter.times.find("BM_OpenSslSha256OfTheSameFiles");
  if (resolve != reporter.times.end() && hashing != reporter.times.end()) {
    std::printf("packaged launch plan / plain OpenSSL SHA-256 of the same files: %.3f (target <= 1.2)\n",
                resolve->second / hashing->second);
  }
  benchmark::Shutdown();
  return 0;
}
