#include "core/protocol.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace bf {

std::optional<std::string> connection_refusal(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto type = reply.find("type");
    auto code = reply.find("code");
    if (type == reply.end() || *type != "error" || code == reply.end() || *code != ERR_TOO_MANY_CONNECTIONS)
        return std::nullopt;
    auto msg = reply.find("message");
    return msg != reply.end() && msg->is_string() ? msg->get<std::string>() : std::string(ERR_TOO_MANY_CONNECTIONS);
}

namespace {

// After a failed send: the refusal line the peer left before closing, if
// that is what it left. Reads only what has arrived already.
std::optional<std::string> parting_refusal(Socket& sock) {
    char buf[4096];
    while (sock.rbuf.size() - sock.rpos < 65536) {
        const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        sock.rbuf.append(buf, static_cast<std::size_t>(n));
    }
    const auto nl = sock.rbuf.find('\n', sock.rpos);
    if (nl == std::string::npos) return std::nullopt;
    try {
        auto msg = parse_message_line(sock.rbuf.substr(sock.rpos, nl - sock.rpos));
        if (msg) return connection_refusal(*msg);
    } catch (const ProtocolError&) {
    }
    return std::nullopt;
}

void send_line(Socket& sock, std::string_view data) {
    try {
        sock.send_all(data);
    } catch (const SocketTimeout&) {
        throw;
    } catch (const SocketError&) {
        if (auto refusal = parting_refusal(sock)) throw ConnectionRefusedByPeer(*refusal);
        throw;
    }
}

}  // namespace

void send_message(Socket& sock, const json& message) {
    std::string line = json_wire(message);
    line += '\n';
    send_line(sock, line);
}

void send_messages(Socket& sock, const std::vector<json>& messages) {
    std::string lines;
    for (const auto& m : messages) {
        lines += json_wire(m);
        lines += '\n';
    }
    if (!lines.empty()) send_line(sock, lines);
}

bool message_pending(const Socket& sock) {
    if (sock.discarding) return false;
    // The line recv_message would return next: blank lines are passed over.
    for (std::size_t start = sock.rpos, nl; (nl = sock.rbuf.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto text = std::string_view(sock.rbuf).substr(start, nl - start);
        if (text.find_first_not_of(" \t\r") != std::string_view::npos) return true;
    }
    return false;
}

std::optional<json> parse_message_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return std::nullopt;  // blank line
    json msg;
    try {
        msg = json_parse(line);
    } catch (const json::exception&) {
        if (json_too_deep_at(line) != std::string_view::npos)
            throw ProtocolError("message nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        if (json_too_many_members_at(line) != std::string_view::npos)
            throw ProtocolError("message holds more than " + std::to_string(MAX_JSON_MEMBERS) + " members");
        throw ProtocolError("message is not valid JSON");
    }
    if (!msg.is_object()) throw ProtocolError("message is not a JSON object");
    return msg;
}

std::optional<json> recv_message(Socket& sock, std::size_t max_bytes, const LongLineGate& gate) {
    char buf[65536];
    std::string& b = sock.rbuf;
    // The gate is asked at most once per line; its yes raises the cap for
    // that line.
    const std::size_t cap = max_bytes;
    bool asked = false;
    auto let_pass = [&](std::string_view head) {
        if (asked || !gate || max_bytes >= MAX_MESSAGE_BYTES) return false;
        asked = true;
        if (!gate(head.substr(0, max_bytes))) return false;
        max_bytes = MAX_MESSAGE_BYTES;
        return true;
    };
    // b[rpos, scanned) is known to hold no line end: a long line is searched
    // once, not again with every piece that arrives.
    std::size_t scanned = sock.rpos;
    auto reset = [&] {
        b.clear();
        sock.rpos = 0;
        scanned = 0;
    };
    for (;;) {
        const auto nl = b.find('\n', scanned);
        if (nl == std::string::npos) scanned = b.size();
        if (sock.discarding) {
            if (nl == std::string::npos) {
                reset();
            } else {
                sock.rpos = scanned = nl + 1;
                sock.discarding = false;
                continue;
            }
        } else if (nl != std::string::npos) {
            std::string line = b.substr(sock.rpos, nl - sock.rpos);
            sock.rpos = scanned = nl + 1;
            if (sock.rpos == b.size()) reset();
            if (line.size() > max_bytes && !let_pass(line)) throw ProtocolError("message too long");
            asked = false;
            max_bytes = cap;
            if (auto msg = parse_message_line(std::move(line))) return msg;
            continue;  // blank line
        } else if (b.size() - sock.rpos > max_bytes && !let_pass(std::string_view(b).substr(sock.rpos))) {
            // Skip the rest of this line instead of growing without bound.
            reset();
            sock.discarding = true;
            throw ProtocolError("message too long");
        }
        if (sock.rpos > 0) {
            b.erase(0, sock.rpos);
            scanned -= sock.rpos;
            sock.rpos = 0;
        }
        std::size_t n = sock.recv_some(buf, sizeof buf);
        if (n == 0) {
            reset();
            sock.discarding = false;
            return std::nullopt;
        }
        b.append(buf, n);
    }
}

}  // namespace bf
