#pragma once
// The daemon's command line and its help text for AI agents.
#include "cli/argparser.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bf {

inline constexpr const char* TOOL_NAME = "Brackenfold";

struct DaemonOptions {
    int port = 0;
    std::optional<std::string> socket_path;
    std::string log_level = "INFO";
    std::optional<std::int64_t> inactivity_timeout;
    std::optional<std::int64_t> max_sessions;
    std::optional<std::string> pty_term;
    bool help_ai = false;
};

std::unique_ptr<cli::ArgParser> build_daemon_parser();

// Parses the arguments (without the program name). Usage errors end the
// program with status 2, -h/--help and --version with 0 (bf::ProgramExit).
DaemonOptions _parse_args(const std::vector<std::string>& args, std::ostream& out = std::cout,
                          std::ostream& err = std::cerr);

// The agent help, ending with a line break.
const std::string& _AI_HELP();

}  // namespace bf
