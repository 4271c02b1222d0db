#pragma once
// The daemon's log: every record of every logger to a size-rotated file in
// the configuration directory and to standard error, one format; the audit
// trail is the INFO records of "brackenfold.audit", one JSON object each.
#include "core/jsonform.hpp"
#include "core/utctime.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bf {

// Installs the two outputs; an unknown level name means INFO.
void _setup_logging(const std::string& level_name, std::uint64_t max_bytes = 5242880, int backup_count = 3);

// Level value of a name (case-insensitive); INFO when it names none.
int parse_level_name(const std::string& name);

using AuditFields = std::vector<std::pair<std::string, json>>;
// Writes {fields..., "event", "ts"} as one record of "brackenfold.audit".
void _audit(const std::string& event, const AuditFields& fields);

// A budget of log records per time window for what a local client without
// the secret can cause: beyond it records are only counted, so that nobody
// can push the owner's records out of the rotated log. Thread-safe.
class LogBudget {
public:
    LogBudget(std::size_t per_window, double window_seconds);
    // Records refused in a window that is over, and when that window began.
    struct Overdue {
        long count = 0;
        std::int64_t since = 0;  // wall clock, seconds since the epoch
    };
    // Whether one more record fits the current window; `overdue` receives
    // the count of a finished window (to be reported first), once.
    bool take(Overdue& overdue);
    // The count of a finished window, once (for a periodic look); with
    // `all`, of the current one too (at shutdown).
    Overdue take_overdue(bool all = false);

private:
    Overdue roll_locked(double now);
    std::mutex mu_;
    const std::size_t per_window_;
    const double window_;
    double start_ = -1;  // monotonic seconds; < 0: no window yet
    std::int64_t start_wall_ = 0;
    std::size_t used_ = 0;
    long refused_ = 0;
};

// Failed authentications: one "auth_failed" record each up to
// AUTH_FAILED_PER_MINUTE a minute; the rest are counted and written as one
// "auth_failed_suppressed" record ("count", "since") once the minute is over.
inline constexpr std::size_t AUTH_FAILED_PER_MINUTE = 60;
void _audit_auth_failed(const std::string& client_addr, bool has_auth);
// Log lines about connections that sent no secret (malformed lines, time-
// outs): the same kind of budget, summed up in one WARNING record.
inline constexpr std::size_t UNAUTHENTICATED_LINES_PER_MINUTE = 60;
bool _unauthenticated_line_allowed();
// Writes the counts of finished windows (with `all`, of the current ones
// too); for a periodic caller and for shutdown.
void _flush_suppressed_records(bool all = false);

}  // namespace bf
