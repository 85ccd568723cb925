/*
 * Reads minisign public keys and signature files, and checks signatures with libsodium's Ed25519
 * and BLAKE2b. Text is split into lines, each payload line goes through a strict base64 decoder,
 * and fixed byte offsets give the algorithm tag, the key id and the key or signature. Each
 * verification first matches the key id and checks the global signature over the signature bytes
 * and the trusted comment. A legacy signature then covers the data itself, and a prehashed one
 * covers its BLAKE2b-512 digest, which Blake2b512 can build piece by piece before verify_prehashed
 * is called.
 */
#include "framework/updater_minisign.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "framework/sodium_library.hpp"

namespace framework::updater {
namespace {

// The parsers test these with starts_with on the first and third lines; the trusted comment they
// keep is the text after its prefix.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Far above anything minisign writes (its comments stop at 1 KiB), low enough that a hostile
// manifest cannot make the reader work on megabytes.
constexpr std::size_t MAX_TEXT_BYTES = 16 * 1024;

// Maps the standard alphabet to 0–63 and everything else, '=' included, to -1; decode_base64
// handles padding itself.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Splits at "\n", dropping one "\r" before each break; a final break ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Checks that `signature` is the key's Ed25519 signature of `message`, with libsodium's
// verification (minisign's own); `mismatch` is the failure when it is not.
std::expected<void, std::string> check_ed25519(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                                               std::span<const std::uint8_t> message, const char* mismatch) {
    const auto sodium = sodium_library::library();
    if (!sodium) {
        return std::unexpected(sodium.error());
    }
    if (sodium->get().crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                                  key.key.data()) != 0) {
        return std::unexpected(mismatch);
    }
    return {};
}

}  // namespace

// Decodes four characters into up to three bytes; empty text decodes to no bytes. '=' is accepted
// only in the last group, in its third or fourth place, and once it appears every later character
// must be '=' too.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected("base64 text whose length is not a multiple of 4");
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                ++padding;
                values[j] = 0;
                continue;
            }
            if (padding > 0) {
                return std::unexpected("base64 text with data after its padding");
            }
            values[j] = base64_value(c);
            if (values[j] < 0) {
                return std::unexpected("base64 text with a character outside the alphabet");
            }
        }
        // The bits that padding drops must be zero: one text per byte string, as minisign writes it.
        if ((padding == 1 && (values[2] & 0x3) != 0) || (padding == 2 && (values[1] & 0xF) != 0)) {
            return std::unexpected("base64 text with stray bits before its padding");
        }
        // For "TQ==", T=19 and Q=16 give group 0x4D0000, so one byte 0x4D is kept; Q's low four
        // bits are zero, as the check above requires.
        std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                              (static_cast<std::uint32_t>(values[1]) << 12) |
                              (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        // Two padding characters keep one byte, one keeps two, and none keeps three.
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

// Prints the id bytes last to first in uppercase hex, so bytes 01 02 … 08 print as
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += fmt::format("{:02X}", *it);
    }
    return text;
}

// Needs exactly two lines. The key line must decode to 42 bytes: the tag "Ed", an 8-byte key id at
// offset 2 and the 32-byte key at offset 10. The comment line's text is not kept.
std::expected<PublicKey, std::string> PublicKey::parse_file(std::string_view text) {
    if (text.size() > MAX_TEXT_BYTES) {
        return std::unexpected("the public key text is too long");
    }
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        return std::unexpected("the public key is not a minisign public key file (a comment line and a key line)");
    }
    auto bytes = decode_base64(lines[1]);
    if (!bytes) {
        return std::unexpected("the public key line is not valid: " + bytes.error());
    }
    if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected("the public key is not a minisign Ed25519 key");
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

