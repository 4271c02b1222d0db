// The fleetdeck program.
#include "cli/argscrub.hpp"
#include "core/nocore.hpp"
#include "fleetdeck/frame.hpp"

#include <string>
#include <vector>

// Copies the arguments into strings before the scrub is handed argv, so fleetdeck_main parses them
// as typed, whatever the scrub overwrites in place.
int main(int argc, char** argv) {
    bf::keep_memory_private();
    std::vector<std::string> args(argv, argv + argc);
    bf::cli::scrub_secret_args(argc, argv, {"-P", "--password", "-s", "--sudo-password"}, {"set-sudo-password"});
    bf::cli::set_argument_area(argc, argv);
    return bf::fleetdeck::fleetdeck_main(std::move(args));
}
