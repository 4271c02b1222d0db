#pragma once
// The message layer: one JSON object per line, ended by "\n", in UTF-8.
#include "core/jsonform.hpp"
#include "core/net.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

inline constexpr int DEFAULT_DAEMON_PORT = 19222;
inline constexpr const char* DEFAULT_DAEMON_HOST = "127.0.0.1";
inline constexpr const char* ERR_INTERNAL_ERROR = "INTERNAL_ERROR";
// Code of the daemon's answer to a connection over its cap, sent as the
// connection's only line before it is closed.
inline constexpr const char* ERR_TOO_MANY_CONNECTIONS = "TOO_MANY_CONNECTIONS";
// Exit status of a client whose remote command ran into its time-out.
inline constexpr int TIMEOUT_EXIT_CODE = 124;
// Longest accepted line; a longer one is skipped, never buffered whole.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// Code of the "warning" that goes out when a command's collected output
// passed what its one reply can carry: the result holds only the first part.
inline constexpr const char* WARN_OUTPUT_TRUNCATED = "OUTPUT_TRUNCATED";

// A line that is not a JSON object, one nested too deep, or one over the
// length cap. The line has
// been consumed: the connection can go on with the next one.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer refused the connection with a line of its own and closed it:
// what() is the peer's message.
class ConnectionRefusedByPeer : public SocketError {
public:
    explicit ConnectionRefusedByPeer(std::string message)
        : SocketError(std::make_error_code(std::errc::connection_refused), message), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The message of the daemon's refusal of a connection (TOO_MANY_CONNECTIONS),
// when `reply` is that refusal.
std::optional<std::string> connection_refusal(const json& reply);

// Throws ConnectionRefusedByPeer instead of a plain SocketError when the
// peer, before it closed, refused the connection with a line of its own.
void send_message(Socket& sock, const json& message);
// Several messages in one write, as many send_message calls would put them.
void send_messages(Socket& sock, const std::vector<json>& messages);

// A whole message has been received already: the next recv_message on
// `sock` returns without waiting for the peer.
bool message_pending(const Socket& sock);

// One received line, without its "\n": no value for a blank line, else the
// message. Throws ProtocolError for a line that is not a JSON object or
// that nests arrays and objects deeper than MAX_JSON_DEPTH.
std::optional<json> parse_message_line(std::string line);

// Asked about a line that has grown past the reader's cap, with the line's
// first cap bytes: true lets it go on up to MAX_MESSAGE_BYTES. With a
// LineAllowance, a line it refuses may still grow to that limit on the
// allowance's bytes, and is put to it once more, whole, at its end.
using LongLineGate = std::function<bool(std::string_view head)>;
// Takes `more` bytes for the part of a line past the cap (gives them back
// when negative); false when they cannot be had: the line is then refused.
using LineAllowance = std::function<bool(std::ptrdiff_t more)>;

// Bytes that the long lines of several readers hold together, at most
// `limit`: a LineAllowance shared by them.
class SharedLineBudget {
public:
    explicit SharedLineBudget(std::size_t limit) : limit_(limit) {}
    bool change(std::ptrdiff_t more);
    std::size_t held() const { return held_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// The next message, or no value once the peer has closed the connection
// (a partial last line is dropped). Throws ProtocolError for a bad line and
// SocketError for a failed read.
std::optional<json> recv_message(Socket& sock, std::size_t max_bytes = MAX_MESSAGE_BYTES,
                                 const LongLineGate& gate = {}, const LineAllowance& allowance = {});

// Iterates the messages of one connection.
class MessageReader {
public:
    explicit MessageReader(Socket& sock, std::size_t max_bytes = MAX_MESSAGE_BYTES)
        : sock_(sock), max_bytes_(max_bytes) {}
    std::optional<json> next() { return recv_message(sock_, max_bytes_, gate_, allowance_); }
    void set_max_bytes(std::size_t n) { max_bytes_ = n; }
    void set_long_line_gate(LongLineGate gate) { gate_ = std::move(gate); }
    void set_line_allowance(LineAllowance allowance) { allowance_ = std::move(allowance); }

private:
    Socket& sock_;
    std::size_t max_bytes_;
    LongLineGate gate_;
    LineAllowance allowance_;
};

}  // namespace bf
