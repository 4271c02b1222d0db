#pragma once
// The bounds a client's listings are counted against.
#include "core/dir_entry.hpp"

#include <cstddef>
#include <string>

namespace bf {

// What a client keeps of its listings, counted as it comes against its
// bounds.
class ListingBudget {
public:
    virtual ~ListingBudget() = default;
    // One entry of `dir`, its `nth` there ("." and ".." too); throws
    // SftpStopped past a bound.
    virtual void count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) = 0;
    // Bytes kept for `dir` beside its entries (a link's target); throws
    // SftpStopped past the bound.
    virtual void count_bytes(const std::string& dir, std::size_t bytes) = 0;
};

}  // namespace bf