// The configured form is the whole key file, comment line included, encoded once more in base64;
// after decoding it must meet every rule of parse_file.
std::expected<PublicKey, std::string> PublicKey::parse_config(std::string_view base64_text) {
    if (base64_text.size() > MAX_TEXT_BYTES) {
        return std::unexpected("the public key text is too long");
    }
    auto file = decode_base64(base64_text);
    if (!file) {
        return std::unexpected("the public key is not valid base64: " + file.error());
    }
    return parse_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// The second line must decode to 74 bytes: a 2-byte tag, the key id at offset 2 and the 64-byte
// signature at offset 10. "Ed" marks a signature over the data itself, "ED" one over its
// BLAKE2b-512 digest, and any other tag is refused. The fourth line must decode to exactly 64
// bytes.
std::expected<Signature, std::string> Signature::parse(std::string_view text) {
    if (text.size() > MAX_TEXT_BYTES) {
        return std::unexpected("the signature text is too long");
    }
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return std::unexpected(
            "the signature is not a minisign signature file (comment, signature, trusted comment, global signature)");
    }
    auto signature_bytes = decode_base64(lines[1]);
    if (!signature_bytes) {
        return std::unexpected("the signature line is not valid: " + signature_bytes.error());
    }
    if (signature_bytes->size() != 74) {
        return std::unexpected("the signature line does not hold an algorithm, a key id and a signature");
    }
    Signature signature;
    if ((*signature_bytes)[0] == 'E' && (*signature_bytes)[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else if ((*signature_bytes)[0] == 'E' && (*signature_bytes)[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    std::copy_n(signature_bytes->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(signature_bytes->begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global = decode_base64(lines[3]);
    if (!global) {
        return std::unexpected("the global signature line is not valid: " + global.error());
    }
    if (global->size() != 64) {
        return std::unexpected("the global signature line does not hold a signature");
    }
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

namespace {

// A key id mismatch is refused before any cryptography, and the error names both ids. Otherwise
// the global signature is checked over the 64 signature bytes followed by the trusted comment, so
// an altered comment fails.
std::expected<void, std::string> check_key_and_comment(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("the signature was made with key {}, but the configured key is {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return check_ed25519(key, signature.global_signature, global_message,
                         "the trusted comment does not match its signature");
}

}  // namespace

// libsodium's BLAKE2b (the implementation minisign itself uses) picks the CPU's vector
// instructions at run time; OpenSSL 3's is plain C and hashes a package about a third slower.
struct Blake2b512::State {
    explicit State(const sodium_library::Functions& functions) : sodium(functions) {}
    const sodium_library::Functions& sodium;
    crypto_generichash_state state{};
};

// Returns an error only when sodium_library cannot provide its functions; the state starts as
// unkeyed BLAKE2b with libsodium's largest output length.
std::expected<Blake2b512, std::string> Blake2b512::create() {
    const auto sodium = sodium_library::library();
    if (!sodium) {
        return std::unexpected(sodium.error());
    }
    auto state = std::make_unique<State>(sodium->get());
    state->sodium.crypto_generichash_init(&state->state, nullptr, 0, crypto_generichash_BYTES_MAX);
    return Blake2b512(std::move(state));
}
Blake2b512::Blake2b512(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
Blake2b512::~Blake2b512() = default;

// May be called any number of times; the result equals hashing the pieces joined in order.
void Blake2b512::update(std::span<const std::uint8_t> data) {
    m_state->sodium.crypto_generichash_update(&m_state->state, data.data(), data.size());
}

Blake2bDigest Blake2b512::digest() const {
    // Finishing consumes the state: finish a copy, so that more data may follow.
    crypto_generichash_state copy = m_state->state;
    Blake2bDigest digest{};
    m_state->sodium.crypto_generichash_final(&copy, digest.data(), digest.size());
    return digest;
}

// A prehashed signature hashes all of `data` and passes the digest to verify_prehashed. A legacy
// one checks the key and comment here, then the Ed25519 signature over `data` itself.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        auto hash = Blake2b512::create();
        if (!hash) {
            return std::unexpected(hash.error());
        }
        hash->update(data);
        return verify_prehashed(key, signature, hash->digest());
    }
    if (auto checked = check_key_and_comment(key, signature); !checked) {
        return checked;
    }
    return check_ed25519(key, signature.signature, data, "the package does not match its signature");
}

// Key id and global signature are checked before the algorithm, so a legacy signature made with
// another key reports the key mismatch, not the algorithm.
std::expected<void, std::string> verify_prehashed(const PublicKey& key, const Signature& signature,
                                                  const Blake2bDigest& digest) {
    if (auto checked = check_key_and_comment(key, signature); !checked) {
        return checked;
    }
    if (signature.algorithm != SignatureAlgorithm::Prehashed) {
        return std::unexpected("a legacy signature covers the data itself, not its BLAKE2b-512");
    }
    return check_ed25519(key, signature.signature, digest, "the package does not match its signature");
}

}  // namespace framework::updater
