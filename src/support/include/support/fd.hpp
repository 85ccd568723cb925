#pragma once
// File descriptors: an owning handle that closes on every path, whole-buffer writes that retry
// short writes and interruptions, and bounded reads of small files that a user can replace with
// anything (a FIFO, a device, a huge file).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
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

// The most a reader of a small configuration or state file takes in; a larger file is refused.
inline constexpr std::size_t SMALL_FILE_LIMIT = 4 * 1024 * 1024;

// The text of a refusal of something that is not a regular file (a FIFO, a device, a folder).
inline constexpr std::string_view NOT_REGULAR_FILE = "not a regular file";

// Why a file could not be opened or read: the errno (0 when the file itself was refused: not a
// regular file, or larger than the limit) and the text to show.
struct FileError {
  int error = 0;
  std::string text;
};

// Opens `path` for reading (symbolic links followed) without blocking on a FIFO or device, and
// refuses anything but a regular file with the text "not a regular file". ENOENT and the other
// open failures keep their errno and the operating system's text.
[[nodiscard]] std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path);

// Opens the log file at `path` for appending, creating it when missing (permission bits 0666
// before the umask), without blocking on a FIFO and without following a link there: anything but
// a regular file is refused with the text "not a regular file" (a FIFO without a reader and a
// link as well, which keep their errno). Other failures carry the errno and its text.
[[nodiscard]] std::expected<UniqueFd, FileError> open_regular_file_for_append(
    const std::filesystem::path& path);

// Reads the whole regular file at `path`, at most `max_bytes` bytes: a longer file is refused
// with the text "file is larger than <max_bytes> bytes". Never blocks on something that is not a
// regular file, and never holds more than `max_bytes` + 1 bytes.
[[nodiscard]] std::expected<std::string, FileError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = SMALL_FILE_LIMIT);

}  // namespace support::fd
