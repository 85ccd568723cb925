#include "framework/gtk/indicator_library.hpp"

#include "support/loaded_library.hpp"

namespace framework::gtk::indicator_library {

std::expected<Functions, std::string> load(const char* file) {
    return support::loaded_library::load<Functions>(file, [file](void* handle, Functions& f) {
        using support::loaded_library::bind;
        // Each function under its own name, in the table's order.
#define VELMORA_INDICATOR_FUNCTION(name) {#name, bind(handle, #name, f.name)}
        return support::loaded_library::all_bound(file, {
            VELMORA_INDICATOR_FUNCTION(app_indicator_new),
            VELMORA_INDICATOR_FUNCTION(app_indicator_set_title),
            VELMORA_INDICATOR_FUNCTION(app_indicator_set_label),
            VELMORA_INDICATOR_FUNCTION(app_indicator_set_menu),
            VELMORA_INDICATOR_FUNCTION(app_indicator_set_status),
        });
#undef VELMORA_INDICATOR_FUNCTION
    });
}

Loaded library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::gtk::indicator_library
