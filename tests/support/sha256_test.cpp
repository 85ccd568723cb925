/*
 * Tests the SHA-256 helpers: hex_digest for a whole buffer; the streaming Sha256 object, built by
 * create(), fed by update() and closed by finish() or finish_hex(); and file_hex_digest, which
 * reads a file. One-shot results are checked against published vectors, streaming results against
 * the one-shot digest, and file results against sha256sum run on the same file. Creation,
 * finishing and both digest functions return an expected, so failures arrive as text.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace sha = support::sha256;

// The digest of `bytes`, or the failure's text (which no digest equals).
std::string hex(std::string_view bytes) {
  auto digest = sha::hex_digest(bytes);
  return digest ? *digest : "failure: " + digest.error();
}

// FIPS 180-2 / NIST example vectors.
TEST(Sha256Test, MatchesPublishedVectors) {
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes spans many 64-byte compression blocks.
  EXPECT_EQ(hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, StreamingInAnyPiecesEqualsOneShot) {
  // A fixed seed gives the same data on every run, so a failing piece size can be reproduced.
  std::mt19937 random(7);
  // 300,001 is 4,687 blocks of 64 plus 33 bytes, so the last block is always partial whatever the
  // piece size.
  std::string data(300'001, '\0');
  for (auto& c : data) {
    c = static_cast<char>(random());
  }
  const std::string expected = hex(data);
  // 63, 64 and 65 straddle the 64-byte block. 299,999 leaves a final piece of 2 bytes.
  for (const std::size_t piece : {1uz, 63uz, 64uz, 65uz, 4096uz, 65536uz, 299'999uz}) {
    auto hasher = sha::Sha256::create().value();
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // substr clamps the last piece to what remains, so the final short piece is passed as is.
      hasher.update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(hasher.finish_hex().value(), expected) << piece;
  }
}

TEST(Sha256Test, FinishingTwiceIsAnError) {
  auto hasher = sha::Sha256::create().value();
  hasher.update("x");
  ASSERT_TRUE(hasher.finish().has_value());
  // After the first finish, a second finish returns an error rather than another digest.
  EXPECT_FALSE(hasher.finish().has_value());
}

class Sha256FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes out of one another's folder. TearDown removes
    // the folder with everything written to it.
    m_dir = std::filesystem::temp_directory_path() / ("velmora-sha256-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::filesystem::path write(std::string_view name, std::size_t size) {
    const auto path = m_dir / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) {
      // Adding i / 65536 shifts the pattern in each 64 KiB region, so a reader that repeated or
      // skipped a region would change the digest.
      out.put(static_cast<char>((i * 131 + i / 65536) & 0xFF));
    }
    return path;
  }

  std::filesystem::path m_dir;
};

// coreutils' sha256sum is the outside reference for files around the block size.
std::string sha256sum(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char buffer[65] = {};
  // Takes exactly the 64 hex characters the tool prints first. A failed popen or a shorter output
  // yields text that no digest equals.
  if (!pipe || std::fread(buffer, 1, 64, pipe.get()) != 64) {
    return "sha256sum failed";
  }
  return std::string(buffer, 64);
}

TEST_F(Sha256FileTest, FilesAroundTheBlockSizeMatchSha256sum) {
  // Sizes just below, at and just above 65,536, and its double, hit reads that end on or beside
  // that boundary. An empty file and a size over a million that is not a multiple of it are also
  // checked.
  for (const std::size_t size : {0uz, 1uz, 65'535uz, 65'536uz, 65'537uz, 131'072uz, 1'000'003uz}) {
    const auto path = write("file-" + std::to_string(size), size);
    const auto ours = sha::file_hex_digest(path);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    EXPECT_EQ(*ours, sha256sum(path)) << size;
  }
}

TEST_F(Sha256FileTest, UnreadableFilesAreReportedWithNameAndReason) {
  const auto missing = sha::file_hex_digest(m_dir / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot open " + (m_dir / "missing.bin").string() + ": No such file or directory");
  const auto directory = sha::file_hex_digest(m_dir);
  ASSERT_FALSE(directory.has_value());
  // A directory opens but fails when read, so its error says "cannot read" where a missing file
  // says "cannot open".
  EXPECT_EQ(directory.error(), "cannot read " + m_dir.string() + ": Is a directory");
}

}  // namespace
