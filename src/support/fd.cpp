#include "support/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "support/text.hpp"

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

FileError os_failure(int error) { return FileError{error, text::os_error_text(error)}; }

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

std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one. It changes nothing
  // for a regular file, which is all that is kept.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    return std::unexpected(os_failure(errno));
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(os_failure(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(FileError{0, std::string(NOT_REGULAR_FILE)});
  }
  return file;
}

std::expected<UniqueFd, FileError> open_regular_file_for_append(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                       0666));
  if (!file) {
    const int error = errno;
    // ENXIO: a FIFO that nobody reads; ELOOP: a link in the file's place.
    if (error == ENXIO || error == ELOOP) {
      return std::unexpected(FileError{error, std::string(NOT_REGULAR_FILE)});
    }
    return std::unexpected(os_failure(error));
  }
  struct stat status{};
  if (::fstat(file.get(), &status) != 0) {
    return std::unexpected(os_failure(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(FileError{0, std::string(NOT_REGULAR_FILE)});
  }
  // The descriptor may be handed to a child as its output: leave it in ordinary blocking mode
  // (which a regular file never needs to wait in anyway).
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_failure(errno));
  }
  return file;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  const auto too_large = [max_bytes] {
    return FileError{0, "file is larger than " + std::to_string(max_bytes) + " bytes"};
  };
  struct stat status{};
  if (::fstat(file->get(), &status) != 0) {
    return std::unexpected(os_failure(errno));
  }
  if (status.st_size > 0 && static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
    return std::unexpected(too_large());
  }
  // The size is only a hint (the file may grow while it is read, or be a kernel file that reports
  // 0): the read itself stops one byte past the limit.
  std::string content;
  char buffer[16384];
  while (true) {
    const std::size_t room = max_bytes + 1 - content.size();
    const ssize_t count = ::read(file->get(), buffer, room < sizeof buffer ? room : sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_failure(errno));
    }
    if (count == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > max_bytes) {
      return std::unexpected(too_large());
    }
  }
  return content;
}

}  // namespace support::fd
