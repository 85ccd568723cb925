#pragma once
// A TCP server on a free loopback port for the tests and the benchmarks: its thread hands every
// accepted connection, one at a time, to `serve`, then closes it. Header only and without the
// test framework, so that a benchmark can use it as it is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 (AF_INET) or ::1 (AF_INET6) with `backlog` connections waiting at most.
  explicit LoopbackServer(std::function<void(int fd)> serve, int family = AF_INET, int backlog = 16)
      : m_serve(std::move(serve)) {
    m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (family == AF_INET6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin6_port);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin_port);
    }
    ::listen(m_listener, backlog);
    m_thread = std::thread([this] { run(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // How many connections the server has accepted.
  [[nodiscard]] int accepted() const { return m_accepted.load(); }

 private:
  void run() {
    while (!m_stop) {
      pollfd entry{m_listener, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) {
        continue;
      }
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++m_accepted;
      m_serve(fd);
      ::close(fd);
    }
  }

  std::function<void(int fd)> m_serve;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

}  // namespace test_support
