/*
 * Opens shared libraries with dlopen and checks that each looked-up function was found, turning
 * every failure into a readable message.
 */
#include "support/loaded_library.hpp"

#include <fmt/format.h>

namespace support::loaded_library {

std::expected<void*, std::string> open(const char* file) {
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror reports the latest dl failure but may return null, so a fallback keeps the
        // message complete.
        const char* reason = ::dlerror();
        return std::unexpected(
            fmt::format("cannot load {}: {}", file, reason != nullptr ? reason : "unknown reason"));
    }
    return handle;
}

std::expected<void, std::string> all_bound(const char* file, std::initializer_list<Lookup> lookups) {
    for (const Lookup& lookup : lookups) {
        if (!lookup.bound) {
            return std::unexpected(fmt::format("{} has no function {}", file, lookup.name));
        }
    }
    return {};
}

}  // namespace support::loaded_library
