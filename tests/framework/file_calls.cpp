#include "file_calls.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace file_calls {
namespace {

std::mutex RECORD_MUTEX;
std::atomic<bool> RECORDING{false};
std::vector<std::string> RECORDED;
// Set only in a child process, before the calls it watches.
std::string KILL_INSIDE;
std::atomic<bool> KILLING{false};

// The C library's definition of `name`: the next one after this program's.
template <class Function>
Function next(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "file_calls: no function %s after this program's\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

std::string fd_path(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string("?");
}

std::string absolute(int dirfd, const char* path) {
    if (path[0] == '/') {
        return path;
    }
    return (dirfd == AT_FDCWD ? std::filesystem::current_path().string() : fd_path(dirfd)) + "/" + path;
}

bool watching() { return RECORDING.load() || KILLING.load(); }

void note(std::string call) {
    if (!RECORDING.load()) {
        return;
    }
    std::lock_guard lock(RECORD_MUTEX);
    RECORDED.push_back(std::move(call));
}

// Runs a removal of `path` and notes it; ends the process right after it when it removed
// something inside the watched folder.
template <class Call>
int removing(const std::string& path, Call call) {
    note("remove " + path);
    const int result = call();
    if (result == 0 && KILLING.load() && path.starts_with(KILL_INSIDE)) {
        ::kill(::getpid(), SIGKILL);
    }
    return result;
}

}  // namespace

void start_recording() {
    std::lock_guard lock(RECORD_MUTEX);
    RECORDED.clear();
    RECORDING.store(true);
}

std::vector<std::string> stop_recording() {
    RECORDING.store(false);
    std::lock_guard lock(RECORD_MUTEX);
    return std::exchange(RECORDED, {});
}

void kill_at_first_removal_in(const std::filesystem::path& folder) {
    KILL_INSIDE = std::filesystem::weakly_canonical(folder).string() + "/";
    KILLING.store(true);
}

}  // namespace file_calls

using file_calls::absolute;
using file_calls::fd_path;
using file_calls::next;
using file_calls::note;
using file_calls::removing;
using file_calls::watching;

extern "C" {

int fsync(int fd) {
    if (watching()) {
        note("fsync " + fd_path(fd));
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    if (watching()) {
        note("rename " + absolute(AT_FDCWD, from) + " " + absolute(AT_FDCWD, to));
    }
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int unlink(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("unlink");
    if (watching()) {
        return removing(absolute(AT_FDCWD, path), [&] { return real(path); });
    }
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    if (watching()) {
        return removing(absolute(dirfd, path), [&] { return real(dirfd, path, flags); });
    }
    return real(dirfd, path, flags);
}

int rmdir(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("rmdir");
    if (watching()) {
        return removing(absolute(AT_FDCWD, path), [&] { return real(path); });
    }
    return real(path);
}

int remove(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("remove");
    if (watching()) {
        return removing(absolute(AT_FDCWD, path), [&] { return real(path); });
    }
    return real(path);
}

}  // extern "C"
