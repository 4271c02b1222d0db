/*
 * Turns a member name into 64 bits that depend on its bytes, its length and a process-wide key.
 * The first call draws that key, from random bytes or else from clocks and a stack address, and
 * later calls reuse it. Hashes therefore differ between runs and must not be stored.
 */
#include "core/jsonmap.hpp"

#include "core/randbytes.hpp"

#include <chrono>
#include <cstring>

namespace bf {

namespace {

struct HashKey {
    std::uint64_t k0, k1;
};

HashKey draw_key() {
    HashKey k{};
    if (fill_random(&k, sizeof k, false) != 0) {
        // Only very early at boot: still different from run to run.
        const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k.k0 = t ^ reinterpret_cast<std::uintptr_t>(&k);
        k.k1 = (t << 17) ^ static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return k;
}

// b must stay within 1 to 63: a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Assembled bytewise, so neither alignment nor the machine's byte order matters.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::uint64_t json_key_hash(std::string_view key) noexcept {
    // Initialised once even when threads race; a changed key would lose members already indexed.
    static const HashKey k = draw_key();
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k.k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k.k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k.k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const auto* in = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t n = key.size();
    const unsigned char* end = in + (n - n % 8);
    for (; in != end; in += 8) {
        const std::uint64_t m = load_le64(in);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The length modulo 256 fills the top byte, above at most 7 tail bytes: 13 bytes give one full
    // word and 5 here.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = 0; i < n % 8; ++i) b |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace bf
