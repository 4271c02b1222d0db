/*
 * Fills buffers from the kernel's getrandom; random_bytes and random_hex build on fill_random and
 * turn its error number into an exception.
 */
#include "core/randbytes.hpp"

#include "core/hexform.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace bf {

int fill_random(void* p, std::size_t n, bool wait_for_entropy) {
    auto* out = static_cast<unsigned char*>(p);
    std::size_t got = 0;
    while (got < n) {
        // One call may deliver less than asked, so each round requests only the bytes still open
        // after the first got.
        ssize_t r = ::getrandom(out + got, n - got, wait_for_entropy ? 0 : GRND_NONBLOCK);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

std::string random_bytes(std::size_t n, const char* failure) {
    std::string b(n, '\0');
    if (fill_random(b.data(), n) != 0) throw std::runtime_error(failure);
    return b;
}

std::string random_hex(std::size_t n, const char* failure) { return hex_lower(random_bytes(n, failure)); }

}  // namespace bf
