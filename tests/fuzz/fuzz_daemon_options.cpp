// The daemon's own command line, as its start-up parses it: options, their
// values and help requests, written where they go.
#include "core/exit.hpp"
#include "daemon/cli.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::vector<std::string> args = in.texts();
    std::ostringstream out, err;
    try {
        (void)bf::_parse_args(args, out, err);
    } catch (const bf::ProgramExit&) {
        // help, version or a usage error: the text went to out or err
    }
    return 0;
}
