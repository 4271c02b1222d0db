#pragma once
// Plays a session recording back after checking its HMAC line.
//   "realtime": the output chunks as they came, paused by their recorded
//               gaps divided by the speed;
//   "text":     one "[   1.234s] " line per chunk;
//   "json":     one JSON object per chunk: {"t": 1.234, "type": "output", "data": "..."}.
// Exit codes: 0 played; 1 the file is missing, unreadable or not a recording,
// or the mode or speed is invalid; 2 the recording cannot be verified (no
// key, no HMAC line, or an HMAC that does not match).
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace bf {

inline constexpr int REPLAY_OK = 0;
inline constexpr int REPLAY_BAD_INPUT = 1;
inline constexpr int REPLAY_INTEGRITY_FAILED = 2;

inline constexpr const char* REPLAY_TAMPERED_MESSAGE =
    "Error: Recording integrity check failed: HMAC mismatch (the file was modified).";

struct ReplayIo {
    std::ostream* out = nullptr;                  // null: standard output
    std::ostream* err = nullptr;                  // null: standard error
    std::function<void(double seconds)> sleep;    // empty: real sleep
};

int do_replay(const std::string& file, const std::string& mode = "realtime", double speed = 1.0,
              const std::optional<std::string>& hmac_key = std::nullopt, const ReplayIo& io = {});

}  // namespace bf
