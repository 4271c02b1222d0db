// Argument vectors of fleetdeck, runbolt and shipcrate: the repair of
// command lines mangled by MSYS2 shells, then each program's parser.
#include "core/exit.hpp"
#include "fleetdeck/frame.hpp"
#include "fuzz_support.hpp"
#include "runbolt/runbolt.hpp"
#include "shipcrate/shipcrate.hpp"
#include "startup/msys.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const bf::cli::ArgParser& parser(std::uint8_t which) {
    static const auto fleetdeck = bf::fleetdeck::build_parser();
    static const auto runbolt = bf::build_parser();
    static const auto shipcrate = bf::shipcrate::build_parser();
    switch (which % 3) {
        case 0: return *fleetdeck;
        case 1: return *runbolt;
        default: return *shipcrate;
    }
}

void parse(std::uint8_t which, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    try {
        bf::cli::ParsedArgs parsed = parser(which).parse_args(args, out, err);
    } catch (const bf::ProgramExit&) {
        // help, version or a usage error: the text went to out or err
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::fuzz::Input in(data, size);
    const std::uint8_t which = in.byte();
    std::vector<std::string> args;
    if (in.byte() & 1) {
        // Under MSYS2: the installation prefix and the temporary directory
        // as the environment gives them, then the arguments.
        const std::string prefix = in.text(), temp = in.text();
        args = in.texts();
        for (auto& a : args) a = bf::unmangle_arg(a, prefix, temp);
    } else {
        args = in.texts();
    }
    parse(which, args);
    return 0;
}
