#pragma once
// libsodium, loaded when an update's signature is first checked instead of at start-up: minisign's
// own BLAKE2b-512 and Ed25519 serve nothing else. The types and constants still come from
// <sodium.h>; only the functions come from the loaded library, through this table.

#include <sodium.h>

#include <expected>
#include <functional>
#include <string>

namespace framework::sodium_library {

// The library file loaded: libsodium's run-time name on Debian (package libsodium23).
inline constexpr const char* LIBRARY_FILE = "libsodium.so.23";

// The functions of libsodium that the update's signature check calls, under their own names.
struct Functions {
    decltype(&::sodium_init) sodium_init = nullptr;
    decltype(&::crypto_generichash_init) crypto_generichash_init = nullptr;
    decltype(&::crypto_generichash_update) crypto_generichash_update = nullptr;
    decltype(&::crypto_generichash_final) crypto_generichash_final = nullptr;
    decltype(&::crypto_sign_verify_detached) crypto_sign_verify_detached = nullptr;
};

// libsodium's functions: the library is loaded and set up (sodium_init) by the first call, from
// any thread; the calls after it, also those made meanwhile, get the same result. The library
// stays loaded for the life of the process. A failure is final and names its cause:
//   "cannot load libsodium.so.23: <reason>"
//   "libsodium.so.23 has no function <name>"
//   "libsodium.so.23 failed its set-up"
[[nodiscard]] std::expected<std::reference_wrapper<const Functions>, std::string> library();

// Loads the functions from the library file `file`, with the first two messages above naming
// `file`: what library() does before the set-up, given another file to show its failures.
[[nodiscard]] std::expected<Functions, std::string> load(const char* file);

}  // namespace framework::sodium_library
