/*
 * Copies the arguments before scrub_secret_args works on argv, so runbolt_main can still parse a
 * password given there.
 */
#include "cli/argscrub.hpp"
#include "core/nocore.hpp"
#include "runbolt/runbolt.hpp"

int main(int argc, char** argv) {
    bf::keep_memory_private();
    std::vector<std::string> args(argv, argv + argc);
    bf::cli::scrub_secret_args(argc, argv, {"-P", "--sudo-password"});
    bf::cli::set_argument_area(argc, argv);
    return bf::runbolt_main(std::move(args));
}
