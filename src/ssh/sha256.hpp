#pragma once
// SHA-256 of a stream, whole and piece by piece.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bf {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out.push_back(digits[md[i] >> 4]);
            out.push_back(digits[md[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// The SHA-256 of each piece (pieces starting at `starts`, the last running
// to the end) of what passes through; pieces past the end are empty.
class PieceSha256 {
public:
    explicit PieceSha256(std::vector<std::uint64_t> starts) : starts_(std::move(starts)) {}
    void update(const char* p, size_t n) {
        while (n > 0) {
            const std::uint64_t end = done_.size() + 1 < starts_.size() ? starts_[done_.size() + 1] : UINT64_MAX;
            const size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, end - at_));
            piece_.update(p, take);
            p += take;
            n -= take;
            at_ += take;
            if (at_ == end) {
                done_.push_back(piece_.hex());
                piece_.reset();
            }
        }
    }
    // Every piece's digest; call once, after the last update.
    std::vector<std::string> finish() {
        while (done_.size() < starts_.size()) {
            done_.push_back(piece_.hex());
            piece_.reset();
        }
        return std::move(done_);
    }

private:
    std::vector<std::uint64_t> starts_;
    Sha256 piece_;
    std::uint64_t at_ = 0;
    std::vector<std::string> done_;
};

}  // namespace bf
