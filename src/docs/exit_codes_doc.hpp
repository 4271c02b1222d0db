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

// The whole reference, one text for the three programs, without a final
// line break (the programs add one when printing).
extern const char* const EXIT_CODES_DOC;

}  // namespace bf
