#include "support/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace {

using support::fd::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndResetAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int read_end = fds[0];
  const int write_end = fds[1];
  {
    UniqueFd reader(read_end);
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(static_cast<bool>(reader));
    EXPECT_EQ(reader.get(), read_end);
    UniqueFd moved(std::move(reader));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), read_end);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  UniqueFd writer(write_end);
  UniqueFd other;
  EXPECT_FALSE(other.valid());
  other = std::move(writer);
  EXPECT_EQ(other.get(), write_end);
  other.reset();
  EXPECT_FALSE(other.valid());
  EXPECT_FALSE(is_open(write_end));
}

TEST(WriteAll, WritesMoreThanOnePipeBufferInFull) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  // Larger than the pipe's buffer, so the writes come back short and must be continued.
  const std::string data(1 << 20, 'v');
  std::string received;
  std::thread drain([&] {
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto written = support::fd::write_all(writer.get(), data);
  writer.reset();
  drain.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsTheErrnoOfAFailure) {
  const auto written = support::fd::write_all(-1, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EBADF);
  EXPECT_TRUE(support::fd::write_all(-1, "").has_value());
}

TEST(SendAll, SendsToThePeerAndFailsWithoutSigpipeOnceThePeerHasGone) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  ASSERT_TRUE(support::fd::send_all(ours.get(), "hello").has_value());
  char buffer[16] = {};
  ASSERT_EQ(::read(peer.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  peer.reset();
  // A plain write would raise SIGPIPE and end this test process.
  const auto sent = support::fd::send_all(ours.get(), "after");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), EPIPE);
  // A descriptor that is not a socket is refused.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  const auto refused = support::fd::send_all(pipe_write.get(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ENOTSOCK);
}

}  // namespace
