/*
 * Breaks the seconds down in UTC with gmtime_r and formats the parts, so 0 gives
 * "1970-01-01T00:00:00Z".
 */
#include "core/utctime.hpp"

#include <ctime>

namespace bf {

std::string utc_stamp(std::int64_t epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utc_now_stamp() { return utc_stamp(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace bf
