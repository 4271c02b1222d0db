/*
 * Adds to one running total that is not lowered again, even when the call throws, so later calls
 * throw too.
 */
#include "sync/sync_memory.hpp"

#include "sync/sync_manager.hpp"

namespace bf {

void SyncMemory::take(std::size_t bytes) {
    // fetch_add returns the total from before, so adding bytes again gives this call's own sum
    // whatever another thread adds meanwhile.
    const std::size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= bound_) return;
    // Whole MiB are shortened: 768u << 20 reads "768 MiB", 1000 reads "1000 bytes".
    const std::string bound =
        bound_ % (1u << 20) == 0 ? std::to_string(bound_ >> 20) + " MiB" : std::to_string(bound_) + " bytes";
    throw SyncError("the sync would hold more than " + bound +
                    " for the scans of both trees, its plan and its errors (the bound of one sync); nothing was "
                    "synced. Sync a tree this large a folder at a time.");
}

}  // namespace bf
