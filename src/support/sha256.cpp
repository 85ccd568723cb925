#include "support/sha256.hpp"

// OpenSSL's own SHA-256 functions, without its provider machinery: fetching the digest through
// EVP loads and sets up every algorithm of the default provider (about 2 MB resident, and the
// time to fetch), where the shell needs SHA-256 alone at start-up. The block function is the same
// (with the CPU's SHA extensions where present). OpenSSL 3 marks these functions deprecated in
// favour of EVP; they remain part of its interface. libcrypto itself is loaded by the first hash
// (crypto_library.hpp).
#include "support/crypto_library.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "support/fd.hpp"
#include "support/text.hpp"

namespace support::sha256 {

struct Sha256::Context {
  explicit Context(const crypto_library::Functions& functions) : crypto(functions) {}
  const crypto_library::Functions& crypto;
  SHA256_CTX state{};
  bool failed = false;
  bool finished = false;
};

Sha256::Sha256(std::unique_ptr<Context> context) : m_context(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::create() {
  const auto crypto = crypto_library::library();
  if (!crypto) {
    return std::unexpected(crypto.error());
  }
  auto context = std::make_unique<Context>(crypto->get());
  if (context->crypto.SHA256_Init(&context->state) != 1) {
    return std::unexpected(std::string("SHA-256 is not available from OpenSSL"));
  }
  return Sha256(std::move(context));
}

void Sha256::update(std::string_view bytes) {
  if (m_context->failed || m_context->finished) {
    m_context->failed = true;
    return;
  }
  if (!bytes.empty() &&
      m_context->crypto.SHA256_Update(&m_context->state, bytes.data(), bytes.size()) != 1) {
    m_context->failed = true;
  }
}

std::expected<Digest, std::string> Sha256::finish() {
  if (m_context->finished) {
    return std::unexpected(std::string("SHA-256 was already finished"));
  }
  m_context->finished = true;
  if (m_context->failed) {
    return std::unexpected(std::string("SHA-256 update failed inside OpenSSL"));
  }
  Digest digest{};
  static_assert(std::tuple_size_v<Digest> == SHA256_DIGEST_LENGTH);
  if (m_context->crypto.SHA256_Final(digest.data(), &m_context->state) != 1) {
    return std::unexpected(std::string("SHA-256 finish failed inside OpenSSL"));
  }
  return digest;
}

std::expected<std::string, std::string> Sha256::finish_hex() {
  auto digest = finish();
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return to_hex(*digest);
}

std::string to_hex(const Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return out;
}

std::expected<std::string, std::string> hex_digest(std::string_view bytes) {
  auto hasher = Sha256::create();
  if (!hasher) {
    return std::unexpected(std::move(hasher.error()));
  }
  hasher->update(bytes);
  return hasher->finish_hex();
}

std::expected<std::string, std::string> file_hex_digest(const std::filesystem::path& path) {
  const auto failure = [&](std::string_view what, int error) {
    return std::unexpected(std::string(what) + " " + path.string() + ": " + text::os_error_text(error));
  };
  const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return failure("cannot open", errno);
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto hasher = Sha256::create();
  if (!hasher) {
    return std::unexpected(std::move(hasher.error()));
  }
  std::vector<char> block(FILE_BLOCK_SIZE);
  while (true) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure("cannot read", errno);
    }
    if (got == 0) {
      break;
    }
    hasher->update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return hasher->finish_hex();
}

}  // namespace support::sha256
