#pragma once
// Passwords given on the command line are readable by every local user in
// /proc/PID/cmdline for as long as the program runs. Once the arguments are
// copied for parsing, their values are wiped in the process's own argument
// area. The wipe only changes what others see: the parser works on the copy.
#include <string>
#include <vector>

namespace bf::cli {

// Overwrites with NUL bytes the values of the options named in `options`
// ("-P", "--password": "-P VALUE", "-PVALUE", "--password VALUE",
// "--password=VALUE" and abbreviations of the long name), and the first
// operand after any word in `operand_after` (a subcommand whose operand is a
// password). Scanning stops at "--". Wiping more than needed is harmless.
void scrub_secret_args(int argc, char** argv, const std::vector<std::string>& options,
                       const std::vector<std::string>& operand_after = {});

}  // namespace bf::cli
