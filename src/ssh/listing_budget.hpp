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
    // One entry of `dir`, its `nth` there ("." and ".." are kept, but not
    // counted in `nth`: a folder of as many entries as the bound is listed);
    // throws SftpStopped past a bound.
    virtual void count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) = 0;
    // Bytes kept for `dir` beside its entries (a link's target); throws
    // SftpStopped past the bound.
    virtual void count_bytes(const std::string& dir, std::size_t bytes) = 0;
};

// The `nth` of ListingBudget::count_entry for `e`, the one after `before`.
inline std::size_t nth_entry(std::size_t before, const DirEntry& e) {
    return e.name == "." || e.name == ".." ? before : before + 1;
}

}  // namespace bf
