#pragma once
// A library loaded when it is first needed instead of at start-up (see curl_library.hpp,
// archive_library.hpp, crypto_library.hpp and sodium_library.hpp): opening it, and looking up its
// functions.

#include <dlfcn.h>

#include <expected>
#include <initializer_list>
#include <string>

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
[[nodiscard]] std::expected<void, std::string> all_found(const char* file, std::initializer_list<Lookup> lookups);

}  // namespace support::loaded_library
