// What an SFTP server answers to the single download's reader: it reads
// one file from the in-memory server, whose replies the input retypes,
// cuts short, pads, answers out of order or cuts off with the connection,
// and whose file may be longer or shorter than the size the open found, or
// change before it is opened again. Whatever comes, the reader must keep its
// promises:
//   - what it hands over, at each offset, is what a DATA reply to a read of
//     that offset carried; never more than was asked for;
//   - it ends without an error only where an answer said the file ends (an
//     EOF status or a DATA of no bytes to a read there), with every byte up
//     to there handed over; with no reply changed, that is the file;
//   - no read asks for more than the read size, and no more requests wait
//     at once than it keeps in flight (and the CLOSE behind them);
//   - the handle is closed (by it, or by its caller once it returns), or
//     its lane is dropped.
#include "fuzz_support.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_file_read.hpp"
#include "support/standin_sftp_server.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using bf::testing::StandinNode;
using bf::testing::StandinReply;
using bf::testing::StandinRequest;
using bf::testing::StandinSftpServer;

std::string content_of(std::size_t size, std::uint8_t salt) {
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>(salt + k * 7 + k / 251);
    return data;
}

// What the server answered to reads: the data at each offset, and where it
// said the file ends.
struct Seen {
    std::set<std::pair<std::uint64_t, std::string>> data;  // at the read's offset
    std::vector<std::uint64_t> ends;
    bool changed = false;  // a reply's type, bytes or order, or the file
    bool cut = false;
    std::size_t most_waiting = 0;
    std::uint32_t longest_read = 0;
};

// A READ's offset and length, as the request gave them.
std::optional<std::pair<std::uint64_t, std::uint32_t>> read_of(const StandinRequest& r) {
    try {
        bf::Fields f(r.fields);
        f.view();
        const std::uint64_t off = f.u64();
        return std::make_pair(off, f.u32());
    } catch (const bf::SftpIOError&) {
        return std::nullopt;
    }
}

void steer(StandinSftpServer& s, bf::fuzz::Input& in, Seen& seen, const std::string& path) {
    s.pick = [&in, &seen](std::size_t waiting) {
        if (in.byte() % 8 != 7) return std::size_t{0};
        const std::size_t at = in.byte() % waiting;
        seen.changed = seen.changed || at != 0;
        return at;
    };
    s.before = [&s, &in, &seen, path](const StandinRequest& r) {
        seen.most_waiting = std::max(seen.most_waiting, s.in_flight() + 1);
        // The file changes: an open handle keeps what it opened, a new open
        // (after a STAT) finds the change.
        if (r.type == bf::FXP_STAT && in.byte() % 4 == 0) {
            s.files[path].data = content_of(in.byte() * 40, in.byte());
            seen.changed = true;
        }
    };
    s.tamper = [&in, &seen](const StandinRequest& r, StandinReply& reply) {
        switch (in.byte() % 10) {
            case 5: reply.type = in.byte(), seen.changed = true; break;
            case 6:
                reply.body.resize(reply.body.empty() ? 0 : in.byte() % reply.body.size());
                seen.changed = true;
                break;
            case 7: reply.body.append(1 + in.byte() % 8, static_cast<char>(in.byte())), seen.changed = true; break;
            case 8:  // the end said early
                if (r.type == bf::FXP_READ) {
                    reply = StandinReply{};
                    bf::put_u32(reply.body, bf::FX_EOF);
                    bf::put_string(reply.body, "end");
                    bf::put_string(reply.body, "");
                    seen.changed = true;
                }
                break;
            case 9:
                if (in.byte() % 4 == 0) {
                    seen.cut = true;
                    throw bf::SSHError("CONN_LOST", "SSH connection lost: cut");
                }
                break;
            default: break;
        }
        if (r.type != bf::FXP_READ) return;
        const auto asked = read_of(r);
        if (!asked) return;
        seen.longest_read = std::max(seen.longest_read, asked->second);
        if (reply.type == bf::FXP_STATUS && bf::status_code(reply.body) == bf::FX_EOF) seen.ends.push_back(asked->first);
        if (reply.type != bf::FXP_DATA) return;
        try {
            bf::Fields f(reply.body);
            const std::string_view d = f.view();
            if (d.empty()) seen.ends.push_back(asked->first);
            if (!d.empty() && d.size() <= asked->second) seen.data.emplace(asked->first, std::string(d));
        } catch (const bf::SftpIOError&) {
        }
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::Input in(data, size);
    StandinSftpServer s;
    const std::string path = "/r/f";
    const std::string original = content_of(static_cast<std::size_t>(in.byte()) * 16, in.byte());
    s.files[path] = StandinNode{original};
    s.read_most = 4 + static_cast<std::size_t>(in.byte()) * 8;
    bf::FileRead read;
    read.remote = path;
    read.chunk = 1 + static_cast<std::uint32_t>(in.byte()) * 8;
    read.depth = bf::ReadDepth{1 + in.byte() % 8u, 1 + in.byte() % 4u, 0};
    switch (in.byte() % 4) {
        case 0: read.size = original.size(); break;
        case 1: read.size = original.size() - std::min<std::size_t>(original.size(), in.byte()); break;
        case 2: read.size = original.size() + in.byte(); break;
        default: break;  // unknown
    }
    read.offset = std::min<std::uint64_t>(in.byte() * 16u, read.size.value_or(original.size()));

    bf::RequestQueue& q = s;
    std::optional<std::string> handle;
    std::string fields;
    bf::put_string(fields, path);
    bf::put_u32(fields, bf::FXF_READ);
    bf::put_u32(fields, 0);
    q.request(bf::FXP_OPEN, fields, [&](std::uint8_t, bf::Fields& f) { handle = f.str(); });
    s.drain();

    Seen seen;
    steer(s, in, seen, path);
    std::string got;
    std::optional<std::uint64_t> end;
    // What is handed over comes a reply's data at a time.
    const auto consume = [&](const char* p, std::size_t n) {
        PROMISE(seen.data.count({read.offset + got.size(), std::string(p, n)}));
        got.append(p, n);
    };
    try {
        end = bf::read_remote_file(q, handle, read, consume, {});
    } catch (const bf::SSHError&) {
    } catch (const bf::SftpIOError&) {
    } catch (const bf::ReplyOutOfStep&) {
    }

    PROMISE(seen.longest_read <= read.chunk);
    PROMISE(seen.most_waiting <= read.depth.requests + 1);
    if (!end) {
        PROMISE(s.dropped || seen.cut);
        return 0;
    }
    PROMISE(*end == read.offset + got.size());
    PROMISE(std::find(seen.ends.begin(), seen.ends.end(), *end) != seen.ends.end());
    if (!seen.changed)
        PROMISE(got == (read.offset < original.size() ? original.substr(static_cast<std::size_t>(read.offset)) : ""));
    // The caller closes what is still open.
    if (handle) {
        q.request(bf::FXP_CLOSE, bf::string_field(*handle), [](std::uint8_t, bf::Fields&) {});
        try {
            s.drain();
        } catch (const bf::SSHError&) {
            return 0;
        }
    }
    PROMISE(s.open_handles() == 0 || s.dropped);
    return 0;
}
