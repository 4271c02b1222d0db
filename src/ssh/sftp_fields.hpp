#pragma once
// Replies of the batched SFTP work as they come off a channel: the framing
// of one reply, its fields in order, and the entries of a listing.
#include "ssh/ssh_session.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

// The fields of one reply, read in order; reading past the end throws
// SftpIOError.
class Fields {
public:
    explicit Fields(std::string_view data) : d_(data) {}
    std::uint32_t u32() {
        need(4);
        auto p = reinterpret_cast<const unsigned char*>(d_.data());
        std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        d_.remove_prefix(4);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str() { return std::string(view()); }
    // A string field, valid while the reply is.
    std::string_view view() {
        std::uint32_t n = u32();
        need(n);
        std::string_view v = d_.substr(0, n);
        d_.remove_prefix(n);
        return v;
    }
    bool empty() const { return d_.empty(); }
    std::string_view rest() const { return d_; }

private:
    void need(std::size_t n) const {
        if (d_.size() < n) throw SftpIOError("malformed SFTP reply", -1);
    }
    std::string_view d_;
};

// One reply framed in what a channel received.
struct FramedReply {
    std::uint8_t type = 0;
    std::string_view fields;  // after the type: the id, then the reply's own
    std::size_t size = 0;     // bytes taken, the length field included
};
enum class Framing { whole, partial, malformed };
// The reply starting at `in`: whole, not all there yet, or of a length no
// reply has (under 5 or over `max_packet`).
Framing frame_reply(std::string_view in, std::uint32_t max_packet, FramedReply& out);

// A STATUS reply's code and message ("status N" when the server sent none).
std::pair<std::uint32_t, std::string> status_of(Fields& f);

// One entry of a listing, with the link count its long name shows for a
// regular file.
SftpEntry read_entry(Fields& f);

// The names of one NAME reply of a listing (after the id) appended to `out`,
// "." and ".." left out; `seen` is told of every entry read first (it may
// throw to end the listing). Returns the reply's count: 0 for a reply
// without names, which is neither names nor the end.
std::uint32_t take_names(Fields& f, std::vector<SftpEntry>& out, const std::function<void(const SftpEntry&)>& seen);

}  // namespace bf
