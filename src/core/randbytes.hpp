#pragma once
// Random bytes for keys, salts, nonces, secrets and name tags: the kernel's
// CSPRNG, so that no caller needs a crypto library just for these.
#include <cstddef>
#include <string>

namespace bf {

// Fills `n` bytes at `p` (retrying after signals and short reads); returns
// 0, or the errno of the call that failed. Without `wait_for_entropy` a
// kernel not yet seeded (very early at boot) gives EAGAIN instead of blocking.
int fill_random(void* p, std::size_t n, bool wait_for_entropy = true);

// `n` random bytes; throws std::runtime_error(`failure`) when there are none.
std::string random_bytes(std::size_t n, const char* failure = "Cannot generate random bytes.");

// `n` random bytes as 2n lower-case hexadecimal digits; throws like
// random_bytes.
std::string random_hex(std::size_t n, const char* failure = "Cannot generate random bytes.");

}  // namespace bf
