#pragma once
// Server profile names that a request can carry. The empty name asks the
// daemon for its default server, and clients strip white space around the
// names they are given (--servers), so a profile named "" or " s1" would be
// reached as another server. Stores and importers refuse such names.
#include <optional>
#include <stdexcept>
#include <string>

namespace bf {

// Why `name` cannot name a profile; no value when it can.
std::optional<std::string> unusable_server_name(const std::string& name);

class ServerNameError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws ServerNameError "Server profile name '...' cannot be used: <why>."
void check_server_name(const std::string& name);

}  // namespace bf
