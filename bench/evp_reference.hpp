#pragma once
// The reference side of the SHA-256 comparisons: OpenSSL's EVP interface used directly, with the
// algorithm fetched once (EVP_sha256() would look it up again on every initialisation, which is
// not the hashing being compared).

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

inline const EVP_MD* sha256_md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

inline std::string hex(const unsigned char* digest, unsigned size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// Open, read 64 KiB blocks into a buffer, EVP digest, close; empty when the file cannot be opened.
inline std::string evp_file_digest(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), sha256_md(), nullptr);
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(65536);
  for (;;) {
    const auto n = ::read(fd, buffer.get(), 65536);
    if (n <= 0) {
      break;
    }
    EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return hex(digest, size);
}

inline std::string evp_memory_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_md(), nullptr);
  return hex(digest, size);
}

}  // namespace bench
