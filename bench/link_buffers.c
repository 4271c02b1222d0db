/* Preloaded into the delayed link's hub and filter by bench/wan.sh: the
 * datagram sockets they pass packets through get buffers of a router's
 * size (LINK_SOCKET_BYTES, default 4 MiB, about a round trip of a gigabit
 * link at 30 ms) instead of the system's 208 KiB. With those, a burst that
 * arrives faster than the filter forwards it (it does both directions in
 * one thread) was dropped after about 90 packets: one packet in five of a
 * sync of many small files, with no loss asked of the link. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*next)(int, int, int);
    if (!next) next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    const int fd = next(domain, type, protocol);
    if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM) {
        const char *want = getenv("LINK_SOCKET_BYTES");
        const int bytes = want ? atoi(want) : 4 << 20;
        /* Beyond net.core.[rw]mem_max the kernel takes its maximum. */
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return fd;
}
