#pragma once
// SHA-256 digests as lower-case hexadecimal: of a stream fed piece by piece,
// of bytes in memory, of what a descriptor reads to its end.
#include <openssl/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // Starts over, as if new.
    void reset();
    void update(const char* p, std::size_t n);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of what came so far; reset() before feeding more.
    std::string hex();

private:
    EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view bytes);

// The digest of what `fd` reads from where it stands to its end; none when
// a read fails, its errno then in `read_errno`.
std::optional<std::string> sha256_fd(int fd, int* read_errno = nullptr);

}  // namespace bf
