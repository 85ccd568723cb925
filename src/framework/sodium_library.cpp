#include "framework/sodium_library.hpp"

#include <fmt/format.h>

#include "support/loaded_library.hpp"

namespace framework::sodium_library {
namespace {

std::expected<Functions, std::string> load_and_set_up() {
    auto functions = load(LIBRARY_FILE);
    if (!functions) {
        return functions;
    }
    // 0 for the first set-up, 1 when something else in the process already did it.
    if (functions->sodium_init() < 0) {
        return std::unexpected(fmt::format("{} failed its set-up", LIBRARY_FILE));
    }
    return functions;
}

}  // namespace

std::expected<Functions, std::string> load(const char* file) {
    return support::loaded_library::load<Functions>(file, [](void* handle, Functions& f) {
        using support::loaded_library::bind;
        return std::vector<support::loaded_library::Lookup>{
            bind(handle, "sodium_init", f.sodium_init),
            bind(handle, "crypto_generichash_init", f.crypto_generichash_init),
            bind(handle, "crypto_generichash_update", f.crypto_generichash_update),
            bind(handle, "crypto_generichash_final", f.crypto_generichash_final),
            bind(handle, "crypto_sign_verify_detached", f.crypto_sign_verify_detached),
        };
    });
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Set up once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load_and_set_up();
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::sodium_library
