#include "support/crypto_library.hpp"

#include "support/loaded_library.hpp"

namespace support::crypto_library {

std::expected<Functions, std::string> load(const char* file) {
    const auto opened = loaded_library::open(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    void* handle = *opened;
    Functions f;
    using loaded_library::bind;
    const auto found = loaded_library::all_found(file, {
        bind(handle, "SHA256_Init", f.SHA256_Init),
        bind(handle, "SHA256_Update", f.SHA256_Update),
        bind(handle, "SHA256_Final", f.SHA256_Final),
    });
    if (!found) {
        return std::unexpected(found.error());
    }
    return f;
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    if (!LOADED) {
        return std::unexpected(LOADED.error());
    }
    return std::cref(*LOADED);
}

}  // namespace support::crypto_library
