#pragma once
// The one written form of a moment in UTC: "%Y-%m-%dT%H:%M:%SZ", as the
// audit trail, manifests, recordings and stores write it.
#include <cstdint>
#include <string>

namespace bf {

// A wall-clock time in seconds since the epoch.
std::string utc_stamp(std::int64_t epoch_seconds);
// Now.
std::string utc_now_stamp();

}  // namespace bf
