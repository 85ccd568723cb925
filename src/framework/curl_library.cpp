/*
 * Loads libcurl at run time and binds the curl_global_init, curl_easy_* and curl_easy_strerror
 * functions into a Functions table. load binds the symbols of any given file and fails if one of
 * them is missing. load_and_set_up also runs the global set-up on LIBRARY_FILE. library() does
 * this once and caches either the table or the error, which later calls get again.
 */
#include "framework/curl_library.hpp"

#include <fmt/format.h>

#include "support/loaded_library.hpp"

namespace framework::curl {
namespace {

using support::loaded_library::bind;

std::expected<Functions, std::string> load_and_set_up() {
    auto functions = load(LIBRARY_FILE);
    if (!functions) {
        return functions;
    }
    // A failed global set-up turns the whole load into an error, so callers never get a table
    // whose library is not initialised.
    if (const CURLcode code = functions->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return std::unexpected(fmt::format("{} failed its global set-up: {}", LIBRARY_FILE,
                                           functions->easy_strerror(code)));
    }
    return functions;
}

}  // namespace

std::expected<Functions, std::string> load(const char* file) {
    // Never closed: a library's global set-up cannot be undone safely while any thread may use it.
    return support::loaded_library::load<Functions>(file, [file](void* handle, Functions& functions) {
        return support::loaded_library::all_bound(file, {
            {"curl_global_init", bind(handle, "curl_global_init", functions.global_init)},
            {"curl_easy_init", bind(handle, "curl_easy_init", functions.easy_init)},
            {"curl_easy_cleanup", bind(handle, "curl_easy_cleanup", functions.easy_cleanup)},
            {"curl_easy_setopt", bind(handle, "curl_easy_setopt", functions.easy_setopt)},
            {"curl_easy_perform", bind(handle, "curl_easy_perform", functions.easy_perform)},
            {"curl_easy_getinfo", bind(handle, "curl_easy_getinfo", functions.easy_getinfo)},
            {"curl_easy_strerror", bind(handle, "curl_easy_strerror", functions.easy_strerror)},
        });
    });
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Set up once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load_and_set_up();
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::curl
