#pragma once
// libarchive, loaded when an update package is first unpacked instead of at start-up: the library
// and what it brings (nettle, libacl, libxml2's users...) serve nothing else. The types and
// constants still come from <archive.h>; only the functions come from the loaded library, through
// this table.

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <functional>
#include <string>

namespace framework::archive_library {

// The library file loaded: libarchive's run-time name on Debian (package libarchive13).
inline constexpr const char* LIBRARY_FILE = "libarchive.so.13";

// The functions of libarchive that unpacking a package calls, under their own names.
struct Functions {
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
    decltype(&::archive_read_open_fd) archive_read_open_fd = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_data_block) archive_read_data_block = nullptr;
    decltype(&::archive_write_disk_new) archive_write_disk_new = nullptr;
    decltype(&::archive_write_disk_set_options) archive_write_disk_set_options = nullptr;
    decltype(&::archive_write_header) archive_write_header = nullptr;
    decltype(&::archive_write_data_block) archive_write_data_block = nullptr;
    decltype(&::archive_write_finish_entry) archive_write_finish_entry = nullptr;
    decltype(&::archive_write_close) archive_write_close = nullptr;
    decltype(&::archive_write_free) archive_write_free = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_errno) archive_errno = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_set_pathname) archive_entry_set_pathname = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_set_hardlink) archive_entry_set_hardlink = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_size) archive_entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) archive_entry_size_is_set = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
    decltype(&::archive_entry_set_perm) archive_entry_set_perm = nullptr;
};

// libarchive's functions: the library is loaded by the first call, from any thread; the calls
// after it, also those made meanwhile, get the same result. The library stays loaded for the life
// of the process. A failure is final and names its cause:
//   "cannot load libarchive.so.13: <reason>"
//   "libarchive.so.13 has no function <name>"
[[nodiscard]] std::expected<std::reference_wrapper<const Functions>, std::string> library();

// Loads the functions from the library file `file`, with the messages above naming `file`: what
// library() does, given another file to show its failures.
[[nodiscard]] std::expected<Functions, std::string> load(const char* file);

}  // namespace framework::archive_library
