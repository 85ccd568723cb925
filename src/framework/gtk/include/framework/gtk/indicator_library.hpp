#pragma once
// libayatana-appindicator3, loaded when the first status-bar icon is made instead of at start-up:
// the library and what it brings (libayatana-indicator3, libayatana-ido3, libdbusmenu-glib,
// libdbusmenu-gtk3) serve nothing else, and mapping them cost every launch time before main(). The
// types and constants still come from <libayatana-appindicator/app-indicator.h>; only the functions
// come from the loaded library, through this table.

#include <expected>
#include <functional>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

namespace framework::gtk::indicator_library {

// The library file loaded: its run-time name on Debian (package libayatana-appindicator3-1).
inline constexpr const char* LIBRARY_FILE = "libayatana-appindicator3.so.1";

// The functions of the library that the status-bar icons call, under their own names.
struct Functions {
    decltype(&::app_indicator_new) app_indicator_new = nullptr;
    decltype(&::app_indicator_set_title) app_indicator_set_title = nullptr;
    decltype(&::app_indicator_set_label) app_indicator_set_label = nullptr;
    decltype(&::app_indicator_set_menu) app_indicator_set_menu = nullptr;
    decltype(&::app_indicator_set_status) app_indicator_set_status = nullptr;
};

using Loaded = std::expected<std::reference_wrapper<const Functions>, std::string>;

// The library's functions: the library is loaded by the first call, from any thread; the calls
// after it, also those made meanwhile, get the same result. The library stays loaded for the life
// of the process. A failure is final and names its cause:
//   "cannot load libayatana-appindicator3.so.1: <reason>"
//   "libayatana-appindicator3.so.1 has no function <name>"
[[nodiscard]] Loaded library();

// Loads the functions from the library file `file`, with the messages above naming `file`: what
// library() does, given another file to show its failures.
[[nodiscard]] std::expected<Functions, std::string> load(const char* file);

}  // namespace framework::gtk::indicator_library
