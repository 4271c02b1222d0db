#pragma once
// Which user listens behind a connection. Over a Unix socket the kernel
// tells the peer's credentials; over TCP to this machine the listening
// socket's owner is in /proc/net/tcp and /proc/net/tcp6. Anyone may listen
// on a free port of 127.0.0.1, so nothing secret goes to a TCP peer before
// this says it is this user's.
#include "core/net.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

struct PeerOwner {
    enum Kind { Mine, Other, Unknown } kind = Unknown;
    uid_t uid = 0;  // Other: the owner found
};

// The owner of the listening socket at `peer` (an address of this machine)
// as the two tables `tcp` and `tcp6` (the texts of /proc/net/tcp and
// /proc/net/tcp6) list it: Mine when every listener that can have accepted
// the connection (that address or the wildcard, on that port) belongs to
// `me`, Other when one belongs to someone else, Unknown when none is listed.
PeerOwner listener_owner_in_tables(const sockaddr_storage& peer, std::string_view tcp, std::string_view tcp6,
                                   uid_t me);

// The inodes of the listening sockets at `peer` (that address or the
// wildcard, on that port) as the two tables list them.
std::vector<unsigned long long> listener_inodes_in_tables(const sockaddr_storage& peer, std::string_view tcp,
                                                          std::string_view tcp6);
// The same from this machine's tables, for the peer of a connected socket.
std::vector<unsigned long long> peer_listener_inodes(const Socket& sock);
// Whether process `pid` holds one of the sockets `inodes` among its open
// descriptors (/proc/PID/fd); false when it cannot be told.
bool process_holds_socket(long long pid, const std::vector<unsigned long long>& inodes);

// The owner behind a connected socket, compared with this process's real
// user: Unix sockets by the peer's credentials, TCP through the tables when
// the peer is on this machine (loopback, or this connection's own local
// address); Unknown for a peer elsewhere or tables that cannot be read.
PeerOwner peer_owner(const Socket& sock);

}  // namespace bf
