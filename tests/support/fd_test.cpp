/*
 * Tests for the descriptor helpers in support::fd. They cover UniqueFd ownership, the write_all
 * and send_all loops, and the regular-file reader and append opener. Each test builds real
 * descriptors with pipe2 or socketpair, or real files in a test_support::TempDir, and reads
 * results through expected-style returns. write_all and send_all report a bare errno as their
 * error; the file functions report a struct holding error and text. Calls that could meet a FIFO
 * run inside test_support::returns_despite_fifo, and each test expects it to report true.
 */
#include "support/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test_support.hpp"

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace {

using support::fd::UniqueFd;

// F_GETFD fails with -1 once the number is closed, so the wrapper's closing can be seen from
// outside. The answer only means something before another open could reuse the same number.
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
    // After the move, only moved owns the number, and reader is empty. The descriptor stays open
    // here and is closed just once, by moved at the end of the block.
    UniqueFd moved(std::move(reader));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), read_end);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  UniqueFd writer(write_end);
  UniqueFd other;
  EXPECT_FALSE(other.valid());
  // Move-assignment into an empty UniqueFd takes over write_end; reset() then closes it and leaves
  // other empty, as the two checks after it show.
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
  // The reader runs concurrently because write_all would otherwise block for good once the pipe
  // buffer fills. Its loop ends only when read returns 0, which needs every write end closed.
  std::thread drain([&] {
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(reader.get(), buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto written = support::fd::write_all(writer.get(), data);
  // The write end must be closed before join, or read never sees end of file and the join waits
  // forever.
  writer.reset();
  drain.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsTheErrnoOfAFailure) {
  const auto written = support::fd::write_all(-1, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EBADF);
  // Writing nothing succeeds even on the invalid descriptor -1, so an empty buffer finishes before
  // any write reaches it.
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

  // With the peer closed, the next send fails with EPIPE. This test process only survives if
  // send_all keeps SIGPIPE from being raised.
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
  // ENOTSOCK comes from a socket call, so send_all does not fall back to a plain write for
  // non-socket descriptors.
  const auto refused = support::fd::send_all(pipe_write.get(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ENOTSOCK);
}

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  test_support::TempDir dir;
  test_support::write_file(dir / "small", "content");
  test_support::write_file(dir / "empty", "");
  // 64 bytes is exactly the limit passed below and is read; 65 bytes is refused, so the limit is
  // inclusive.
  test_support::write_file(dir / "at-limit", std::string(64, 'x'));
  test_support::write_file(dir / "over-limit", std::string(65, 'x'));
  test_support::make_fifo(dir / "fifo");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "small", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  const struct {
    std::string name;
    std::string outcome;  // the content, or "error: <errno>: <text>"
  } cases[] = {
      {"small", "content"},
      {"empty", ""},
      {"link", "content"},  // a link to a regular file is read through
      {"at-limit", std::string(64, 'x')},
      {"over-limit", "error: 0: file is larger than 64 bytes"},
      {"fifo", "error: 0: not a regular file"},
      {"zero", "error: 0: not a regular file"},
      {"folder", "error: 0: not a regular file"},
      {"absent", "error: " + std::to_string(ENOENT) + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    // Errors with errno 0 are the function's own checks (size, type); only the missing file
    // carries a system errno and its strerror text.
    const bool returned = test_support::returns_despite_fifo(dir / "fifo", [&] {
      const auto read = support::fd::read_regular_file(dir / c.name, 64);
      outcome = read ? *read
                     : "error: " + std::to_string(read.error().error) + ": " + read.error().text;
    });
    EXPECT_TRUE(returned) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(OpenRegularFileForAppend, CreatesOrAppendsToRegularFilesOnly) {
  test_support::TempDir dir;
  test_support::write_file(dir / "existing", "first\n");
  test_support::write_file(dir / "target", "keep me");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  test_support::make_fifo(dir / "fifo");
  for (const auto* name : {"existing", "created"}) {
    auto file = support::fd::open_regular_file_for_append(dir / name);
    ASSERT_TRUE(file.has_value()) << name << ": " << file.error().text;
    // Ordinary blocking mode, fit to be handed to a child as its output.
    EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(support::fd::write_all(file->get(), "appended\n"));
  }
  EXPECT_EQ(test_support::read_file(dir / "existing"), "first\nappended\n");
  EXPECT_EQ(test_support::read_file(dir / "created"), "appended\n");
  // The link is refused even though its target is a regular file, unlike read_regular_file, which
  // reads through links. The target's content is checked as untouched afterwards.
  for (const std::filesystem::path& path : {dir / "fifo", dir / "link",
                                            std::filesystem::path("/dev/null")}) {
    std::string text;
    EXPECT_TRUE(test_support::returns_despite_fifo(dir / "fifo", [&] {
      const auto file = support::fd::open_regular_file_for_append(path);
      text = file ? "opened" : file.error().text;
    })) << path;
    EXPECT_EQ(text, "not a regular file") << path;
  }
  EXPECT_EQ(test_support::read_file(dir / "target"), "keep me");
  // A FIFO that somebody reads is refused too.
  const UniqueFd reader(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(support::fd::open_regular_file_for_append(dir / "fifo").error().text,
            "not a regular file");
}

TEST(ReadRegularFile, StopsAtTheLimitWhenTheSizeIsNotKnownBeforehand) {
  // Kernel files report a size of 0 and are only as long as a read finds them.
  const auto status = support::fd::read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "file is larger than 16 bytes");
  // Without a limit argument, the default limit is large enough for this file, which is read whole
  // despite its reported size of 0.
  const auto whole = support::fd::read_regular_file("/proc/self/status");
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
}

}  // namespace
