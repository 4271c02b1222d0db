#pragma once
// The exit-code reference printed by fleetdeck, runbolt and shipcrate for
// --exit-codes, and the tool name and version the programs show.
#include <string>

namespace bf {

// Name of the product as the programs print it in banners and --version.
const std::string& tool_name();
// The product version (the one of core/version.hpp).
const std::string& version_string();
// "<tool name> <version>": the --version line of every program.
std::string version_text();
// "=== <tool name> <program> v<version> - AI Help ===" and a line break:
// the first line of a program's agent help.
std::string ai_help_title(const std::string& program);
// The agent help's paragraph on the daemon that runbolt and shipcrate
// need, with its line breaks.
extern const char* const CLIENT_PREREQUISITE_DOC;

// The whole reference, one text for the three programs, without a final
// line break (the programs add one when printing).
extern const char* const EXIT_CODES_DOC;

}  // namespace bf
