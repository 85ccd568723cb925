/*
 * Loads the libarchive shared library at run time and binds, into a Functions table, the functions
 * used to read gzip-compressed tar archives and write their entries to disk. load pairs each
 * exported symbol name with the member it fills. library loads LIBRARY_FILE once per process and
 * hands every caller either a reference to that one table or the load error.
 */
#include "framework/archive_library.hpp"

#include "support/loaded_library.hpp"

namespace framework::archive_library {

std::expected<Functions, std::string> load(const char* file) {
    // Each bind names one exported symbol and the Functions member it fills. The whole list is
    // returned to loaded_library::load together with the handle it came from.
    return support::loaded_library::load<Functions>(file, [](void* handle, Functions& f) {
        using support::loaded_library::bind;
        return std::vector<support::loaded_library::Lookup>{
            bind(handle, "archive_read_new", f.archive_read_new),
            bind(handle, "archive_read_free", f.archive_read_free),
            bind(handle, "archive_read_support_filter_gzip", f.archive_read_support_filter_gzip),
            bind(handle, "archive_read_support_format_tar", f.archive_read_support_format_tar),
            bind(handle, "archive_read_open_fd", f.archive_read_open_fd),
            bind(handle, "archive_read_next_header", f.archive_read_next_header),
            bind(handle, "archive_read_data_block", f.archive_read_data_block),
            bind(handle, "archive_write_disk_new", f.archive_write_disk_new),
            bind(handle, "archive_write_disk_set_options", f.archive_write_disk_set_options),
            bind(handle, "archive_write_header", f.archive_write_header),
            bind(handle, "archive_write_data_block", f.archive_write_data_block),
            bind(handle, "archive_write_finish_entry", f.archive_write_finish_entry),
            bind(handle, "archive_write_close", f.archive_write_close),
            bind(handle, "archive_write_free", f.archive_write_free),
            bind(handle, "archive_error_string", f.archive_error_string),
            bind(handle, "archive_errno", f.archive_errno),
            bind(handle, "archive_entry_pathname", f.archive_entry_pathname),
            bind(handle, "archive_entry_set_pathname", f.archive_entry_set_pathname),
            bind(handle, "archive_entry_hardlink", f.archive_entry_hardlink),
            bind(handle, "archive_entry_set_hardlink", f.archive_entry_set_hardlink),
            bind(handle, "archive_entry_symlink", f.archive_entry_symlink),
            bind(handle, "archive_entry_filetype", f.archive_entry_filetype),
            bind(handle, "archive_entry_size", f.archive_entry_size),
            bind(handle, "archive_entry_size_is_set", f.archive_entry_size_is_set),
            bind(handle, "archive_entry_perm", f.archive_entry_perm),
            bind(handle, "archive_entry_set_perm", f.archive_entry_set_perm),
        };
    });
}

std::expected<std::reference_wrapper<const Functions>, std::string> library() {
    // Loaded once per process, thread-safe by the rules of function-local statics.
    static const std::expected<Functions, std::string> LOADED = load(LIBRARY_FILE);
    return support::loaded_library::table(LOADED);
}

}  // namespace framework::archive_library
