/*
 * Turns numbers and strings into the big-endian bytes of SFTP requests and reads replies back out
 * of received bytes. A reply is first framed by its length, then its fields are taken in order by
 * Fields, which throws on running short; listings build on this through take_names, read_entry and
 * read_attrs. Some readers of single replies check lengths themselves and return an empty value or
 * a substitute text instead of throwing. The functions keep no state between calls.
 */
#include "ssh/sftp_codec.hpp"

#include <algorithm>
#include <cctype>

namespace bf {

// Highest byte first: 258 is appended as 00 00 01 02.
void put_u32(std::string& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}

void put_u64(std::string& b, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}

void put_string(std::string& b, std::string_view v) {
    put_u32(b, static_cast<std::uint32_t>(v.size()));
    b.append(v);
}

Framing frame_reply(std::string_view in, std::uint32_t max_packet, FramedReply& out) {
    if (in.size() < 4) return Framing::partial;
    const std::uint32_t len = Fields(in.substr(0, 4)).u32();
    // The length counts the type byte and the 4-byte id, hence at least 5. It is judged before the
    // rest has arrived, so a bad length is reported at once instead of being waited for.
    if (len < 5 || len > max_packet) return Framing::malformed;
    if (in.size() - 4 < len) return Framing::partial;
    out.type = static_cast<std::uint8_t>(in[4]);
    // A length of 9 gives 8 bytes of fields and a size of 13. The fields are a view into `in` and
    // last only as long as that buffer does.
    out.fields = in.substr(5, len - 1);
    out.size = 4 + static_cast<std::size_t>(len);
    return Framing::whole;
}

std::string packet_name(std::uint8_t type) {
    static const char* const requests[] = {nullptr,   "INIT",    "VERSION", "OPEN",    "CLOSE",  "READ",
                                           "WRITE",   "LSTAT",   "FSTAT",   "SETSTAT", "FSETSTAT", "OPENDIR",
                                           "READDIR", "REMOVE",  "MKDIR",   "RMDIR",   "REALPATH", "STAT",
                                           "RENAME",  "READLINK", "SYMLINK"};
    static const char* const replies[] = {"STATUS", "HANDLE", "DATA", "NAME", "ATTRS"};
    // The table is indexed by type, so its slot 0 is a null pointer that must not reach
    // std::string; the lower bound keeps type 0 out.
    if (type >= 1 && type <= FXP_SYMLINK) return requests[type];
    if (type >= FXP_STATUS && type <= FXP_ATTRS) return replies[type - FXP_STATUS];
    if (type == FXP_EXTENDED) return "EXTENDED";
    if (type == FXP_EXTENDED_REPLY) return "EXTENDED_REPLY";
    return "type " + std::to_string(type);
}

std::optional<AnnouncedLimits> announced_limits(std::uint8_t type, std::string_view body) {
    if (type != FXP_EXTENDED_REPLY || body.size() < 16) return std::nullopt;
    Fields f(body);
    AnnouncedLimits l;
    for (std::uint64_t* v : {&l.packet, &l.read, &l.write, &l.handles}) {
        // A body of 24 bytes fills packet, read and write and leaves handles at 0.
        if (f.rest().size() < 8) break;
        *v = f.u64();
    }
    return l;
}

std::uint32_t read_chunk_for(const std::optional<AnnouncedLimits>& limits) {
    if (!limits) return READ_CHUNK_MIN;
    if (limits->read == 0) return READ_CHUNK_MAX;  // no limit given
    // Clamped as 64 bits before narrowing, since a huge limit cut to 32 bits first could come out
    // tiny. An announced 1 MiB gives 261120; 65536 stays as it is.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limits->read, READ_CHUNK_MIN, READ_CHUNK_MAX));
}

std::string wrong_reply(std::uint8_t request, std::uint8_t type) {
    return "the server answered " + packet_name(request) + " with " + packet_name(type);
}

std::string malformed_reply(std::uint8_t request, std::uint8_t type) {
    return "the server answered " + packet_name(request) + " with a malformed " + packet_name(type);
}

std::string reply_length_text(std::uint32_t length) {
    return "a reply said to be " + std::to_string(length) + " bytes long, " +
           (length < 5 ? std::string("shorter than any reply")
                       : "more than the " + std::to_string(MAX_PACKET >> 20) + " MiB a reply may have");
}

std::string reply_id_text(std::uint32_t got, std::optional<std::uint32_t> due) {
    return "a reply to request " + std::to_string(got) +
           (due ? ", where the answer to " + std::to_string(*due) + " was due" : ", which no request in flight has");
}

// Throws when the code is missing, unlike status_code; a reply that ends after the code is
// accepted.
std::pair<std::uint32_t, std::string> status_of(Fields& f) {
    std::uint32_t code = f.u32();
    std::string msg = f.empty() ? std::string() : f.str();
    if (msg.empty()) msg = "status " + std::to_string(code);
    return {code, msg};
}

std::uint32_t status_code(std::string_view body) {
    // All ones differs from FX_OK, so a body too short for a code is not mistaken for success.
    return body.size() >= 4 ? Fields(body).u32() : 0xffffffffu;
}

std::string status_message(std::string_view body) {
    if (body.size() >= 8) {
        Fields f(body.substr(4));
        const std::uint32_t ml = f.u32();
        // The length is checked against what is left, so a wrong one falls back to the number
        // instead of throwing.
        if (ml > 0 && ml <= f.rest().size()) return std::string(f.rest().substr(0, ml));
    }
    return "status " + std::to_string(status_code(body));
}

const char* status_words(std::uint32_t code) {
    switch (code) {
        case FX_EOF: return "End of file";
        case FX_NO_SUCH_FILE: return "No such file";
        case FX_PERMISSION_DENIED: return "Permission denied";
        case FX_FAILURE: return "Failure";
        case FX_NO_SUCH_PATH: return "No such path";
        case FX_FILE_ALREADY_EXISTS: return "File already exists";
        default: return nullptr;
    }
}

// The flags say which fields follow, in this fixed order, and an absent one takes no bytes. Each
// present field must be read, even the unused access time, or the later ones would be taken from
// the wrong place.
RemoteAttrs read_attrs(Fields& f, bool past_extended) {
    RemoteAttrs a;
    const std::uint32_t flags = f.u32();
    if (flags & ATTR_SIZE) a.size = f.u64();
    if (flags & ATTR_UIDGID) {
        a.uid = f.u32();
        a.gid = f.u32();
    }
    if (flags & ATTR_PERMISSIONS) a.perms = f.u32();
    if (flags & ATTR_ACMODTIME) {
        f.u32();  // access time
        a.mtime = f.u32();
    }
    // Each pair is two strings. A count larger than the data ends in the throw of Fields when the
    // bytes run out.
    if (past_extended && (flags & ATTR_EXTENDED))
        for (std::uint32_t n = f.u32(); n > 0; --n) {
            f.view();
            f.view();
        }
    return a;
}

RemoteAttrs parse_attrs(std::string_view body) {
    Fields f(body);
    return read_attrs(f, false);
}

std::optional<std::string> handle_in(std::string_view body) {
    if (body.size() < 4) return std::nullopt;
    Fields f(body);
    const std::uint32_t n = f.u32();
    if (n > f.rest().size()) return std::nullopt;
    return std::string(f.rest().substr(0, n));
}

// "-rw-r--r--    2 user" gives 2: the first word is skipped, then the spaces, then the digits are
// read up to the next space.
std::optional<std::uint32_t> links_of_long_name(std::string_view longname) {
    if (longname.empty() || longname[0] != '-') return std::nullopt;
    std::size_t at = longname.find(' ');
    if (at == std::string::npos) return std::nullopt;
    while (at < longname.size() && longname[at] == ' ') ++at;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; at < longname.size() && std::isdigit(static_cast<unsigned char>(longname[at])); ++at, ++digits)
        v = v * 10 + static_cast<std::uint64_t>(longname[at] - '0');
    // At most 9 digits are accepted, so the value fits 32 bits; a longer run may wrap `v` but is
    // refused by its length.
    if (digits == 0 || digits > 9 || at == longname.size() || longname[at] != ' ' || v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

DirEntry read_entry(Fields& f) {
    DirEntry e;
    e.name = f.str();
    // The long name comes between name and attributes and must be taken even when it yields no
    // count.
    e.links = links_of_long_name(f.view());
    const RemoteAttrs a = read_attrs(f);
    e.size = a.size.value_or(0);
    e.uid = a.uid;
    e.mode = a.perms.value_or(0);
    if (a.mtime) e.mtime = static_cast<double>(*a.mtime);
    return e;
}

std::uint32_t take_names(Fields& f, std::vector<DirEntry>& out, const std::function<void(const DirEntry&)>& seen) {
    const std::uint32_t count = f.u32();
    for (std::uint32_t n = count; n > 0; --n) {
        DirEntry e = read_entry(f);
        // Told before "." and ".." are dropped, so a limit kept by `seen` hears of them too.
        seen(e);
        if (e.name == "." || e.name == "..") continue;
        out.push_back(std::move(e));
    }
    // A reply holding just "." and ".." returns 2 though nothing was appended, so the caller does
    // not take it for an empty one.
    return count;
}

}  // namespace bf
