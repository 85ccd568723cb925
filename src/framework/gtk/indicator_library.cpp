/*
 * Looks up the app indicator functions in a shared library at run time, once per process, and
 * hands out either the table or the reason it could not be loaded.
 */
#include "framework/gtk/indicator_library.hpp"

#include "support/loaded_library.hpp"

namespace framework::gtk::indicator_library {

// Binds each of the five named symbols into the table; support::loaded_library::load decides how a
// failed lookup is reported.
std::expected<Functions, std::string> load(const char* file) {
    return support::loaded_library::load<Functions>(file, [](void* handle, Functions& f) {
        using support::loaded_library::bind;
        return std::vector<support::loaded_library::Lookup>{
            bind(handle, "app_indicator_new", f.app_indicator_new),
            bind(handle, "app_indicator_set_title", f.app_indicator_set_title),
            bind(handle, "app_indicator_set_label", f.app_indicator_set_label),
            bind(handle, "app_indicator_set_menu", f.app_indicator_set_menu),
            bind(handle, "app_indicator_set_status", f.app_indicator_set_status),
        };
    });
}

// Every call builds its table from the same stored result, so a failed load is never retried.
Loaded library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::gtk::indicator_library
