/*
 * Binds the three SHA-256 entry points from a shared library into a Functions table. library()
 * loads it at most once per process and gives every caller either a reference to that one table or
 * the stored load error.
 */
#include "support/crypto_library.hpp"

#include "support/loaded_library.hpp"

namespace support::crypto_library {

std::expected<Functions, std::string> load(const char* file) {
    return loaded_library::load<Functions>(file, [](void* handle, Functions& f) {
        using loaded_library::bind;
        return std::vector<loaded_library::Lookup>{
            bind(handle, "SHA256_Init", f.SHA256_Init),
            bind(handle, "SHA256_Update", f.SHA256_Update),
            bind(handle, "SHA256_Final", f.SHA256_Final),
        };
    });
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    return loaded_library::table(LOADED);
}

}  // namespace support::crypto_library
