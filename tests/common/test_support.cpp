/*
 * Implements the shared test helpers declared in common/test_support.hpp. The source and build
 * roots come from the environment first, with path-based fallbacks. TempDir and ScopedEnv undo
 * their change in their destructors. time_scale is read once and stretches every bound in scaled,
 * wait_until and WaitBudget. free_port picks ports outside the kernel's ephemeral range and keeps
 * a file lock per port for the life of the process. The desktop log readers build on each other:
 * entries parses lines, messages keeps their text, matching filters it and count sizes the filter.
 */
#include "common/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

fs::path source_root() {
  const char* root = std::getenv("VELMORA_SOURCE_ROOT");
  // Fallback: three parent_path steps from this file's path (tests/common/test_support.cpp) reach
  // the tree that holds tests/.
  return root != nullptr ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

std::optional<fs::path> build_root() {
  if (const char* root = std::getenv("VELMORA_BUILD_ROOT")) {
    return fs::path(root);
  }
  std::error_code ec;
  // /proc/self/exe is the running binary, e.g. <build>/tests/foo, so two parent_path steps give
  // <build>.
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  return self.parent_path().parent_path();
}

fs::path demo_backend_script() { return source_root() / "demo" / "backend.py"; }

fs::path demo_webui_dir() { return source_root() / "demo" / "webui"; }

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in `pattern` in place, so `pattern` names the folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  // Canonical, so paths compare equal to what the code under test resolves when the temporary
  // folder is reached through a symlink.
  m_path = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner back full rights on the folder before removal; both steps ignore errors so the
  // destructor never throws.
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(m_path, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
  // The previous value is taken before `apply`, so the destructor can restore it, or unset the
  // variable when there was none.
  if (const char* old = std::getenv(m_name.c_str())) {
    m_old = old;
  }
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(m_old); }

void ScopedEnv::apply(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the empty piece after a final newline: "a\nb\n" gives {"a","b"}, while "a\n\nb"
  // keeps its empty middle line.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

double time_scale() {
  // Computed on first call only; later changes to the variable are not seen.
  static const double SCALE = [] {
    if (const char* text = std::getenv("VELMORA_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double value = std::strtod(text, &end);
      // The whole text must be a number from 1 to 1000: "2.5" gives 2.5, while "2x" or "0.5" fall
      // through to the sanitizer defaults.
      if (end != text && *end == '\0' && value >= 1.0 && value <= 1000.0) {
        return value;
      }
    }
#if defined(__SANITIZE_THREAD__)
    return 5.0;
#elif defined(__SANITIZE_ADDRESS__)
    return 3.0;
#else
    return 1.0;
#endif
  }();
  return SCALE;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  // Truncates toward zero: 200 ms at scale 3 is 600 ms, and 10 ms at scale 2.5 is 25 ms.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(bound.count()) * time_scale()));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    // Polls every 5 ms, so a condition may hold up to about that long before it is seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

WaitBudget::WaitBudget(std::chrono::milliseconds total)
    : m_deadline(std::chrono::steady_clock::now() + scaled(total)) {}

std::chrono::milliseconds WaitBudget::limit(std::chrono::milliseconds cap) const {
  // Negative once the deadline has passed, and the clamp then makes the result 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
  const auto unscaled = std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(left.count()) / time_scale()));
  return std::clamp(unscaled, std::chrono::milliseconds(0), cap);
}

bool WaitBudget::expired() const { return std::chrono::steady_clock::now() >= m_deadline; }

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed for " + path.string());
  }
}

bool returns_despite_fifo(const fs::path& fifo, const std::function<void()>& work,
                          std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const bool in_time = wait_until([&] { return done.load(); }, limit);
  // A writer released into a FIFO whose reader has gone again would get SIGPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  while (!done) {
    // O_RDWR opens both ends at once, so a worker blocked opening either end is released, and
    // O_NONBLOCK keeps this thread from blocking itself.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd >= 0) {
      char drain[4096];
      // Drains what the worker wrote so a writer blocked on a full pipe can go on; the loop stops
      // at the first read that returns nothing.
      while (::read(fd, drain, sizeof drain) > 0) {
      }
      ::close(fd);
    }
  }
  // Reached only after `done`, so the join does not block.
  worker.join();
  std::signal(SIGPIPE, previous);
  return in_time;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

