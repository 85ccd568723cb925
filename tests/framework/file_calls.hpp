// Watches the file system calls of this test program. The program defines fsync, rename, unlink,
// unlinkat, rmdir and remove itself (file_calls.cpp): the framework code linked into it, and the
// C++ library's file system functions, reach the C library's through these definitions. That lets
// a test see the order of the calls an install makes, and end a child process at the very call
// that a crash would interrupt.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace file_calls {

// Records every watched call from now on as "fsync <path>", "rename <from> <to>" or
// "remove <path>" (paths absolute, as the kernel names them), dropping an earlier record.
void start_recording();
// Stops recording; the calls recorded, in order.
[[nodiscard]] std::vector<std::string> stop_recording();

// For a child process: ends it with SIGKILL right after it first removes anything inside `folder`.
void kill_at_first_removal_in(const std::filesystem::path& folder);

}  // namespace file_calls
