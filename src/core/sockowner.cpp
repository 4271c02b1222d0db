/*
 * Finds which user, and which socket inodes, listen behind a connected socket by matching the
 * peer's address and port against rows of the kernel's TCP tables. The peer address is first
 * turned into the texts those tables would hold for it, then both tables are scanned and the
 * findings gather across the two scans. The functions that take table texts do no I/O; the ones
 * that take a socket ask it for its peer, read /proc and hand over to them. A Unix socket skips
 * the tables.
 */
#include "core/sockowner.hpp"

#include "core/fileio.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bf {

namespace {

// An address as the kernel prints it in the tables: each 32-bit word of it
// in host order, in upper-case hex.
std::string table_form(const void* addr, std::size_t words) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(addr);
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", w);
        out += buf;
    }
    return out;
}

// What a row must show to count: v4 is compared with rows of the tcp table, v6 with rows of tcp6.
struct Wanted {
    std::vector<std::string> v4, v6;  // address texts that match
    std::string port;                 // "%04X"
};

Wanted wanted_for(const sockaddr_storage& peer) {
    Wanted w;
    in6_addr any6{};
    in_addr any4{};
    w.v4.push_back(table_form(&any4, 1));
    w.v6.push_back(table_form(&any6, 4));
    auto add_v4 = [&](const in_addr& a) {
        w.v4.push_back(table_form(&a, 1));
        in6_addr mapped{};  // ::ffff:a.b.c.d, how a dual-stack socket sees it
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        std::memcpy(&mapped.s6_addr[12], &a, 4);
        w.v6.push_back(table_form(&mapped, 4));
    };
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(peer);
        port = ntohs(s.sin_port);
        add_v4(s.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(peer);
        port = ntohs(s.sin6_port);
        w.v6.push_back(table_form(&s.sin6_addr, 4));
        // A mapped peer is also sought in its plain IPv4 form, or a listener listed in the tcp
        // table would be missed.
        if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
            in_addr a;
            std::memcpy(&a, &s.sin6_addr.s6_addr[12], 4);
            add_v4(a);
        }
    }
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", port);
    w.port = buf;
    return w;
}

// Scans one table's rows: "sl local rem st tx:rx tr:when retrnsmt uid ...".
void scan(std::string_view table, const std::vector<std::string>& addrs, const std::string& port, uid_t me,
          PeerOwner& out, bool& found, std::vector<unsigned long long>* inodes = nullptr) {
    // Each turn starts at the newline before a row. An empty table has none, so the loop is not
    // entered; a last row without a newline is still read.
    std::size_t pos = table.find('\n');  // the heading
    while (pos != std::string_view::npos && pos < table.size()) {
        std::size_t end = table.find('\n', pos + 1);
        std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos
                                                                                    : end - pos - 1);
        pos = end;
        std::vector<std::string_view> f;
        std::size_t i = 0;
        // Runs of spaces separate fields. Splitting stops at ten because the inode, f[9], is the
        // last one used; f[1] is the local address, f[3] the state and f[7] the uid.
        while (i < line.size() && f.size() < 10) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            if (j > i) f.push_back(line.substr(i, j - i));
            i = j;
        }
        if (f.size() < 8 || f[3] != "0A") continue;  // LISTEN only
        // The port is compared as text, which works because both sides are four upper-case hex
        // digits, as in "0100007F:1F90" for port 8080.
        auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos || f[1].substr(colon + 1) != port) continue;
        const std::string_view addr = f[1].substr(0, colon);
        bool match = false;
        for (const auto& a : addrs) match = match || addr == a;
        if (!match) continue;
        unsigned long long uid = 0;
        bool digits = !f[7].empty();
        for (char c : f[7]) {
            if (c < '0' || c > '9' || uid > 0xffffffffULL) {
                digits = false;
                break;
            }
            uid = uid * 10 + static_cast<unsigned>(c - '0');
        }
        // A row whose uid cannot be read is dropped whole: it neither sets found nor yields an
        // inode.
        if (!digits) continue;
        if (inodes && f.size() >= 10) {
            unsigned long long inode = 0;
            // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum
            // below cannot wrap. The ", true" only keeps the && chain going while digits are
            // added.
            bool ok = f[9].size() <= 19;
            for (char c : f[9]) ok = ok && c >= '0' && c <= '9' && ((inode = inode * 10 + (c - '0')), true);
            if (ok && inode != 0) inodes->push_back(inode);
        }
        found = true;
        // Other sticks, with the first foreign uid seen. Mine is not set here, since a later row
        // or the other table may still name someone else.
        if (static_cast<uid_t>(uid) != me && out.kind != PeerOwner::Other) {
            out.kind = PeerOwner::Other;
            out.uid = static_cast<uid_t>(uid);
        }
    }
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&s) || (IN6_IS_ADDR_V4MAPPED(&s) && s.s6_addr[12] == 127);
    }
    return false;
}

