// Session recordings: the reader's integrity line and, behind a valid HMAC
// (computed here with a fixed key, as the recorder would), the parsing of
// the events in every replay mode.
#include "fuzz_support.hpp"
#include "recording/session_recorder.hpp"
#include "recording/session_replay.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

// A fixed integrity key for the signed inputs.
const std::string KEY = "fuzz-recording-key-0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    std::string content(in.rest());
    if (choice & 1) {
        // Signed: the HMAC line the recorder writes after the body.
        if (!content.empty() && content.back() != '\n') content += '\n';
        content += "{\"hmac\": \"" + bf::recording_hmac_hex(KEY, content) + "\"}\n";
    }
    const auto file = dir / "session.rec";
    bf::fuzz::write_file(file, content);
    static const char* const modes[] = {"realtime", "text", "json"};
    const char* mode = modes[(choice >> 1) % 3];
    std::ostringstream out, err;
    bf::ReplayIo io{&out, &err, [](double) {}};
    (void)bf::do_replay(file.string(), mode, (choice & 0x80) ? 0.5 : 1000.0, KEY, io);
    return 0;
}
