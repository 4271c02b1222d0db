#pragma once
// SHA-256 of a stream piece by piece.
#include "core/sha256.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bf {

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
