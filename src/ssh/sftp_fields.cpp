/*
 * Cuts one length-prefixed reply out of received bytes and decodes statuses and listing entries
 * through a Fields cursor, which each read advances, so even unwanted fields must be taken in wire
 * order.
 */
#include "ssh/sftp_fields.hpp"

#include "ssh/remote_facts.hpp"

namespace bf {

namespace {

constexpr std::uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
                        ATTR_EXTENDED = 0x80000000;

}  // namespace

Framing frame_reply(std::string_view in, std::uint32_t max_packet, FramedReply& out) {
    if (in.size() < 4) return Framing::partial;
    const std::uint32_t len = Fields(in.substr(0, 4)).u32();
    // Checked before waiting for the body, so a bad length is refused from its four bytes alone; 5
    // is the type byte plus a 4-byte id.
    if (len < 5 || len > max_packet) return Framing::malformed;
    if (in.size() - 4 < len) return Framing::partial;
    out.type = static_cast<std::uint8_t>(in[4]);
    out.fields = in.substr(5, len - 1);
    // A length of 9 gives 8 bytes of fields and a size of 13, the distance to the next reply.
    out.size = 4 + static_cast<std::size_t>(len);
    return Framing::whole;
}

std::pair<std::uint32_t, std::string> status_of(Fields& f) {
    std::uint32_t code = f.u32();
    std::string msg = f.empty() ? std::string() : f.str();
    if (msg.empty()) msg = "status " + std::to_string(code);
    return {code, msg};
}

SftpEntry read_entry(Fields& f) {
    SftpEntry e;
    e.name = f.str();
    e.links = links_of_long_name(f.view());
    std::uint32_t flags = f.u32();
    if (flags & ATTR_SIZE) e.size = f.u64();
    if (flags & ATTR_UIDGID) {
        e.uid = f.u32();
        f.u32();
    }
    if (flags & ATTR_PERMISSIONS) e.mode = f.u32();
    if (flags & ATTR_ACMODTIME) {
        f.u32();
        e.mtime = static_cast<double>(f.u32());
    }
    if (flags & ATTR_EXTENDED)
        for (std::uint32_t n = f.u32(); n > 0; --n) {
            f.view();
            f.view();
        }
    return e;
}

std::uint32_t take_names(Fields& f, std::vector<SftpEntry>& out, const std::function<void(const SftpEntry&)>& seen) {
    const std::uint32_t count = f.u32();
    for (std::uint32_t n = count; n > 0; --n) {
        SftpEntry e = read_entry(f);
        // If this throws, entries already appended stay in `out`.
        seen(e);
        if (e.name == "." || e.name == "..") continue;
        out.push_back(std::move(e));
    }
    // Counts the skipped names too: a reply holding just "." and ".." returns 2, not the 0 that
    // means no names.
    return count;
}

}  // namespace bf
