#pragma once
// A library loaded when it is first needed instead of at start-up (see curl_library.hpp and
// archive_library.hpp): opening it, and looking up its functions.

#include <dlfcn.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <string>

namespace support::loaded_library {

// Opens `file` with every symbol bound now. Never closed: the library's functions may be in use on
// any thread for the life of the process. Failure: "cannot load <file>: <reason>".
[[nodiscard]] std::expected<void*, std::string> open(const char* file);

// Looks up `name` in `handle` as a function of the type of `slot`; false when it has none.
template <class Function>
bool bind(void* handle, const char* name, Function& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

// One function looked up by bind().
struct Lookup {
    const char* name;
    bool bound;
};

// Fails on the first of `lookups` that was not found: "<file> has no function <name>".
[[nodiscard]] std::expected<void, std::string> all_bound(const char* file, std::initializer_list<Lookup> lookups);

// Opens `file` and fills a table of its functions: `bind_each(handle, table)` binds each one with
// bind() and answers with all_bound() over them, in the table's order. Fails with the first
// failure of open() or all_bound().
template <class Functions, class BindEach>
[[nodiscard]] std::expected<Functions, std::string> load(const char* file, BindEach bind_each) {
    const auto opened = open(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Functions functions;
    if (const std::expected<void, std::string> bound = bind_each(*opened, functions); !bound) {
        return std::unexpected(bound.error());
    }
    return functions;
}

// The table of a library loaded once for the process (kept in a function-local static), or why it
// could not be loaded.
template <class Functions>
[[nodiscard]] std::expected<std::reference_wrapper<const Functions>, std::string> table(
    const std::expected<Functions, std::string>& loaded) {
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return std::cref(*loaded);
}

}  // namespace support::loaded_library
