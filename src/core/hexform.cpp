/*
 * Writes each byte as two digits, high half first: 0x1f gives "1f", no bytes an empty string.
 */
#include "core/hexform.hpp"

namespace bf {

std::string hex_lower(const unsigned char* p, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += DIGITS[p[i] >> 4];
        out += DIGITS[p[i] & 15];
    }
    return out;
}

}  // namespace bf
