// Whole-operation figures of the update facility against the programs that do the same work, on
// the same 64 MiB package, in one run:
//   download     the facility's libcurl download into a package file from a loopback server, hashed
//                as it arrives, and the signature checked against that digest, against the `curl`
//                program fetching the same file into a file in the same folder followed by
//                `minisign -V` on it (throughput ratio, target >= 0.9)
//   verify       the facility's minisign verification of the package file (parse key and
//                signature, BLAKE2b-512 read from the file, Ed25519), against `minisign -V` (time
//                ratio, target <= 1.0)
//   extract      the facility's extraction from the package file into an empty folder, against
//                `tar -xzf` (time ratio, target <= 1.2)
// Each figure is the median of several runs, the two sides taking turns. The package is a .tar.gz of a folder of random files
// (so that it stays 64 MiB compressed) signed by a key pair made for the run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/updater_download.hpp"
#include "framework/updater_install.hpp"
#include "framework/updater_minisign.hpp"
#include "loopback_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int RUNS = 7;

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Medians {
  double ours = 0;
  double reference = 0;
};

// The median times of `ours` and `reference`, run in turns so that both meet the same load of a
// shared machine.
Medians compare(const std::function<void()>& ours, const std::function<void()>& reference) {
  std::vector<double> ours_times;
  std::vector<double> reference_times;
  auto timed = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int i = 0; i < RUNS; ++i) {
    ours_times.push_back(timed(ours));
    reference_times.push_back(timed(reference));
  }
  std::sort(ours_times.begin(), ours_times.end());
  std::sort(reference_times.begin(), reference_times.end());
  return {ours_times[RUNS / 2], reference_times[RUNS / 2]};
}

// Sends `body`, whole, as the reply to one connection's request.
void send_file(int fd, const std::string& body) {
  char buffer[8192];
  (void)::recv(fd, buffer, sizeof buffer, 0);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  for (std::string_view rest : {std::string_view(head), std::string_view(body)}) {
    while (!rest.empty()) {
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/velmora-bench-updater-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path content = dir / "content";
  fs::create_directories(content / "bin");
  std::mt19937_64 random(42);
  for (int i = 0; i < 32; ++i) {
    std::string bytes(2 * 1024 * 1024, '\0');
    for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const std::uint64_t value = random();
      std::memcpy(bytes.data() + j, &value, 8);
    }
    std::ofstream(content / ("file-" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  std::ofstream(content / "bin" / "velmora-desktop") << "#!/bin/sh\n";
  const fs::path package_path = dir / "package.tar.gz";
  if (run_program({"tar", "-czf", package_path.string(), "-C", content.string(), "."}) != 0 ||
      run_program({"minisign", "-G", "-W", "-q", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}) != 0 ||
      run_program({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", package_path.string()}) != 0) {
    std::fprintf(stderr, "cannot make the package (needs tar and minisign)\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string package = read_all(package_path);
  const std::string signature_text = read_all(package_path.string() + ".minisig");
  const std::string key_text = read_all(dir / "key.pub");
  std::printf("package: %.1f MiB\n", static_cast<double>(package.size()) / (1024 * 1024));
  int failures = 0;

  {
    // Serves the package, whole, to every connection.
    bench::LoopbackServer server([&package](int fd) { send_file(fd, package); }, 16);
    const std::string url = server.url("/package.tar.gz");
    framework::updater::FetchLimits limits;
    limits.max_bytes = 1ULL << 30;
    const auto [ours, curl] = compare([&] {
      auto file = framework::updater::PackageFile::create(dir / "installation");
      auto body = file ? framework::updater::fetch_into(
                             url, limits, [&](std::span<const std::uint8_t> chunk) { return file->append(chunk); },
                             [](std::size_t, std::optional<std::uint64_t>) {})
                       : std::expected<void, std::string>(std::unexpected(file.error()));
      auto key = framework::updater::PublicKey::parse_file(key_text);
      auto signature = framework::updater::Signature::parse(signature_text);
      if (!body || file->size() != package.size() || !key || !signature ||
          !framework::updater::verify_prehashed(*key, *signature, file->blake2b())) {
        std::fprintf(stderr, "download failed\n");
        ++failures;
      }
    }, [&] {
      const fs::path fetched = dir / "curl-package.tar.gz";
      if (run_program({"curl", "-s", "-f", "-o", fetched.string(), url}) != 0 ||
          run_program({"minisign", "-V", "-q", "-p", (dir / "key.pub").string(), "-m", fetched.string(), "-x",
                       package_path.string() + ".minisig"}) != 0) {
        std::fprintf(stderr, "curl failed\n");
        ++failures;
      }
    });
    const double mib = static_cast<double>(package.size()) / (1024 * 1024);
    std::printf("download and verify: facility %.0f MiB/s, curl + minisign -V %.0f MiB/s, throughput ratio %.2f "
                "(target >= 0.9)\n",
                mib / ours, mib / curl, curl / ours);
  }
  {
    const auto [ours, minisign] = compare([&] {
      auto key = framework::updater::PublicKey::parse_file(key_text);
      auto signature = framework::updater::Signature::parse(signature_text);
      framework::updater::Blake2b512 hash;
      const int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<std::uint8_t> buffer(1 << 20);
      ssize_t got = 0;
      while (fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
      }
      if (fd >= 0) {
        ::close(fd);
      }
      if (fd < 0 || got < 0 || !key || !signature || !framework::updater::verify_prehashed(*key, *signature, hash.digest())) {
        std::fprintf(stderr, "verification failed\n");
        ++failures;
      }
    }, [&] {
      if (run_program({"minisign", "-V", "-q", "-p", (dir / "key.pub").string(), "-m", package_path.string()}) != 0) {
        std::fprintf(stderr, "minisign -V failed\n");
        ++failures;
      }
    });
    std::printf("verify: facility %.1f ms, minisign -V %.1f ms, time ratio %.2f (target <= 1.0)\n", ours * 1000,
                minisign * 1000, ours / minisign);
  }
  {
    for (int i = 0; i < RUNS; ++i) {
      fs::create_directories(dir / ("ours-" + std::to_string(i)));
      fs::create_directories(dir / ("tar-" + std::to_string(i + RUNS)));
    }
    int ours_round = 0;
    int tar_round = RUNS;
    const auto [ours, tar] = compare([&] {
      // Each run unpacks into a fresh folder made beforehand; the folders go after the runs.
      const fs::path target = dir / ("ours-" + std::to_string(ours_round++));
      const int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool extracted = fd >= 0 && framework::updater::extract_package_file(fd, target).has_value();
      if (fd >= 0) {
        ::close(fd);
      }
      if (!extracted) {
        std::fprintf(stderr, "extraction failed\n");
        ++failures;
      }
    }, [&] {
      const fs::path target = dir / ("tar-" + std::to_string(tar_round++));
      if (run_program({"tar", "-xzf", package_path.string(), "-C", target.string()}) != 0) {
        std::fprintf(stderr, "tar -xzf failed\n");
        ++failures;
      }
    });
    std::printf("extract: facility %.1f ms, tar -xzf %.1f ms, time ratio %.2f (target <= 1.2)\n", ours * 1000,
                tar * 1000, ours / tar);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
