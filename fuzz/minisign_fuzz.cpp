// The minisign readers (public key file, configured key, signature file, base64) must never crash
// on a hostile manifest's or configuration's text; base64 that decodes must encode back to the
// same text, and a parsed signature goes through the whole verification without crashing.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/updater_minisign.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace framework::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = decode_base64(text)) {
    std::string encoded(4 * ((bytes->size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes->data(),
                                       static_cast<int>(bytes->size()));
    encoded.resize(static_cast<std::size_t>(length));
    check(encoded == text);
  }

  const auto from_file = PublicKey::parse_file(text);
  const auto from_config = PublicKey::parse_config(text);
  check(from_file || !from_file.error().empty());
  check(from_config || !from_config.error().empty());

  if (const auto signature = Signature::parse(text)) {
    PublicKey key;
    key.key_id = signature->key_id;  // so that verification goes past the key id
    const auto verified = verify(key, *signature, std::span<const std::uint8_t>(data, size));
    check(!verified.has_value() || verified.has_value());
  }
  return 0;
}
