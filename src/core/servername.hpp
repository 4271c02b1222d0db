#pragma once
// Server profile names that a request can carry, group names, and ports.
// The empty name asks the daemon for its default server, and clients strip
// white space around the names they are given (--servers), so a profile
// named "" or " s1" would be reached as another server; a control character
// in a name would forge lines of the listings. A port outside 1-65535 would
// reach another port (the resolver keeps its low 16 bits). Stores,
// importers and the connect refuse such values.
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

// Why `name` cannot name a server group (the empty group is no group to
// the clients; control characters); no value when it can.
std::optional<std::string> unusable_group_name(const std::string& name);
// Throws ServerNameError "Server group name '...' cannot be used: <why>."
void check_group_name(const std::string& name);

// Why a name read from another file (an SSH client configuration, a state
// export) cannot become a profile: what unusable_server_name says, or a
// ':' (only the connections made from a request's own details are named
// user@host:port, and a profile of such a name would pass for one).
std::optional<std::string> unusable_imported_server_name(const std::string& name);

// Whether `name` reads as the name a connection made from a request's own
// details is filed under, [user@]host:port: a profile so named would pass
// for that connection. The store ignores such profiles and refuses to add
// them.
bool reads_as_direct_target(const std::string& name);

// Why `value` cannot be a profile's host or user name (`what`: "host",
// "user name"): a control character would forge lines where it is shown.
std::optional<std::string> unusable_host_or_user(const std::string& value, const std::string& what);

// "port 67835 is outside 1-65535" for a port no server listens on; no
// value for 1-65535.
std::optional<std::string> unusable_port(long long port);

}  // namespace bf
