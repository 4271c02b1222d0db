#pragma once
// The message layer: one JSON object per line, ended by "\n", in UTF-8.
#include "core/jsonform.hpp"
#include "core/net.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bf {

inline constexpr int DEFAULT_DAEMON_PORT = 19222;
inline constexpr const char* DEFAULT_DAEMON_HOST = "127.0.0.1";
inline constexpr const char* ERR_INTERNAL_ERROR = "INTERNAL_ERROR";
// Exit status of a client whose remote command ran into its time-out.
inline constexpr int TIMEOUT_EXIT_CODE = 124;
// Longest accepted line; a longer one is skipped, never buffered whole.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

// A line that is not a JSON object, one nested too deep, or one over the
// length cap. The line has
// been consumed: the connection can go on with the next one.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

// The next message, or no value once the peer has closed the connection
// (a partial last line is dropped). Throws ProtocolError for a bad line and
// SocketError for a failed read.
std::optional<json> recv_message(Socket& sock, std::size_t max_bytes = MAX_MESSAGE_BYTES);

// Iterates the messages of one connection.
class MessageReader {
public:
    explicit MessageReader(Socket& sock, std::size_t max_bytes = MAX_MESSAGE_BYTES)
        : sock_(sock), max_bytes_(max_bytes) {}
    std::optional<json> next() { return recv_message(sock_, max_bytes_); }
    void set_max_bytes(std::size_t n) { max_bytes_ = n; }

private:
    Socket& sock_;
    std::size_t max_bytes_;
};

}  // namespace bf