namespace {

// The ports bind(0) and outgoing connections take: /proc/sys/net/ipv4/ip_local_port_range.
std::pair<int, int> ephemeral_ports() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  int high = 60999;
  // Falls back to the kernel's usual range when the file is missing, unreadable or inverted.
  if (!(in >> low >> high) || low > high) {
    return {32768, 60999};
  }
  return {low, high};
}

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // Without SO_REUSEADDR: a port with connections of an earlier test still in TIME_WAIT counts as
  // taken, so a server that binds without the option gets it too.
  const sockaddr_in address = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // A port that the kernel hands to nobody on its own (outside the ephemeral range, so no bind(0)
  // of another test and no connection's local end lands on it), that nothing listens on now, and
  // that no other test process holds: each process keeps a lock on the ports it took (a file in
  // the build tree's test-ports folder) until it ends, so tests that run side by side never share
  // one.
  static std::mutex mutex;
  static std::vector<int> held;
  static const fs::path locks = [] {
    const auto build = build_root();
    // Lock files go under the build tree when known, else under a per-user temporary folder, so
    // processes of one build and user share one set.
    fs::path folder = build ? *build / "test-ports" : fs::temp_directory_path() / ("velmora-test-ports-" + std::to_string(::getuid()));
    std::error_code error;
    fs::create_directories(folder, error);
    return folder;
  }();
  const auto [low, high] = ephemeral_ports();
  std::vector<std::pair<int, int>> ranges;
  // With the usual range 32768..60999 this gives 10000..32767 and 61000..65535; when the ephemeral
  // range covers both, any unprivileged port is tried.
  if (low > 10000) {
    ranges.emplace_back(10000, low - 1);
  }
  if (high < 65000) {
    ranges.emplace_back(high + 1, 65535);
  }
  if (ranges.empty()) {
    ranges.emplace_back(1024, 65535);
  }
  std::mt19937 random(static_cast<std::uint32_t>(std::random_device{}()) ^ static_cast<std::uint32_t>(::getpid()));
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // A range is chosen first, with equal odds whatever its size, then a port within it.
    const auto& [first, last] = ranges[random() % ranges.size()];
    const auto port = static_cast<std::uint16_t>(first + static_cast<int>(random() % static_cast<unsigned>(last - first + 1)));
    const int fd = ::open((locks / (std::to_string(port) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      continue;
    }
    // A lock another process holds, or a port already bound, sends the loop to another try.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    // The descriptor is kept open and never closed, so the lock lasts until the process exits.
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("free_port: no loopback port was free in 2000 tries");
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::optional<LogEntry> parse_log_line(std::string_view line) {
  // For "[12:00] [net] hello", `first` is 6, `second` is 12, the category is "net" and the message
  // "hello".
  const auto first = line.find("] [");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const auto second = line.find("] ", first + 3);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  return LogEntry{std::string(line.substr(first + 3, second - first - 3)),
                  std::string(line.substr(second + 2))};
}

DesktopLogCapture::DesktopLogCapture()
    : m_dir("velmora-log"), m_env("VELMORA_DESKTOP_LOG_PATH", (m_dir / "desktop.log").string()) {}

std::vector<LogEntry> DesktopLogCapture::entries() const {
  std::vector<LogEntry> result;
  for (auto& line : split_lines(read_file(m_dir / "desktop.log"))) {
    auto entry = parse_log_line(line);
    // Lines that do not parse are kept whole, with an empty category, so no line of the log is
    // lost.
    result.push_back(entry ? std::move(*entry) : LogEntry{"", std::move(line)});
  }
  return result;
}

std::vector<std::string> DesktopLogCapture::messages() const {
  std::vector<std::string> result;
  for (auto& entry : entries()) {
    result.push_back(std::move(entry.message));
  }
  return result;
}

std::vector<std::string> DesktopLogCapture::matching(std::string_view needle) const {
  std::vector<std::string> found;
  for (auto& message : messages()) {
    if (message.find(needle) != std::string::npos) {
      found.push_back(std::move(message));
    }
  }
  return found;
}

std::size_t DesktopLogCapture::count(std::string_view needle) const { return matching(needle).size(); }

}  // namespace test_support
