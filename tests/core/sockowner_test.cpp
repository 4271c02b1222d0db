/*
 * Checks how the text of the kernel's TCP tables and a peer address lead to the owner and the
 * inodes of the sockets listening there. The tables are strings built from a header and made-up
 * rows, so no socket is opened and the machine's own connections play no part.
 */
#include "core/sockowner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace bf {
namespace {

// Fills the front of a zeroed, larger storage; the family tells a reader which address type it
// holds. The port is passed in host order and stored in network order.
sockaddr_storage v4(const char* ip, int port) {
    sockaddr_storage ss{};
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ss;
}

sockaddr_storage v6(const char* ip, int port) {
    sockaddr_storage ss{};
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    return ss;
}

// Stands before the rows of both tables, and alone serves as a table without sockets.
const char* HEAD = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row as the kernel prints it (little-endian words, as on the test
// machine itself).
std::string row(const char* local, const char* state, unsigned uid) {
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 4711 1 0000\n";
}

// A row counts if it is in state 0A (LISTEN) and has the peer's port and either its address or the
// wildcard. One matching row of another user outweighs a matching row of one's own, as the last
// case shows.
TEST(SockOwner, ListenersOfThePortDecideWhoseTheyAre) {
    // 127.0.0.1:19999 and 0.0.0.0:19999 / :::19999 / ::1:19999
    const char* lo4 = "0100007F:4E1F";
    const char* any4 = "00000000:4E1F";
    // An IPv6 wildcard listener can also take IPv4 connections, so this row has to count for an
    // IPv4 peer.
    const char* any6 = "00000000000000000000000000000000:4E1F";
    const char* lo6 = "00000000000000000000000001000000:4E1F";
    struct Case {
        const char* name;
        sockaddr_storage peer;
        std::string tcp, tcp6;
        PeerOwner::Kind kind;
        uid_t uid;
    };
    const Case cases[] = {
        {"mine on 127.0.0.1", v4("127.0.0.1", 19999), row(lo4, "0A", 1000), "", PeerOwner::Mine, 1000},
        {"another user's", v4("127.0.0.1", 19999), row(lo4, "0A", 4242), "", PeerOwner::Other, 4242},
        {"another user's wildcard", v4("127.0.0.1", 19999), row(any4, "0A", 4242), "", PeerOwner::Other, 4242},
        {"another user's dual-stack", v4("127.0.0.1", 19999), "", row(any6, "0A", 4242), PeerOwner::Other, 4242},
        {"mine on ::1", v6("::1", 19999), "", row(lo6, "0A", 1000), PeerOwner::Mine, 1000},
        {"not listening", v4("127.0.0.1", 19999), row(lo4, "01", 4242), "", PeerOwner::Unknown, 0},
        {"other port", v4("127.0.0.1", 20000), row(lo4, "0A", 4242), "", PeerOwner::Unknown, 0},
        {"other address", v4("127.0.0.2", 19999), row(lo4, "0A", 4242), "", PeerOwner::Unknown, 0},
        {"one of two is another user's", v4("127.0.0.1", 19999), row(lo4, "0A", 1000),
         row(any6, "0A", 4242), PeerOwner::Other, 4242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOwner o = listener_owner_in_tables(c.peer, HEAD + c.tcp, HEAD + c.tcp6, 1000);
        EXPECT_EQ(o.kind, c.kind);
        // The uid is compared only for this kind; for the others the kind alone is checked.
        if (c.kind == PeerOwner::Other) {
            EXPECT_EQ(o.uid, c.uid);
        }
    }
}

// The listening sockets that can have taken a connection, by inode: the
// address or the wildcard, that port, LISTEN only.
TEST(SockOwner, ListenerInodesOfThePort) {
    // Only the first row matches: the second is on port 20000 (4E20), and the third has the right
    // port but state 01.
    const std::string tcp = std::string(HEAD) + row("0100007F:4E1F", "0A", 1000) + row("0100007F:4E20", "0A", 1000) +
                            row("0100007F:4E1F", "01", 1000);
    EXPECT_EQ(listener_inodes_in_tables(v4("127.0.0.1", 19999), tcp, HEAD),
              (std::vector<unsigned long long>{4711}));
    EXPECT_TRUE(listener_inodes_in_tables(v4("127.0.0.1", 20001), tcp, HEAD).empty());
}

}  // namespace
}  // namespace bf
