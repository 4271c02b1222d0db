/*
 * Wraps OpenSSL's digest context to give SHA-256 as hexadecimal text; both free functions feed a
 * local Sha256 and finish it with hex.
 */
#include "core/sha256.hpp"

#include "core/hexform.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace bf {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here; a
        // null one is accepted.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

void Sha256::update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return hex_lower(md, len);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

std::optional<std::string> sha256_fd(int fd, int* read_errno) {
    Sha256 h;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read has delivered nothing, so the digest still matches the
            // descriptor's position.
            if (errno == EINTR) continue;
            if (read_errno) *read_errno = errno;
            return std::nullopt;
        }
        if (n == 0) return h.hex();
        h.update(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace bf
