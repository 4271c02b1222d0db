#include "core/protocol.hpp"

#include <algorithm>

namespace bf {

void send_message(Socket& sock, const json& message) {
    std::string line = json_wire(message);
    line += '\n';
    sock.send_all(line);
}

void send_messages(Socket& sock, const std::vector<json>& messages) {
    std::string lines;
    for (const auto& m : messages) {
        lines += json_wire(m);
        lines += '\n';
    }
    if (!lines.empty()) sock.send_all(lines);
}

bool message_pending(const Socket& sock) {
    if (sock.discarding) return false;
    // The line recv_message would return next: blank lines are passed over.
    for (std::size_t start = 0, nl; (nl = sock.rbuf.find('\n', start)) != std::string::npos; start = nl + 1) {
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
        throw ProtocolError("message is not valid JSON");
    }
    if (!msg.is_object()) throw ProtocolError("message is not a JSON object");
    return msg;
}

std::optional<json> recv_message(Socket& sock, std::size_t max_bytes) {
    char buf[65536];
    for (;;) {
        auto nl = sock.rbuf.find('\n');
        if (sock.discarding) {
            if (nl == std::string::npos) {
                sock.rbuf.clear();
            } else {
                sock.rbuf.erase(0, nl + 1);
                sock.discarding = false;
                continue;
            }
        } else if (nl != std::string::npos) {
            std::string line = sock.rbuf.substr(0, nl);
            sock.rbuf.erase(0, nl + 1);
            if (line.size() > max_bytes) throw ProtocolError("message too long");
            if (auto msg = parse_message_line(std::move(line))) return msg;
            continue;  // blank line
        } else if (sock.rbuf.size() > max_bytes) {
            // Skip the rest of this line instead of growing without bound.
            sock.rbuf.clear();
            sock.discarding = true;
            throw ProtocolError("message too long");
        }
        std::size_t want = sizeof buf;
        std::size_t n = sock.recv_some(buf, want);
        if (n == 0) {
            sock.rbuf.clear();
            sock.discarding = false;
            return std::nullopt;
        }
        sock.rbuf.append(buf, n);
    }
}

}  // namespace bf
