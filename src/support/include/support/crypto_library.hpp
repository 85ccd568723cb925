#pragma once
// libcrypto (OpenSSL 3), loaded when SHA-256 is first used instead of at start-up: mapping and
// relocating it before main() costs the launch more than anything else the shell links beside
// GTK and WebKit. The types and constants still come from <openssl/sha.h>; only the functions
// come from the loaded library, through this table.

// OpenSSL 3 marks the plain SHA-256 functions deprecated in favour of EVP; sha256.cpp says why
// the shell uses them.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <expected>
#include <functional>
#include <string>

namespace support::crypto_library {

// The library file loaded: libcrypto's run-time name on Debian (package libssl3).
inline constexpr const char* LIBRARY_FILE = "libcrypto.so.3";

// The functions of libcrypto that the shell calls, under their own names.
struct Functions {
    decltype(&::SHA256_Init) SHA256_Init = nullptr;
    decltype(&::SHA256_Update) SHA256_Update = nullptr;
    decltype(&::SHA256_Final) SHA256_Final = nullptr;
};

// libcrypto's functions: the library is loaded by the first call, from any thread; the calls
// after it, also those made meanwhile, get the same result. The library stays loaded for the life
// of the process. A failure is final and names its cause:
//   "cannot load libcrypto.so.3: <reason>"
//   "libcrypto.so.3 has no function <name>"
[[nodiscard]] std::expected<std::reference_wrapper<const Functions>, std::string> library();

// Loads the functions from the library file `file`, with the messages above naming `file`: what
// library() does, given another file to show its failures.
[[nodiscard]] std::expected<Functions, std::string> load(const char* file);

}  // namespace support::crypto_library
