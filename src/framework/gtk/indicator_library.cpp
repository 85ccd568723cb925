#include "framework/gtk/indicator_library.hpp"

#include "support/loaded_library.hpp"

namespace framework::gtk::indicator_library {

std::expected<Functions, std::string> load(const char* file) {
    const auto opened = support::loaded_library::open(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    void* handle = *opened;
    Functions f;
    using support::loaded_library::bind;
    // Each function under its own name, in the table's order.
#define VELMORA_INDICATOR_FUNCTION(name) {#name, bind(handle, #name, f.name)}
    const auto bound = support::loaded_library::all_bound(file, {
        VELMORA_INDICATOR_FUNCTION(app_indicator_new),
        VELMORA_INDICATOR_FUNCTION(app_indicator_set_title),
        VELMORA_INDICATOR_FUNCTION(app_indicator_set_label),
        VELMORA_INDICATOR_FUNCTION(app_indicator_set_menu),
        VELMORA_INDICATOR_FUNCTION(app_indicator_set_status),
    });
#undef VELMORA_INDICATOR_FUNCTION
    if (!bound) {
        return std::unexpected(bound.error());
    }
    return f;
}

Loaded library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    if (!LOADED) {
        return std::unexpected(LOADED.error());
    }
    return std::cref(*LOADED);
}

}  // namespace framework::gtk::indicator_library
