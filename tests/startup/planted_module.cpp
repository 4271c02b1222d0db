// A library someone else planted: when any program loads it, it leaves a
// mark in the file that BRK_PLANTED_MARKER names.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted() {
    const char* marker = ::getenv("BRK_PLANTED_MARKER");
    if (!marker) return;
    int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, "loaded\n", 7);
    ::close(fd);
}
