// SHA-256 against OpenSSL's EVP interface used directly, in the same process and the same run:
//   file       support::sha256::file_hex_digest of a 64 MiB file against open, read in 64 KiB
//              blocks, EVP_DigestUpdate, close (the page cache warm for both);
//   in memory  support::sha256::hex_digest of 64 B, 4 KiB and 1 MiB against one EVP_Digest call.
// Both sides hash with OpenSSL's same block function (the shell through OpenSSL's SHA256_*
// functions, the reference through EVP), so parity (a time ratio near 1.0) is expected; the figure
// shows what the wrapper costs. The two sides take turns round by round.
//
//   bench_sha256 [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alternation.hpp"
#include "evp_reference.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  int failures = 0;
  {
    const TemporaryFile file(FILE_SIZE);
    const std::string expected = bench::evp_file_digest(file.path());
    const auto run = bench::alternate(
        rounds,
        [&] {
          const auto ours = support::sha256::file_hex_digest(file.path());
          failures += !ours || *ours != expected;
        },
        [&] { failures += bench::evp_file_digest(file.path()) != expected; });
    bench::print_figure("SHA-256 of a 64 MiB file", "EVP in-process", run, 1e3, "ms");
  }
  for (const std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
    const std::string bytes(size, 'x');
    const std::string expected = bench::evp_memory_digest(bytes);
    const auto ours = [&] { failures += support::sha256::hex_digest(bytes) != expected; };
    const auto reference = [&] { failures += bench::evp_memory_digest(bytes) != expected; };
    // Each sample lasts at least 20 ms: the small sizes take well under a microsecond each.
    const int times = bench::repetitions_for(reference, 0.02);
    const auto run = bench::alternate(rounds, bench::repeated(times, ours), bench::repeated(times, reference));
    bench::print_figure("SHA-256 of " + std::to_string(size) + " bytes in memory", "EVP_Digest", run,
                        1e6 / times, "us");
  }
  return failures == 0 ? 0 : 1;
}