// Ports are ignored. Addresses of different families never compare equal, even an IPv4 address and
// its mapped form.
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// A table that cannot be read becomes an empty one, in which no row matches, so callers end with
// Unknown or no inodes instead of an exception.
std::string table_text(const char* path) {
    try {
        return read_file(path).value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

PeerOwner listener_owner_in_tables(const sockaddr_storage& peer, std::string_view tcp, std::string_view tcp6,
                                   uid_t me) {
    const Wanted w = wanted_for(peer);
    PeerOwner out;
    bool found = false;
    scan(tcp, w.v4, w.port, me, out, found);
    scan(tcp6, w.v6, w.port, me, out, found);
    if (found && out.kind != PeerOwner::Other) out.kind = PeerOwner::Mine;
    return out;
}

std::vector<unsigned long long> listener_inodes_in_tables(const sockaddr_storage& peer, std::string_view tcp,
                                                          std::string_view tcp6) {
    const Wanted w = wanted_for(peer);
    PeerOwner ignored;
    bool found = false;
    std::vector<unsigned long long> inodes;
    // The 0 passed as user affects only the ignored result; inodes are collected whoever owns the
    // socket.
    scan(tcp, w.v4, w.port, 0, ignored, found, &inodes);
    scan(tcp6, w.v6, w.port, 0, ignored, found, &inodes);
    return inodes;
}

std::vector<unsigned long long> peer_listener_inodes(const Socket& sock) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(sock.fd(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return {};
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return {};
    return listener_inodes_in_tables(peer, table_text("/proc/net/tcp"), table_text("/proc/net/tcp6"));
}

bool process_holds_socket(long long pid, const std::vector<unsigned long long>& inodes) {
    // With no inodes, as when the peer lookup failed, the answer is false without touching /proc.
    if (pid <= 0 || inodes.empty()) return false;
    std::vector<std::string> wanted;
    for (auto inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool held = false;
    // A wanted text is at most 29 characters, so a longer link cut at 63 cannot match by accident.
    char target[64];
    while (!held) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        // A descriptor may be closed between the listing and this read; it is then passed over.
        // readlinkat adds no terminating NUL, hence the view built from n.
        if (n <= 0) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        for (const auto& w : wanted) held = held || link == w;
    }
    ::closedir(d);
    return held;
}

PeerOwner peer_owner(const Socket& sock) {
    sockaddr_storage peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    if (::getpeername(sock.fd(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return {};
    if (peer.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
        // Here uid is filled in for Mine too, whereas Mine from the tables leaves it at 0.
        if (cred.uid == ::getuid()) return {PeerOwner::Mine, cred.uid};
        return {PeerOwner::Other, cred.uid};
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return {};
    if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) return {};
    // This must come before the scan: the wildcard entries match by port alone, so a remote peer
    // on port 22 would otherwise be credited to whoever runs a local listener on port 22.
    if (!is_loopback(peer) && !same_host(peer, local)) return {};
    return listener_owner_in_tables(peer, table_text("/proc/net/tcp"), table_text("/proc/net/tcp6"), ::getuid());
}

}  // namespace bf
