// minisign public keys and signatures, and their verification (Ed25519 and BLAKE2b-512 with
// libsodium, as minisign itself does them; the library is loaded by the first verification, see
// sodium_library.hpp).
//
// A public key file is an untrusted comment line and the base64 of "Ed", the key id (8 bytes) and
// the Ed25519 key (32 bytes). The application configuration holds the base64 of that whole file.
// A signature file is an untrusted comment line, the base64 of the algorithm ("Ed": the signature
// covers the data itself; "ED": it covers the BLAKE2b-512 of the data), the key id and the
// signature (64 bytes), a trusted comment line, and the base64 of the global signature: Ed25519
// over the signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework::updater {

using KeyId = std::array<std::uint8_t, 8>;

// Strict base64 (RFC 4648 alphabet, padding required to a multiple of four characters).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);
// The key id as minisign prints it: the 8 bytes read as a little-endian number, 16 upper-case
// hexadecimal digits.
[[nodiscard]] std::string key_id_text(const KeyId& id);

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // The text of a public key file (comment line, key line).
    [[nodiscard]] static std::expected<PublicKey, std::string> parse_file(std::string_view text);
    // The configured form: the base64 of a public key file's text.
    [[nodiscard]] static std::expected<PublicKey, std::string> parse_config(std::string_view base64_text);
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // The text of a signature file.
    [[nodiscard]] static std::expected<Signature, std::string> parse(std::string_view text);
};

using Blake2bDigest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 computed piece by piece, as data arrives.
class Blake2b512 {
public:
    // Fails only when libsodium cannot be loaded (sodium_library.hpp gives the texts).
    [[nodiscard]] static std::expected<Blake2b512, std::string> create();
    Blake2b512(Blake2b512&&) noexcept;
    Blake2b512& operator=(Blake2b512&&) noexcept;
    ~Blake2b512();
    void update(std::span<const std::uint8_t> data);
    // The digest of everything given so far (more may follow).
    [[nodiscard]] Blake2bDigest digest() const;

private:
    struct State;
    explicit Blake2b512(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Checks the key id, the global signature over the trusted comment, then the data. Fails also
// when libsodium cannot be loaded, with the texts of sodium_library.hpp.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                                      std::span<const std::uint8_t> data);
// The same for a prehashed signature, given the data's BLAKE2b-512 only; a legacy signature,
// which covers the data itself, is refused.
[[nodiscard]] std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                                const Blake2bDigest& digest);

}  // namespace framework::updater
