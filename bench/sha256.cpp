// SHA-256 of a 64 MiB file: support::sha256::file_hex_digest against OpenSSL's own command
// (`openssl dgst -sha256`) on the same file in the same run. The ratio counter is our throughput
// divided by the command's (target: at least 0.9). The command's time includes starting the
// process, as a user running it would see.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "support/sha256.hpp"

namespace {

constexpr std::size_t FILE_SIZE = 64 * 1024 * 1024;

// The test file lives for the run and is removed at the end.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::size_t size)
      : m_path(std::filesystem::temp_directory_path() /
               ("velmora-sha256-bench-" + std::to_string(::getpid()) + ".bin")) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(m_path, std::ios::binary);
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) {
        word = random();
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~TemporaryFile() { std::filesystem::remove(m_path); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// The hex digest printed by `openssl dgst -sha256 -r` ("<hex> *<name>"), empty on failure.
std::string openssl_digest(const std::filesystem::path& path) {
  const std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char hex[65] = {};
  if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64) {
    return {};
  }
  return std::string(hex, 64);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sha256_file_vs_openssl(benchmark::State& state, const std::filesystem::path& path) {
  double ours_seconds = 0;
  double openssl_seconds = 0;
  for (auto _ : state) {
    // Alternate the two in every iteration so that both see the same page-cache state.
    auto start = std::chrono::steady_clock::now();
    const auto ours = support::sha256::file_hex_digest(path);
    const double ours_time = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const std::string theirs = openssl_digest(path);
    openssl_seconds += seconds_since(start);
    ours_seconds += ours_time;
    if (!ours || *ours != theirs) {
      state.SkipWithError("the digests differ, or one side failed");
      return;
    }
    state.SetIterationTime(ours_time);
  }
  const double bytes = static_cast<double>(FILE_SIZE) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ours_MiB_per_s"] = bytes / ours_seconds / (1024 * 1024);
  state.counters["openssl_cmd_MiB_per_s"] = bytes / openssl_seconds / (1024 * 1024);
  state.counters["ratio_ours_to_openssl"] = openssl_seconds / ours_seconds;
}

void sha256_in_memory(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(support::sha256::hex_digest(data));
  }
  state.SetBytesProcessed(state.range(0) * static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const TemporaryFile file(FILE_SIZE);
  // Warm the page cache so that neither side pays for the first read from disk.
  (void)support::sha256::file_hex_digest(file.path());
  benchmark::RegisterBenchmark("sha256_file_64MiB_vs_openssl_dgst",
                               [&file](benchmark::State& state) { sha256_file_vs_openssl(state, file.path()); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("sha256_in_memory", sha256_in_memory)->Arg(64)->Arg(4096)->Arg(1 << 20);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
