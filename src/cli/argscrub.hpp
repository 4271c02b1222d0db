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

// The process's own argument area, for scrub_parsed_secrets; main() names
// it. Without it scrub_parsed_secrets does nothing (a program run in-process
// by a test has no area of its own).
void set_argument_area(int argc, char** argv);

// Wipes what the parser took as passwords, whatever spelling brought them
// ("-fP pw", "-sPpw", "-- -pw"): every argument word that is one of
// `values`, and the tail of an option word that ends in one. Empty values
// are skipped.
void scrub_parsed_secrets(const std::vector<std::string>& values);

}  // namespace bf::cli
