#pragma once
// A request served over a socket pair, as the daemon serves a client.
#include "core/net.hpp"
#include "core/protocol.hpp"

#include <sys/socket.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bf::testing {

// Runs `serve` on the daemon's end and returns every reply the client's end
// received. The client reads as replies come: many progress messages would
// fill the socket's buffer.
inline std::vector<json> replies_of(const std::function<void(Socket&)>& serve) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    Socket daemon_side(sv[0]), client_side(sv[1]);
    std::vector<json> out;
    std::thread client([&] {
        while (auto m = recv_message(client_side)) out.push_back(*m);
    });
    try {
        serve(daemon_side);
    } catch (...) {
        daemon_side.close();
        client.join();
        throw;
    }
    daemon_side.close();
    client.join();
    return out;
}

}  // namespace bf::testing
