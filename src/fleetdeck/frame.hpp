#pragma once
// The frame of fleetdeck: its command-line tree, the table routing each
// command to its handler, the agent help and the program's main.
#include "cli/argparser.hpp"
#include "fleetdeck/commands.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using SubcommandMap = std::map<std::string, CommandHandler>;

// The whole command-line grammar: global options, the 23 commands and their
// action levels.
std::unique_ptr<cli::ArgParser> build_parser();

// Command name -> handler: the 23 commands of the parser, one entry each. A
// command the parser accepts but a table lacks is refused at dispatch
// ("Error: Unknown subcommand ...", status 1).
const SubcommandMap& SUBCOMMAND_MAP();

// The agent help (-? / --help-ai), ending with a line break. Built on first
// use; main() builds it before anything else so that the credential-store
// line reflects the start of the run.
const std::string& AI_HELP();
// Builds the text afresh, asking the credential store once.
std::string build_ai_help();

// Prints the exit-code reference and ends the program with status 0.
[[noreturn]] void _print_exit_codes_and_exit(std::ostream& out = std::cout);

// One run of the program. `argv` is the process's argument list including
// the program path. Returns the exit status; end-of-program requests from
// the parser and the handlers become their status, any other escaping error
// a diagnostic on `err` and status 1.
int fleetdeck_main(std::vector<std::string> argv, std::ostream& out = std::cout, std::ostream& err = std::cerr,
                   const SubcommandMap& commands = SUBCOMMAND_MAP());

}  // namespace bf::fleetdeck
