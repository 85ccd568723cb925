// A module that leaves a mark when it is loaded: put beside the page channel's module, it shows
// whether a web process of the program loaded it (WebKit loads every module of that folder). The
// mark goes to the file that E2E_FOREIGN_MODULE_MARKER names.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

__attribute__((constructor)) static void leave_mark() {
    const char* marker = std::getenv("E2E_FOREIGN_MODULE_MARKER");
    if (marker == nullptr) {
        return;
    }
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static constexpr char LINE[] = "loaded\n";
        (void)!::write(fd, LINE, std::strlen(LINE));
        ::close(fd);
    }
}
