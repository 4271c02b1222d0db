#pragma once
// Bytes as lower-case hexadecimal: digests, keys, secrets and tags.
#include <cstddef>
#include <string>
#include <string_view>

namespace bf {

std::string hex_lower(const unsigned char* p, std::size_t n);
inline std::string hex_lower(std::string_view bytes) {
    return hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace bf
