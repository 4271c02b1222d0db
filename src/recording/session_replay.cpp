/*
 * Loads a whole recording into memory, checks its last line against an HMAC over the bytes before
 * it, and only then parses and prints the output chunks. The order matters: nothing of the header
 * or the events is read before the HMAC has matched, and the events are collected in full before
 * the first is printed, so a malformed line gives an error and no partial playback. Refusals go
 * through one lambda that writes the message and hands back the exit code.
 */
#include "recording/session_replay.hpp"

#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "recording/session_recorder.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace bf {

namespace {

struct Event {
    double t = 0;
    std::string data;
};

// Pads to eight characters so the stamps line up: 12.5 gives "[  12.500s] ". A huge value is cut
// at the buffer's end by snprintf.
std::string stamp(double t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "[%8.3fs] ", t);
    return buf;
}

}  // namespace

int do_replay(const std::string& file, const std::string& mode, double speed,
              const std::optional<std::string>& hmac_key, const ReplayIo& io) {
    std::ostream& out = io.out ? *io.out : std::cout;
    std::ostream& err = io.err ? *io.err : std::cerr;
    // Output is flushed first so that the message follows it when both streams share a terminal.
    auto fail = [&](const std::string& msg, int code) {
        out.flush();
        err << msg << "\n";
        err.flush();
        return code;
    };
    if (mode != "realtime" && mode != "text" && mode != "json")
        return fail("Error: Unknown replay mode '" + mode + "'.", REPLAY_BAD_INPUT);
    // NaN fails the comparison and infinity the isfinite test. The other modes never use the
    // speed.
    if (mode == "realtime" && !(speed > 0 && std::isfinite(speed)))
        return fail("Error: Playback speed must be a positive number.", REPLAY_BAD_INPUT);

    std::optional<std::string> content;
    try {
        content = read_file(file);
    } catch (const std::exception& e) {
        return fail("Error: Cannot read recording " + file + ": " + e.what(), REPLAY_BAD_INPUT);
    }
    if (!content) return fail("Error: Recording not found: " + file, REPLAY_BAD_INPUT);

    // The HMAC line is the last one; it covers every byte before it.
    std::string& text = *content;
    if (text.empty() || text.back() != '\n') {
        return fail("Error: Recording integrity check failed: the recording is incomplete (no HMAC line).",
                    REPLAY_INTEGRITY_FAILED);
    }
    // The search starts before the final newline: in "A\nB\n" it finds index 1, so the body is the
    // first 2 bytes and the trailer is "B". For a lone "\n" the start wraps round to npos, the
    // newline itself is found and the trailer is empty.
    const std::size_t cut = text.rfind('\n', text.size() - 2);
    const std::size_t body_len = cut == std::string::npos ? 0 : cut + 1;
    std::string stored_mac;
    try {
        json trailer = json_parse(text.substr(body_len, text.size() - body_len - 1));
        if (trailer.is_object() && trailer.size() == 1 && trailer.contains("hmac") && trailer["hmac"].is_string())
            stored_mac = trailer["hmac"].get<std::string>();
    } catch (const std::exception&) {
    }
    if (stored_mac.empty() || body_len == 0) {
        return fail("Error: Recording integrity check failed: the recording is incomplete (no HMAC line).",
                    REPLAY_INTEGRITY_FAILED);
    }
    if (!hmac_key || hmac_key->empty()) {
        return fail("Error: Cannot verify the recording: its integrity key is not available.",
                    REPLAY_INTEGRITY_FAILED);
    }
    const std::string actual = recording_hmac_hex(*hmac_key, std::string_view(text).substr(0, body_len));
    // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both;
    // its time does not depend on where they differ.
    if (actual.size() != stored_mac.size() || CRYPTO_memcmp(actual.data(), stored_mac.data(), actual.size()) != 0)
        return fail(REPLAY_TAMPERED_MESSAGE, REPLAY_INTEGRITY_FAILED);

    // Verified content: parse the header and the events.
    std::vector<Event> events;
    std::size_t pos = 0;
    int line_no = 0;
    while (pos < body_len) {
        // The body ends just after a newline, so one is found on each pass.
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        json j;
        try {
            j = json_parse(line);
        } catch (const std::exception&) {
            return fail("Error: Malformed recording line " + std::to_string(line_no) + ".", REPLAY_BAD_INPUT);
        }
        if (line_no == 1) {
            if (!j.is_object() || !j.contains("sshrec"))
                return fail("Error: Not a session recording: " + file, REPLAY_BAD_INPUT);
            continue;
        }
        if (!j.is_object() || !j.contains("t") || !j["t"].is_number() || !j.contains("data") ||
            !j["data"].is_string())
            return fail("Error: Malformed recording line " + std::to_string(line_no) + ".", REPLAY_BAD_INPUT);
        events.push_back({j["t"].get<double>(), j["data"].get<std::string>()});
    }

    if (mode == "json") {
        for (const auto& e : events) {
            json ev = json::object();
            ev["t"] = e.t;
            ev["type"] = "output";
            ev["data"] = e.data;
            out << json_line(ev) << "\n";
        }
    } else if (mode == "text") {
        for (const auto& e : events) {
            out << stamp(e.t) << e.data;
            if (e.data.empty() || e.data.back() != '\n') out << "\n";
        }
    } else {
        auto sleep = io.sleep ? io.sleep : [](double s) {
            std::this_thread::sleep_for(std::chrono::duration<double>(s));
        };
        double prev = 0;
        for (const auto& e : events) {
            // At speed 2, chunks at 1.0 and 3.0 are (3 - 1) / 2 = 1 second apart. The first chunk
            // waits for its own offset, and one that goes back in time is printed without a pause.
            const double gap = (e.t - prev) / speed;
            if (gap > 0) {
                // Shows the earlier chunks before the pause instead of after it.
                out.flush();
                sleep(gap);
            }
            prev = e.t;
            out << e.data;
        }
    }
    out.flush();
    return REPLAY_OK;
}

}  // namespace bf
