#pragma once
// libcurl, loaded when the update download first needs it instead of at start-up: the library
// and its dependency chain (GnuTLS, p11-kit, nettle, LDAP, SSH, RTMP, SASL: about 3 MB resident)
// serve nothing else. The types and constants still come from <curl/curl.h>; only the functions
// come from the loaded library, through this table.

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <string>

namespace framework::curl {

// The library file loaded: libcurl's run-time name on Debian (package libcurl4).
inline constexpr const char* LIBRARY_FILE = "libcurl.so.4";

// The functions of libcurl that the update download calls, with libcurl's own signatures.
struct Functions {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// libcurl's functions: the library is loaded and set up (curl_global_init) by the first call,
// from any thread; the calls after it, also those made meanwhile, get the same result. The
// library stays loaded for the life of the process. A failure is final and names its cause:
//   "cannot load libcurl.so.4: <reason>"
//   "libcurl.so.4 has no function <name>"
//   "libcurl.so.4 failed its global set-up: <libcurl's text>"
[[nodiscard]] std::expected<std::reference_wrapper<const Functions>, std::string> library();

// Loads the functions from the library file `file` without setting it up, with the messages
// above naming `file`: what library() does first, given another file to show its failures.
// A library that loads stays loaded for the life of the process.
[[nodiscard]] std::expected<Functions, std::string> load(const char* file);

}  // namespace framework::curl
