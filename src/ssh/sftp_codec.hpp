#pragma once
// The SFTP wire (version 3) as bytes: packet types, status codes, flags,
// the writer of a request's fields and the bounds-checked reader of a
// reply's, attributes and the entries of a listing. Everything that builds
// a request or reads a reply by hand goes through here; nothing here talks
// to a channel (sftp_wire does).
#include "ssh/ssh_session.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

// Packet types.
constexpr std::uint8_t FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
                       FXP_LSTAT = 7, FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11,
                       FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16,
                       FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19, FXP_SYMLINK = 20, FXP_STATUS = 101,
                       FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105, FXP_EXTENDED = 200,
                       FXP_EXTENDED_REPLY = 201;
// Status codes.
constexpr std::uint32_t FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4,
                        FX_BAD_MESSAGE = 5, FX_NO_CONNECTION = 6, FX_CONNECTION_LOST = 7, FX_OP_UNSUPPORTED = 8,
                        FX_INVALID_HANDLE = 9, FX_NO_SUCH_PATH = 10, FX_FILE_ALREADY_EXISTS = 11,
                        FX_WRITE_PROTECT = 12;
// Open flags.
constexpr std::uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_APPEND = 0x04, FXF_CREAT = 0x08, FXF_TRUNC = 0x10,
                        FXF_EXCL = 0x20;
// Attribute flags.
constexpr std::uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
                        ATTR_EXTENDED = 0x80000000;

// The longest reply taken: OpenSSH's own bound on a packet.
constexpr std::uint32_t MAX_PACKET = 1 << 20;

// Big-endian fields appended to a request being built.
void put_u32(std::string& b, std::uint32_t v);
void put_u64(std::string& b, std::uint64_t v);
void put_string(std::string& b, std::string_view v);

// The big-endian number in the 4 bytes at `p` (a header of fixed size).
inline std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The fields of one reply, read in order; reading past the end throws
// SftpIOError.
class Fields {
public:
    explicit Fields(std::string_view data) : d_(data) {}
    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = get_u32(reinterpret_cast<const unsigned char*>(d_.data()));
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

// The name of a packet type ("READDIR", "ATTRS"), or "type N".
std::string packet_name(std::uint8_t type);
// Why a reply of `type` to a `request` is of no use: "the server answered
// READDIR with ATTRS".
std::string wrong_reply(std::uint8_t request, std::uint8_t type);
// Likewise for a reply too short for what it must hold.
std::string malformed_reply(std::uint8_t request, std::uint8_t type);

// What a reply that cannot be read as one was: "a reply of 9 bytes, ...".
std::string reply_length_text(std::uint32_t length);
// What a reply to request `got` is where `due` was awaited (none: any
// request in flight).
std::string reply_id_text(std::uint32_t got, std::optional<std::uint32_t> due);

// A STATUS reply's code and message ("status N" when the server sent none).
std::pair<std::uint32_t, std::string> status_of(Fields& f);
// The code of a STATUS reply's body (after the id); all ones when it has
// none.
std::uint32_t status_code(std::string_view body);
// The server's text of a STATUS reply's body, or "status <code>".
std::string status_message(std::string_view body);
// libssh's words for the codes it words, which users of the single-file
// calls know; none for the others.
const char* status_words(std::uint32_t code);
// A status as the single-file calls word it: libssh's words for the codes
// it knows, else the server's own text.
inline std::string status_text(std::uint32_t code, const std::string& server_text) {
    const char* words = status_words(code);
    return words ? std::string(words) : server_text;
}

// Whether a refusal to set attributes (SETSTAT, FSETSTAT) is the server's
// rule rather than this file's: a server may allow no attributes to be set
// at all (internal-sftp -P setstat,fsetstat), and the file is then left as
// it was created, which the user is told once.
inline bool attributes_refused(std::uint32_t status) {
    return status == FX_PERMISSION_DENIED || status == FX_OP_UNSUPPORTED;
}

// The fields of attributes that transfers look at.
struct RemoteAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> perms;  // with the type bits
    std::optional<std::uint32_t> mtime;
};
// The attributes at `f`. Their extended pairs are read past with
// `past_extended` (a listing's next entry follows them); else they are left
// unread, as what ends a reply.
RemoteAttrs read_attrs(Fields& f, bool past_extended = true);
// An ATTRS reply's body (after the id). Throws SftpIOError when malformed.
RemoteAttrs parse_attrs(std::string_view body);

// What a limits@openssh.com reply's body (after the id) announces: the
// packet, read and write lengths and the open handles, each 0 where the
// server sets no limit or leaves it out; none for a reply of another type
// or one too short for the read length.
struct AnnouncedLimits {
    std::uint64_t packet = 0, read = 0, write = 0, handles = 0;
};
std::optional<AnnouncedLimits> announced_limits(std::uint8_t type, std::string_view body);

// The length of each READ: what the server announces, within what a
// download keeps in flight; READ_CHUNK_MIN, which every server takes, where
// it announced nothing.
inline constexpr std::uint32_t READ_CHUNK_MIN = 32 * 1024, READ_CHUNK_MAX = 255 * 1024;
std::uint32_t read_chunk_for(const std::optional<AnnouncedLimits>& limits);

// The handle of a HANDLE reply's body (after the id); none when malformed.
std::optional<std::string> handle_in(std::string_view body);

// The link count in an `ls -l` style long name of a regular file; none
// for another kind of entry or another form.
std::optional<std::uint32_t> links_of_long_name(std::string_view longname);

// One entry of a listing, with the link count its long name shows for a
// regular file.
DirEntry read_entry(Fields& f);

// The names of one NAME reply of a listing (after the id) appended to `out`,
// "." and ".." left out; `seen` is told of every entry read first (it may
// throw to end the listing). Returns the reply's count: 0 for a reply
// without names, which is neither names nor the end.
std::uint32_t take_names(Fields& f, std::vector<DirEntry>& out, const std::function<void(const DirEntry&)>& seen);

}  // namespace bf
