#pragma once
// A library loaded when it is first needed instead of at start-up (see curl_library.hpp,
// archive_library.hpp, crypto_library.hpp, sodium_library.hpp and gtk/indicator_library.hpp):
// opening it, and looking up its functions.

#include <dlfcn.h>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace support::loaded_library {

// Opens `file` with every symbol bound now. Never closed: the library's functions may be in use on
// any thread for the life of the process. Failure: "cannot load <file>: <reason>".
[[nodiscard]] std::expected<void*, std::string> open(const char* file);

// One function looked up: its name, and whether the library has it.
struct Lookup {
    const char* name;
    bool found;
};

// Looks up `name` in `handle` as a function of the type of `slot`, and sets `slot` when found.
template <class Function>
Lookup bind(void* handle, const char* name, Function& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        return {name, false};
    }
    slot = reinterpret_cast<Function>(symbol);
    return {name, true};
}

// Succeeds when every function was found. Failure, for the first one that was not (in the list's
// order): "<file> has no function <name>".
[[nodiscard]] std::expected<void, std::string> all_found(const char* file, std::span<const Lookup> lookups);

// Opens `file` and fills a table of its functions: `bind_all(handle, table)` looks each one up
// with bind() and returns the lookups. The failures of open() and all_found().
template <class Functions, class BindAll>
std::expected<Functions, std::string> load(const char* file, const BindAll& bind_all) {
    const auto opened = open(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Functions functions;
    const std::vector<Lookup> lookups = bind_all(*opened, functions);
    if (auto found = all_found(file, lookups); !found) {
        return std::unexpected(std::move(found.error()));
    }
    return functions;
}

// The table of a library loaded once for the process (kept in a function-local static), or its
// failure.
template <class Functions>
std::expected<std::reference_wrapper<const Functions>, std::string> table(
    const std::expected<Functions, std::string>& loaded) {
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return std::cref(*loaded);
}

}  // namespace support::loaded_library
