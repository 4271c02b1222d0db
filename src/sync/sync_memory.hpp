#pragma once
// What one sync keeps of what it makes of the two trees (both scans, the
// plan, the errors), counted where each is kept, against one bound: a tree
// too large for the daemon ends its sync with an error naming the bound
// instead of taking the daemon's memory. Each count is an upper estimate of
// what the item takes, its share of the containers and of the walks over
// them included.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace bf {

// The bound of what one sync makes of its trees; its remote listings, while
// they are read, have one of their own (SftpLimits::client_bytes).
inline constexpr std::size_t SYNC_MEMORY_BOUND = 768u << 20;

class SyncMemory {
public:
    explicit SyncMemory(std::size_t bound = SYNC_MEMORY_BOUND) : bound_(bound) {}
    SyncMemory(const SyncMemory&) = delete;
    SyncMemory& operator=(const SyncMemory&) = delete;

    // Counts `bytes` more; past the bound throws SyncError, and so does
    // every later call. Safe from the scans' two threads at once.
    void take(std::size_t bytes);
    // One error text kept in a list.
    void take_error(std::string_view text) { take(ERROR_COST + heap_bytes(text.size())); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t bound() const { return bound_; }

    // What a string of `length` bytes keeps on the heap: none while it fits
    // in the string itself, else its bytes rounded up to malloc's chunks.
    static std::size_t heap_bytes(std::size_t length) { return length < 16 ? 0 : (length + 1 + 8 + 15) / 16 * 16; }
    // An error in a list: the string, twice for the list's growth.
    static constexpr std::size_t ERROR_COST = 2 * sizeof(std::string);

private:
    std::atomic<std::size_t> used_{0};
    std::size_t bound_;
};

// Counts into `memory` when there is one (a scan or plan made outside a
// sync's request, as in tests, counts nothing).
inline void take_memory(SyncMemory* memory, std::size_t bytes) {
    if (memory) memory->take(bytes);
}

}  // namespace bf
