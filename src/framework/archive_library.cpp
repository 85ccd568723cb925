#include "framework/archive_library.hpp"

#include "support/loaded_library.hpp"

namespace framework::archive_library {

std::expected<Functions, std::string> load(const char* file) {
    return support::loaded_library::load<Functions>(file, [file](void* handle, Functions& f) {
        using support::loaded_library::bind;
        // Each function under its own name, in the table's order.
#define VELMORA_ARCHIVE_FUNCTION(name) {#name, bind(handle, #name, f.name)}
        return support::loaded_library::all_bound(file, {
            VELMORA_ARCHIVE_FUNCTION(archive_read_new),
            VELMORA_ARCHIVE_FUNCTION(archive_read_free),
            VELMORA_ARCHIVE_FUNCTION(archive_read_support_filter_gzip),
            VELMORA_ARCHIVE_FUNCTION(archive_read_support_format_tar),
            VELMORA_ARCHIVE_FUNCTION(archive_read_open_memory),
            VELMORA_ARCHIVE_FUNCTION(archive_read_open_fd),
            VELMORA_ARCHIVE_FUNCTION(archive_read_next_header),
            VELMORA_ARCHIVE_FUNCTION(archive_read_data_block),
            VELMORA_ARCHIVE_FUNCTION(archive_write_disk_new),
            VELMORA_ARCHIVE_FUNCTION(archive_write_disk_set_options),
            VELMORA_ARCHIVE_FUNCTION(archive_write_header),
            VELMORA_ARCHIVE_FUNCTION(archive_write_data_block),
            VELMORA_ARCHIVE_FUNCTION(archive_write_finish_entry),
            VELMORA_ARCHIVE_FUNCTION(archive_write_close),
            VELMORA_ARCHIVE_FUNCTION(archive_write_free),
            VELMORA_ARCHIVE_FUNCTION(archive_error_string),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_pathname),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_set_pathname),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_hardlink),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_set_hardlink),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_symlink),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_filetype),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_size),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_size_is_set),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_perm),
            VELMORA_ARCHIVE_FUNCTION(archive_entry_set_perm),
        });
#undef VELMORA_ARCHIVE_FUNCTION
    });
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::archive_library
