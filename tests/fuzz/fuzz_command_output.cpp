// What a running command prints, as its output stream takes it: standard
// output and error in slices of any size, with pauses between, on a
// terminal or not, streamed or collected, with a sudo password to give or
// none. Whatever the command prints:
//   - each stream comes out byte for byte (a terminal's CR LF as LF), less
//     only the sudo prompt the password answered and its echo (and a
//     prompt that refused it), and never more than was held back for
//     that;
//   - the password goes to the command at most once, only when one was
//     given and never after its input ended; no message holds the
//     password when the command never printed it;
//   - text that was UTF-8 goes out in messages that are UTF-8 (no
//     character cut between two).
#include "core/pyform.hpp"
#include "fuzz_support.hpp"
#include "ssh/command_output.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string PASSWORD = "pw-Fuzz!9";

// What a terminal's line discipline leaves of the stream: CR LF as LF.
std::string as_read(const std::string& raw, bool pty) {
    if (!pty) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
}

bool is_subsequence(const std::string& small, const std::string& big) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < big.size() && j < small.size(); ++i)
        if (big[i] == small[j]) ++j;
    return j == small.size();
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// The patterns a connection may have learnt or been given.
std::vector<std::string> own_patterns(std::uint8_t which) {
    switch (which % 4) {
        case 1: return {R"((?i)password for \w+:\s*$)"};
        case 2: return {"[unclosed", R"(Passwort:\s*$)"};
        case 3: return {"", R"((^|\r)\[sudo\] [^\r\n]*:\s*$)"};
        default: return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    bf::CommandOutput::Setup setup;
    setup.pty = choice & 1;
    setup.realtime = choice & 2;
    if (choice & 4) setup.sudo_password = PASSWORD;
    const std::uint8_t patterns = choice >> 3;
    setup.own_patterns = [patterns] { return own_patterns(patterns); };

    std::string out[2];   // what came out of each stream
    std::string said;     // every message, as text
    bool utf8_kept = true;  // each output message is UTF-8
    const bf::MessageSink sink = [&](const bf::json& m) {
        said += bf::json_line(m);
        const std::string type = m.at("type").get<std::string>();
        if (type == "output") {
            const std::string& d = m.at("data").get_ref<const std::string&>();
            out[m.at("stream") == "stdout" ? 0 : 1] += d;
            utf8_kept = utf8_kept && bf::is_valid_utf8(d);
        } else if (type == "result") {
            out[0] = m.at("stdout").get<std::string>();
            out[1] = m.at("stderr").get<std::string>();
        }
    };
    using Clock = bf::CommandOutput::Clock;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    bf::CommandOutput co(setup, sink, now);
    std::string raw[2];
    int passwords = 0;
    bool ended = co.input_ended();
    // Bytes the stream may hold back at a time: a line that may become a
    // prompt, a CR, part of a character, a possible echo.
    const std::size_t held_most = bf::PromptHold::LIMIT + PASSWORD.size() + 8;
    for (bool done = false; !done;) {
        const std::uint8_t c = in.byte();
        done = in.rest().empty();
        static constexpr int STEP_MS[4] = {0, 50, 350, 3500};
        now += std::chrono::milliseconds(STEP_MS[c % 4]);
        const std::string o = c & 4 ? in.text() : std::string();
        const std::string e = c & 8 ? in.text() : std::string();
        raw[0] += o;
        raw[1] += e;
        const auto input = co.slice(o, e, done, now);
        if (input.password) {
            PROMISE(setup.sudo_password && !ended);
            ++passwords;
        }
        if (input.end) ended = true;
        if (setup.realtime && passwords == 0)
            for (int i = 0; i < 2; ++i) PROMISE(as_read(raw[i], setup.pty).size() <= out[i].size() + held_most);
    }
    co.finish(0);

    PROMISE(passwords <= 1);
    bool utf8_in = true;
    for (int i = 0; i < 2; ++i) {
        const std::string read = as_read(raw[i], setup.pty);
        utf8_in = utf8_in && bf::is_valid_utf8(raw[i]);
        if (passwords == 0) {
            PROMISE(out[i] == read);
        } else {
            // Less a prompt and its echo, and perhaps a second prompt.
            PROMISE(is_subsequence(out[i], read));
            PROMISE(read.size() - out[i].size() <= 2 * held_most);
        }
    }
    if (utf8_in) PROMISE(utf8_kept);
    if (count_of(raw[0] + "\n" + raw[1], PASSWORD) == 0) PROMISE(count_of(said, PASSWORD) == 0);
    return 0;
}
