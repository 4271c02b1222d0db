#include "core/protocol.hpp"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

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

bool SharedLineBudget::change(std::ptrdiff_t more) {
    if (more <= 0) {
        held_.fetch_sub(static_cast<std::size_t>(-more));
        return true;
    }
    const auto n = static_cast<std::size_t>(more);
    for (std::size_t now = held_.load();;) {
        if (n > limit_ || now > limit_ - n) return false;
        if (held_.compare_exchange_weak(now, now + n)) return true;
    }
}

namespace {

// Pages of their own for a line held past a reader's cap: given back to the
// system when the line ends, not to the heap, which would keep them.
class HeldPages {
public:
    explicit HeldPages(std::size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) data_ = static_cast<char*>(p);
    }
    ~HeldPages() {
        if (data_) ::munmap(data_, size_);
    }
    HeldPages(const HeldPages&) = delete;
    HeldPages& operator=(const HeldPages&) = delete;
    char* data() const { return data_; }

private:
    std::size_t size_;
    char* data_ = nullptr;
};

// The rest of a line that has grown past `cap` and that the gate refused at
// the cap: read on, up to MAX_MESSAGE_BYTES, on bytes the allowance gives
// for what passes the cap, then put to the gate whole. What follows the
// line stays in the socket's buffer.
std::optional<json> read_held_line(Socket& sock, std::size_t cap, const LongLineGate& gate,
                                   const LineAllowance& allowance) {
    constexpr std::size_t READ = 65536;
    std::string& b = sock.rbuf;
    HeldPages pages(MAX_MESSAGE_BYTES + READ);
    std::size_t len = b.size() - sock.rpos, charged = 0;
    struct GiveBack {
        const LineAllowance& allowance;
        std::size_t& charged;
        ~GiveBack() {
            if (charged > 0) allowance(-static_cast<std::ptrdiff_t>(charged));
        }
    } give_back{allowance, charged};
    auto refuse = [&] {
        std::string().swap(b);
        sock.rpos = 0;
        sock.discarding = true;
        throw ProtocolError("message too long");
    };
    // Takes what a line of `line_len` bytes holds past the cap; false when
    // it is too long or the allowance has not that much.
    auto take = [&](std::size_t line_len) {
        if (line_len > MAX_MESSAGE_BYTES) return false;
        if (line_len - cap > charged) {
            if (!allowance(static_cast<std::ptrdiff_t>(line_len - cap - charged))) return false;
            charged = line_len - cap;
        }
        return true;
    };
    if (!pages.data() || !take(len)) refuse();
    std::memcpy(pages.data(), b.data() + sock.rpos, len);
    std::string().swap(b);
    sock.rpos = 0;
    for (;;) {
        const std::size_t n = sock.recv_some(pages.data() + len, READ);
        if (n == 0) return std::nullopt;  // a partial last line is dropped
        const char* end = static_cast<const char*>(std::memchr(pages.data() + len, '\n', n));
        if (!end) {
            len += n;
            if (!take(len)) refuse();
            continue;
        }
        const std::string_view line(pages.data(), static_cast<std::size_t>(end - pages.data()));
        b.assign(end + 1, static_cast<std::size_t>(pages.data() + len + n - (end + 1)));
        if (!take(line.size()) || !gate(line)) throw ProtocolError("message too long");
        return parse_message_line(std::string(line));
    }
}

}  // namespace

std::optional<json> recv_message(Socket& sock, std::size_t max_bytes, const LongLineGate& gate,
                                 const LineAllowance& allowance) {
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
            // Refused at the cap, with an allowance: judged whole (it is
            // no longer than the cap and one read).
            if (line.size() > max_bytes && !let_pass(line) && !(allowance && asked && gate(line)))
                throw ProtocolError("message too long");
            asked = false;
            max_bytes = cap;
            if (auto msg = parse_message_line(std::move(line))) return msg;
            continue;  // blank line
        } else if (b.size() - sock.rpos > max_bytes && !let_pass(std::string_view(b).substr(sock.rpos))) {
            // Refused at the cap: held on the allowance, to be judged whole.
            if (allowance && asked) {
                auto msg = read_held_line(sock, cap, gate, allowance);
                if (msg || b.empty()) return msg;
                continue;
            }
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
