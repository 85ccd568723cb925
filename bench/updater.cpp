// Whole-process figures of the update facility against the programs that do the same work, on
// one package of real files (the application folder as `cmake --install` lays it out, or the
// folder given with --app), in one run. Each side of every figure is a fresh process (ours is
// bench_update_step, which runs one step of the facility and ends), so both sides pay their
// program's start and the loading of the libraries they use on first use (libcurl, libsodium and
// libarchive on ours); the time is taken from the spawn to the end of the last process:
//   download     bench_update_step download: the facility's libcurl download into a package file
//                from a loopback server, hashed as it arrives and the signature checked against
//                that digest, against the `curl` program fetching the same file into a file
//                followed by `minisign -V` on it (time ratio, target <= 1.1)
//   verify       bench_update_step verify: the facility's minisign verification of the package
//                file (parse key and signature, BLAKE2b-512 read from the file, Ed25519), against
//                `minisign -V` (time ratio, target <= 1.0)
//   extract      bench_update_step extract: the facility's extraction from the package file into
//                an empty folder, against `bsdtar -xzf` (the same libarchive, which reads the file
//                itself) into another (time ratio, target <= 1.2)
// The two sides take turns round by round (one untimed run of each first, for the file cache);
// each figure is the median of the per-round ratios with their spread and the load. The package
// is signed by a key pair made for the run.
//
//   bench_updater [--app <application folder>] [--rounds <n>]

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alternation.hpp"
#include "common/loopback_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program to its end with its standard output on /dev/null; its exit status, or -1.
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

int main(int argc, char** argv) {
  std::optional<fs::path> app;
  int rounds = 11;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--app") {
      app = argv[i + 1];
    } else if (std::string_view(argv[i]) == "--rounds") {
      rounds = std::max(3, std::atoi(argv[i + 1]));
    }
  }
  const std::string step_tool = VELMORA_BENCH_UPDATE_STEP;
  char pattern[] = "/tmp/velmora-bench-updater-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  if (!app) {
    app = dir / "app";
    if (run_program({"cmake", "--install", VELMORA_BENCH_BUILD_DIR, "--prefix", app->string()}) != 0) {
      std::fprintf(stderr, "cannot install the application from %s (build it first)\n", VELMORA_BENCH_BUILD_DIR);
      fs::remove_all(dir);
      return 1;
    }
  }
  const fs::path package_path = dir / "package.tar.gz";
  const std::string key_path = (dir / "key.pub").string();
  const std::string signature_path = package_path.string() + ".minisig";
  if (run_program({"tar", "-czf", package_path.string(), "-C", app->string(), "."}) != 0 ||
      run_program({"minisign", "-G", "-W", "-q", "-p", key_path, "-s", (dir / "key.sec").string()}) != 0 ||
      run_program({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", package_path.string()}) != 0) {
    std::fprintf(stderr, "cannot make the package (needs tar and minisign)\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string package = read_all(package_path);
  std::uintmax_t unpacked = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*app)) {
    if (entry.is_regular_file()) {
      unpacked += entry.file_size();
      ++files;
    }
  }
  std::printf("package of %s: %zu files, %.1f MiB unpacked, %.1f MiB packed\n", app->c_str(), files,
              static_cast<double>(unpacked) / (1024 * 1024), static_cast<double>(package.size()) / (1024 * 1024));
  int failures = 0;
  // Runs one side's programs in turn; a failure is counted and named.
  const auto run_all = [&failures](const char* what, const std::vector<std::vector<std::string>>& programs) {
    return [&failures, what, programs] {
      for (const auto& program : programs) {
        if (run_program(program) != 0) {
          std::fprintf(stderr, "%s failed: %s\n", what, program.front().c_str());
          ++failures;
          return;
        }
      }
    };
  };

  {
    // Serves the package, whole, to every connection.
    test_support::LoopbackServer server([&package](int fd) { send_file(fd, package); });
    const std::string url = server.url("/package.tar.gz");
    // The facility writes the package file beside the installation (an unnamed file there).
    const fs::path installation = dir / "installation";
    fs::create_directories(installation);
    const fs::path curl_copy = dir / "curl-copy.tar.gz";
    const auto run = bench::alternate(
        rounds,
        run_all("the download step",
                {{step_tool, "download", url, installation.string(), key_path, signature_path}}),
        run_all("curl or minisign -V",
                {{"curl", "-s", "-f", "-o", curl_copy.string(), url},
                 {"minisign", "-V", "-q", "-p", key_path, "-x", signature_path, "-m", curl_copy.string()}}));
    bench::print_figure("download and verify (whole processes)", "curl program + minisign -V", run, 1e3, "ms",
                        1.1);
  }
  {
    const auto run = bench::alternate(
        rounds, run_all("the verify step", {{step_tool, "verify", package_path.string(), key_path, signature_path}}),
        run_all("minisign -V", {{"minisign", "-V", "-q", "-p", key_path, "-m", package_path.string()}}));
    bench::print_figure("verify (whole processes)", "minisign -V", run, 1e3, "ms", 1.0);
  }
  {
    // Each run unpacks into a folder made for it; the folder goes, untimed, after the run.
    const fs::path target = dir / "unpacked";
    fs::create_directories(target);
    const auto clear = [&] {
      fs::remove_all(target);
      fs::create_directories(target);
    };
    const auto run = bench::alternate(
        rounds, run_all("the extract step", {{step_tool, "extract", package_path.string(), target.string()}}),
        run_all("bsdtar -xzf (package libarchive-tools)",
                {{"bsdtar", "-xzf", package_path.string(), "-C", target.string()}}),
        clear);
    bench::print_figure("extract (whole processes)", "bsdtar -xzf", run, 1e3, "ms", 1.2);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
