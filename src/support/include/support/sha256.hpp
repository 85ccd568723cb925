#pragma once
// SHA-256 through OpenSSL's own SHA-256 functions (which use the CPU's SHA extensions where
// present), from libcrypto loaded by the first hash.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace support::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// Incremental hashing. A failure inside OpenSSL is remembered and reported by finish(); create()
// fails when libcrypto cannot be loaded (crypto_library.hpp gives the texts).
class Sha256 {
 public:
  [[nodiscard]] static std::expected<Sha256, std::string> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // Completes the hash. The object can then not be updated again.
  [[nodiscard]] std::expected<Digest, std::string> finish();
  [[nodiscard]] std::expected<std::string, std::string> finish_hex();

 private:
  struct Context;
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> m_context;
};

// Lower-case hexadecimal of any bytes.
[[nodiscard]] std::string to_hex(const Digest& digest);

// The digest of in-memory bytes as lower-case hex; fails only as create() and finish() do.
[[nodiscard]] std::expected<std::string, std::string> hex_digest(std::string_view bytes);

// The digest of a file's contents, read in blocks of 65,536 bytes. The error text names the file
// and the system's reason.
[[nodiscard]] std::expected<std::string, std::string> file_hex_digest(
    const std::filesystem::path& path);

inline constexpr std::size_t FILE_BLOCK_SIZE = 65536;

}  // namespace support::sha256
