#pragma once
// File descriptors: an owning handle that closes on every path, and whole-buffer writes that
// retry short writes and interruptions.

#include <expected>
#include <string_view>

namespace support::fd {

// An owned file descriptor, closed when dropped; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return m_fd; }
  [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
  [[nodiscard]] explicit operator bool() const noexcept { return valid(); }
  void reset() noexcept;

 private:
  int m_fd = -1;
};

// Writes the whole buffer to a file or pipe; the errno of the failure otherwise.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view data) noexcept;
// The same for a connected socket, without SIGPIPE when the peer has gone.
[[nodiscard]] std::expected<void, int> send_all(int socket, std::string_view data) noexcept;

}  // namespace support::fd
