#pragma once
// The daemon's log: every record of every logger to a size-rotated file in
// the configuration directory and to standard error, one format; the audit
// trail is the INFO records of "brackenfold.audit", one JSON object each.
#include "core/jsonform.hpp"

#include <cstdint>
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

// "%Y-%m-%dT%H:%M:%SZ" of a wall-clock time in seconds since the epoch.
std::string utc_stamp(std::int64_t epoch_seconds);

}  // namespace bf
