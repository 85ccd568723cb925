#include "support/fd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace support::fd {
namespace {

// Calls `write_some` until every byte is out; an interrupted call is repeated.
template <typename WriteSome>
std::expected<void, int> write_whole(std::string_view data, WriteSome write_some) noexcept {
  while (!data.empty()) {
    const ssize_t written = write_some(data);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

std::expected<void, int> write_all(int fd, std::string_view data) noexcept {
  return write_whole(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

std::expected<void, int> send_all(int socket, std::string_view data) noexcept {
  return write_whole(data, [socket](std::string_view rest) {
    return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
  });
}

}  // namespace support::fd
