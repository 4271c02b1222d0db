// Batched SFTP work of SftpClient: many requests in flight on the channel at
// once, their replies taken as they come. A directory sync of many small
// files or directories then costs a few round trips per batch instead of a
// few per file.
#include "core/files_ahead.hpp"
#include "core/side_name.hpp"
#include "ssh/link_window.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/sftp_fields.hpp"
#include "ssh/ssh_internal.hpp"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

namespace bf {

namespace {

// SFTP version 3 packet types and status codes.
constexpr std::uint8_t FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6, FXP_LSTAT = 7, FXP_FSETSTAT = 10, FXP_OPENDIR = 11,
                       FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RENAME = 18, FXP_READLINK = 19, FXP_STATUS = 101,
                       FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105, FXP_EXTENDED = 200,
                       FXP_EXTENDED_REPLY = 201;
constexpr std::uint8_t FXP_FSTAT = 8;
constexpr std::uint32_t FX_OK = 0, FX_EOF = 1, FX_FAILURE = 4;
constexpr std::uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_EXCL = 0x20;
constexpr std::uint32_t ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8;

// Bounds of one batch: requests in flight per lane (on a short round trip;
// a longer one keeps more, up to the most), file bytes in flight, bytes
// queued before they are sent, the size of one write request.
constexpr std::size_t MAX_IN_FLIGHT = 256;
constexpr std::size_t MAX_IN_FLIGHT_LINK = 4096;
constexpr std::size_t MAX_BYTES_IN_FLIGHT = 1 << 20;
// Bytes of local files read ahead of a batch of uploads.
constexpr std::size_t READ_AHEAD_BYTES = 2 << 20;
constexpr std::size_t SEND_QUEUE_BYTES = 64 * 1024;
// A lane's queue waits until it fills an SSH packet of the usual size, while
// its server still has this many requests to answer: every packet costs a
// wake-up and a cipher call on both ends, and the server is not idle.
constexpr std::size_t SEND_BATCH_BYTES = 32 * 1024;
constexpr std::size_t LANE_BUSY = 8;
constexpr std::size_t WRITE_CHUNK = 32 * 1024;
// Reads: the size every server serves, or more where it announces its
// limits (limits@openssh.com), up to this.
constexpr std::uint32_t READ_CHUNK_MIN = 32 * 1024, READ_CHUNK_MAX = 255 * 1024;
constexpr std::uint32_t MAX_PACKET = 1 << 20;
// A batch of files sends what it has queued, and takes the replies there,
// every so many files.
constexpr std::size_t PUMP_EVERY = 8;
// Channels a big batch is spread over, each served by a server process of
// its own (OpenSSH's SFTP server answers one request at a time), and the
// work (paths) that makes a batch big.
constexpr std::size_t LANES = 4;
constexpr std::size_t LANE_MIN_WORK = 32;
std::size_t lanes_for(std::size_t work) { return work >= LANE_MIN_WORK ? LANES : 1; }
// Requests in flight per lane for files at round trip `rtt_ms`: a file's
// requests go in a chain of several round trips, so every 10 ms of it
// takes as many again. Their replies (a few dozen bytes each) stay well
// within the channel window libssh keeps.
std::size_t requests_per_lane(double rtt_ms) {
    const double want = static_cast<double>(MAX_IN_FLIGHT) * (1.0 + std::max(0.0, rtt_ms) / 10.0);
    return want >= static_cast<double>(MAX_IN_FLIGHT_LINK) ? MAX_IN_FLIGHT_LINK : static_cast<std::size_t>(want);
}

void put_str(std::string& b, std::string_view v) {
    put_u32(b, static_cast<std::uint32_t>(v.size()));
    b.append(v);
}

// A status as the single-file calls word it: libssh's words for the codes
// it knows, else the server's own text.
std::string status_text(std::uint32_t code, const std::string& server_text) {
    switch (code) {
        case 1: return "End of file";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 10: return "No such path";
        case 11: return "File already exists";
        default: return server_text;
    }
}

// Requests in flight on the SFTP channels ("lanes") of a session. Requests
// are queued per lane and sent together; each reply goes to the handler of
// its request, which may queue further requests, on the same lane (a handle
// belongs to the server process of its channel). The I/O mutex is taken in
// short slices; waiting for replies happens outside it.
class Pipeline {
public:
    using Handler = std::function<void(std::uint8_t type, Fields& fields)>;

    // `stop`: asked while replies are awaited; true ends the work
    // (SftpStopped).
    Pipeline(SSHSession::Impl& s, std::uint64_t g, const std::vector<sftp_session>& channels,
             std::function<bool()> stop = {})
        : s_(s), g_(g), stop_(std::move(stop)) {
        auto l = s_.lock_io(g_);
        for (sftp_session c : channels) lanes_.push_back(Lane{c, c->id_counter, {}, {}, {}});
    }
    ~Pipeline() {
        // Replies still owed, or a failure half-way through them, would
        // confuse the next operation on the channel: drop it.
        const bool failing = std::uncaught_exceptions() > unwinding_;
        for (auto& lane : lanes_)
            if (failing || !lane.handlers.empty() || !lane.in.empty()) drop_channel(s_, g_, lane.sftp);
    }

    std::size_t lanes() const { return lanes_.size(); }
    // The lane the next requests go to: the one with the fewest requests
    // waiting. Replies' handlers queue on their own lane.
    void use_quietest_lane() {
        std::size_t best = 0;
        for (std::size_t i = 1; i < lanes_.size(); ++i)
            if (lanes_[i].handlers.size() < lanes_[best].handlers.size()) best = i;
        current_ = best;
    }

    void request(std::uint8_t type, std::string_view fields, Handler handler) {
        request(type, fields, {}, std::move(handler));
    }
    // A request whose fields end with `tail` as it is (a WRITE's data, its
    // length among `fields`), copied once, into the queue.
    void request(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler) {
        Lane& lane = lanes_[current_];
        std::uint32_t id = ++lane.next_id;
        put_u32(lane.out, static_cast<std::uint32_t>(1 + 4 + fields.size() + tail.size()));
        lane.out.push_back(static_cast<char>(type));
        put_u32(lane.out, id);
        lane.out.append(fields);
        lane.out.append(tail);
        lane.handlers.emplace(id, std::move(handler));
        ++lane.queued;
        ++in_flight_;
        if (lane.out.size() >= SEND_QUEUE_BYTES) send(lane);
    }
    std::size_t in_flight() const { return in_flight_; }

    // Keeps queuing while at most `limit` requests per lane are waiting;
    // beyond, sends what is queued and handles replies until that holds
    // again. So requests go out in bursts, and the server answers them in
    // bursts.
    void settle(std::size_t limit) {
        while (in_flight_ > limit * lanes_.size()) {
            send_all();
            receive();
        }
    }
    void drain() {
        while (in_flight_ > 0) {
            send_all(true);
            receive();
        }
    }
    // Sends what is queued and handles the replies already there, without
    // waiting: keeps the server busy while the caller prepares more (at the
    // start of a batch, it would otherwise idle until `limit` requests are
    // queued).
    void pump() {
        send_all();
        while (read_some()) {
            dispatch_all();
            send_all();  // what the replies asked for next
        }
    }
    // Sends what is queued and handles the next replies, waiting for them.
    void advance() {
        send_all();
        receive();
    }

private:
    struct Lane {
        sftp_session sftp;
        // Taken here and handed back to the channel under io_mu, which a
        // disconnect may free meanwhile.
        std::uint32_t next_id;
        std::string out, in;
        std::unordered_map<std::uint32_t, Handler> handlers;
        std::size_t queued = 0;  // of the handlers, requests in `out`
    };

    void send(Lane& lane) {
        if (lane.out.empty()) return;
        lane.queued = 0;
        auto l = s_.lock_io(g_);
        lane.sftp->id_counter = lane.next_id;  // the ids this pipeline took
        if (ssh_channel_write(lane.sftp->channel, lane.out.data(), static_cast<uint32_t>(lane.out.size())) !=
            static_cast<int>(lane.out.size()))
            s_.throw_lost(ssh_get_error(s_.ssh));
        lane.out.clear();
    }
    // Sends each lane's queue, or with `all` false only where the lane's
    // server may soon run out of work or the queue fills a packet.
    void send_all(bool all = false) {
        for (auto& lane : lanes_)
            if (all || lane.out.size() >= SEND_BATCH_BYTES || lane.handlers.size() - lane.queued < LANE_BUSY)
                send(lane);
    }

    // Takes what has arrived on every lane, without waiting; true when
    // anything did.
    bool read_some() {
        char buf[65536];
        bool got = false;
        auto l = s_.lock_io(g_);
        for (auto& lane : lanes_) {
            // A read that leaves the channel's buffer empty would poll the
            // socket again to find nothing: a full buffer only is read on.
            for (;;) {
                const int r = ssh_channel_read_nonblocking(lane.sftp->channel, buf, sizeof buf, 0);
                if (r == SSH_ERROR) s_.throw_lost(ssh_get_error(s_.ssh));
                if (r <= 0) break;
                lane.in.append(buf, static_cast<std::size_t>(r));
                got = true;
                // A whole reply of the largest size is in: it is handled
                // before more is taken, however fast the server sends.
                if (static_cast<std::size_t>(r) < sizeof buf || lane.in.size() > MAX_PACKET + 4) break;
            }
            if (!got && !lane.handlers.empty() &&
                (ssh_channel_is_eof(lane.sftp->channel) || ssh_channel_is_closed(lane.sftp->channel)))
                s_.throw_lost("the SFTP channel closed");
        }
        return got;
    }

    // Waits (in slices) for data on any lane, then dispatches every whole
    // reply.
    void receive() {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        check_stop();
        while (!read_some()) {
            check_stop();
            // A read on one lane takes in from the connection what came for
            // every lane: what came for a lane read earlier in the pass is
            // looked for once more before the wait on the socket, which
            // would not see it.
            if (lanes_.size() > 1 && read_some()) break;
            if (Clock::now() > deadline) throw SSHError("TRANSFER_FAILED", "The server stopped answering SFTP requests.");
            wait_readable();
        }
        dispatch_all();
    }

    // Waits outside the I/O mutex until the connection's socket has data,
    // at most a short slice (what another thread of the session read
    // meanwhile is found after it).
    void wait_readable() {
        socket_t fd = SSH_INVALID_SOCKET;
        {
            auto l = s_.lock_io(g_);
            fd = s_.transport_fd;
        }
        if (fd == SSH_INVALID_SOCKET) s_.throw_lost("the connection closed");
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
    }

    // Asks `stop_` at most every STOP_CHECK: a server that answers at once
    // never leaves receive() waiting.
    void check_stop() {
        if (!stop_) return;
        const auto now = Clock::now();
        if (now < next_stop_check_) return;
        next_stop_check_ = now + STOP_CHECK;
        if (stop_()) throw SftpStopped("The SFTP work was stopped: its requester went away.");
    }

    void dispatch_all() {
        for (std::size_t i = 0; i < lanes_.size(); ++i) dispatch(i);
    }

    // Hands every whole reply received on a lane to its handler.
    void dispatch(std::size_t index) {
        Lane& lane = lanes_[index];
        const std::size_t was = current_;
        current_ = index;
        std::size_t pos = 0;
        for (FramedReply r;;) {
            // Handlers only queue requests: `in` stays as it is meanwhile.
            const Framing framing = frame_reply(std::string_view(lane.in).substr(pos), MAX_PACKET, r);
            if (framing == Framing::malformed) s_.throw_lost("malformed SFTP reply");
            if (framing == Framing::partial) break;
            const std::uint8_t type = r.type;
            pos += r.size;
            Fields f(r.fields);
            auto it = lane.handlers.find(f.u32());
            if (it == lane.handlers.end()) s_.throw_lost("unexpected SFTP reply");
            Handler h = std::move(it->second);
            lane.handlers.erase(it);
            --in_flight_;
            h(type, f);
        }
        lane.in.erase(0, pos);
        current_ = was;
    }

    SSHSession::Impl& s_;
    std::uint64_t g_;
    std::vector<Lane> lanes_;
    std::size_t current_ = 0;
    std::size_t in_flight_ = 0;
    std::function<bool()> stop_;
    Clock::time_point next_stop_check_{};
    static constexpr std::chrono::milliseconds STOP_CHECK{100};
    const int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

std::vector<SftpListing> SftpClient::listdirs(const std::vector<std::string>& paths) {
    std::vector<std::string> multi;
    std::unordered_set<std::string> untold;
    // A directory's key as SftpClient::Impl keeps it: no trailing slashes.
    auto key = [&](std::size_t i) {
        std::string k = paths[i];
        while (k.size() > 1 && k.back() == '/') k.pop_back();
        return k;
    };
    auto out = impl_->with_lease([&](sftp_session sftp) {
        std::vector<SftpListing> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop);
        // Two reads kept in flight per directory while the server sends full
        // replies; after a shorter one (the end is likely near) just one, so
        // that the end costs one reply, not one per read. The handle is
        // closed once the end was seen and no read is outstanding.
        struct Dir {
            std::string handle;
            int reads = 0;
            std::uint32_t fullest = 0;  // the most names one reply carried
            std::size_t listed = 0;     // entries read, "." and ".." too
            bool done = false;
        };
        std::vector<Dir> dirs(paths.size());
        std::function<void(std::size_t)> read_more = [&](std::size_t i) {
            std::string fields;
            put_str(fields, dirs[i].handle);
            ++dirs[i].reads;
            p.request(FXP_READDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                Dir& d = dirs[i];
                --d.reads;
                if (type == FXP_NAME && !d.done) {
                    auto& entries = out[i].entries;
                    const std::size_t before = entries.size();
                    const std::uint32_t count = take_names(
                        f, entries, [&](const SftpEntry& e) { impl_->count_listed(paths[i], ++d.listed, e); });
                    if (count == 0) {
                        // Neither names nor the end: asking again would
                        // get the same for ever.
                        out[i].error = "Cannot list " + paths[i] + ": the server sent a listing reply without names";
                        d.done = true;
                    }
                    for (std::size_t k = before; k < entries.size(); ++k) {
                        const SftpEntry& e = entries[k];
                        if ((e.mode & 0170000) == 0100000 && e.links != 1) {
                            // Replacing such a file is a matter for the full rules.
                            if (e.links) multi.push_back(key(i) + "/" + e.name);
                            else untold.insert(key(i));
                        }
                    }
                    if (!d.done && (count >= d.fullest || d.reads == 0)) read_more(i);
                    d.fullest = std::max(d.fullest, count);
                } else if (type == FXP_STATUS && !d.done) {
                    auto [code, msg] = status_of(f);
                    if (code != FX_EOF) out[i].error = "Cannot list " + paths[i] + ": " + msg;
                    d.done = true;
                }
                if (d.done && d.reads == 0) {
                    std::string h;
                    put_str(h, d.handle);
                    p.request(FXP_CLOSE, h, [](std::uint8_t, Fields&) {});
                }
            });
        };
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_str(fields, paths[i]);
            p.use_quietest_lane();
            p.request(FXP_OPENDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type != FXP_HANDLE) {
                    out[i].error = "Cannot list " + paths[i] + ": " + (type == FXP_STATUS ? status_of(f).second
                                                                                          : "unexpected reply");
                    return;
                }
                dirs[i].handle = f.str();
                read_more(i);
                read_more(i);
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    });
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].error) continue;
        std::unordered_set<std::string> names;
        for (const auto& e : out[i].entries) names.insert(e.name);
        impl_->saw_dir(paths[i], std::move(names));
    }
    impl_->multi_linked.insert(multi.begin(), multi.end());
    impl_->links_untold.insert(untold.begin(), untold.end());
    return out;
}

std::vector<std::optional<std::string>> SftpClient::readlinks(const std::vector<std::string>& paths) {
    return impl_->with_lease([&](sftp_session sftp) {
        std::vector<std::optional<std::string>> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_str(fields, paths[i]);
            p.use_quietest_lane();
            p.request(FXP_READLINK, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type == FXP_NAME && f.u32() >= 1) out[i] = f.str();
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    });
}

std::vector<std::optional<std::string>> SftpClient::mkdirs(const std::vector<std::string>& paths, unsigned mode) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        std::vector<std::optional<std::string>> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_str(fields, paths[i]);
            put_u32(fields, ATTR_PERMISSIONS);
            put_u32(fields, mode);
            p.use_quietest_lane();
            p.request(FXP_MKDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                std::string why = "unexpected reply";
                if (type == FXP_STATUS) {
                    auto [code, msg] = status_of(f);
                    if (code == FX_OK) return;
                    why = status_text(code, msg);
                    if (code == FX_FAILURE) {
                        // As libssh words it for mkdir(): a server that says
                        // only "failure" may mean the name is taken.
                        std::string path;
                        put_str(path, paths[i]);
                        p.request(FXP_LSTAT, path, [&, i, why](std::uint8_t t, Fields&) {
                            out[i] = "Cannot make directory " + paths[i] + ": " +
                                     (t == FXP_ATTRS ? std::string("File already exists") : why);
                        });
                        return;
                    }
                }
                out[i] = "Cannot make directory " + paths[i] + ": " + why;
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    });
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!out[i]) impl_->made_dir(paths[i]);
    return out;
}

std::vector<sftp_session> SftpClient::Impl::channels(sftp_session main, std::size_t want) {
    std::vector<sftp_session> out{main};
    if (want <= 1) return out;
    auto l = lock();
    // Channels that an operation left out of step were closed: they go.
    std::erase_if(lanes, [&](sftp_session lane) {
        if (ssh_channel_is_open(lane->channel) && !ssh_channel_is_eof(lane->channel)) return false;
        std::erase(s->sftp_own, lane);
        s->free_sftp_locked(lane);
        return true;
    });
    if (lanes.size() + 1 < want) {
        try {
            // Where the server takes no more channels: fewer lanes.
            for (sftp_session lane : s->take_lanes_locked(l, lanes.size(), want - 1)) lanes.push_back(lane);
        } catch (const SSHError&) {
        }
    }
    for (std::size_t i = 0; i + 1 < want && i < lanes.size(); ++i) out.push_back(lanes[i]);
    return out;
}

void SftpClient::Impl::give_back_lanes() {
    if (lanes.empty()) return;
    // Channels of a connection since gone were freed with it.
    if (s->gen.load() == g) {
        std::lock_guard<std::mutex> l(s->io_mu);
        if (s->gen.load() == g && s->ssh)
            for (sftp_session lane : lanes) s->keep_lane_locked(lane);
    }
    lanes.clear();
}

bool sftp_set_mtime(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& path,
                    std::uint32_t mtime) {
    timeval times[2]{};
    times[0].tv_sec = ::time(nullptr);
    times[1].tv_sec = static_cast<time_t>(mtime);
    int code = -1;
    std::string err;
    {
        auto l = s.lock_io(g);
        if (sftp_utimes(sftp, path.c_str(), times) == 0) return true;
        err = sftp_error_text(sftp, &code);
    }
    if (code >= 0 && attributes_refused(static_cast<std::uint32_t>(code))) {
        // Refused on a file of the login's own: the server's rule. Another
        // account's file (written into) is this file's refusal. Who the
        // login is may not be known yet on this connection: it is asked.
        const std::optional<std::uint32_t> me = ask_login_uid(s, g);
        auto l = s.lock_io(g);
        sftp_attributes a = me ? sftp_lstat(sftp, path.c_str()) : nullptr;
        const bool own = a && (a->flags & SSH_FILEXFER_ATTR_UIDGID) && a->uid == *me;
        if (a) sftp_attributes_free(a);
        if (own) return false;
    }
    throw SftpIOError("Cannot set the modification time of " + path + ": " + err, -1);
}

std::vector<std::optional<std::string>> SftpClient::put_files(
    const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::uint32_t>& mtimes,
    const std::vector<LocalSource>& sources) {
    return impl_->with_lease([&](sftp_session sftp) {
        const std::size_t n = files.size();
        const auto now = static_cast<std::uint32_t>(::time(nullptr));
        // Held until every copy of the batch is in place or gone.
        const SideTag batch_tag;
        std::vector<std::optional<std::string>> out(n);
        bool posix_rename = false;
        {
            auto l = impl_->lock();
            posix_rename = sftp_extension_supported(sftp, "posix-rename@openssh.com", "1") == 1;
        }
        // A new file takes the way put() gives it: a fresh temporary file
        // beside it, written, closed and renamed into place. A file that
        // exists already takes the same way when it is the plain case of
        // replacing (RemoteReplace::plain_replace: the copy takes its mode
        // and group, then its place); any other is left to put().
        //
        // Whether the file is there is asked first (LSTAT), unless a listing
        // of its directory by this client showed neither it nor a temporary
        // file at its name: then the temporary file is created at once, and
        // renamed with the plain rename, which never replaces a file. Should
        // either fail (the names appeared since), the file goes the asking
        // way from the start; a temporary name that is taken sends it to
        // put(), which never writes into a file it did not create.
        struct File {
            std::string temp;
            std::shared_ptr<std::string> data;
            std::size_t bytes = 0;
            std::uint32_t mode = 0;
            int waiting = 0;
            bool exists = false;
            bool unasked = false;  // no LSTAT and REMOVE went before
            bool finished = false;
            bool mode_refused = false;  // the server sets no mode: the copy cannot take the file's
            std::optional<RemoteReplace::PlainReplace> plain;  // replacing a file the plain way
        };
        std::vector<File> st(n);
        std::vector<std::size_t> existing;
        std::size_t bytes_in_flight = 0;
        // Who the login is decides whether a file there is ours to replace.
        std::optional<std::uint32_t> login_uid;
        if (posix_rename) {
            login_uid = known_login_uid(*impl_->s, impl_->g);
            if (!login_uid && std::any_of(files.begin(), files.end(),
                                          [&](const auto& f) { return impl_->seen_present(f.second); }))
                login_uid = this->login_uid();
        }
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(n)), impl_->stop);
        const double rtt = impl_->s->rtt_ms();
        const std::size_t per_lane = requests_per_lane(rtt);
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        const std::size_t byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));
        auto source_of = [&](std::size_t i) {
            return i < sources.size() ? sources[i] : LocalSource(files[i].first);
        };

        auto fail = [&](std::size_t i, std::string why) {
            if (!out[i]) out[i] = std::move(why);
        };
        // A file's content is let go once it is settled: a batch holds only
        // what is in flight.
        auto finish = [&](std::size_t i) {
            if (st[i].finished) return;
            st[i].finished = true;
            bytes_in_flight -= st[i].bytes;
            st[i].data.reset();
        };
        auto status_or = [](std::uint8_t type, Fields& f) -> std::pair<std::uint32_t, std::string> {
            if (type == FXP_STATUS) return status_of(f);
            return {~0u, "unexpected reply"};
        };
        std::function<void(std::size_t)> ask;
        // Our own copy, made just now, goes when it takes no place.
        auto remove_temp = [&](std::size_t i) {
            std::string temp;
            put_str(temp, st[i].temp);
            p.request(FXP_REMOVE, temp, [](std::uint8_t, Fields&) {});
        };
        auto rename_into_place = [&](std::size_t i) {
            const std::string& remote = files[i].second;
            auto plain = [&, i](std::string posix_error) {
                std::string body;
                put_str(body, st[i].temp);
                put_str(body, files[i].second);
                p.request(FXP_RENAME, body, [&, i, posix_error](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK && st[i].unasked) {
                        st[i].unasked = false;
                        std::string temp;  // ours, made just now: it goes
                        put_str(temp, st[i].temp);
                        p.request(FXP_REMOVE, temp, [](std::uint8_t, Fields&) {});
                        return ask(i);  // something is there now
                    }
                    if (code != FX_OK)
                        fail(i, "Cannot move the upload into place at " + files[i].second + ": " +
                                    (posix_error.empty() ? status_text(code, msg) : posix_error));
                    finish(i);
                });
            };
            if (!posix_rename || st[i].unasked) return plain("");
            std::string body;
            put_str(body, "posix-rename@openssh.com");
            put_str(body, st[i].temp);
            put_str(body, remote);
            p.request(FXP_EXTENDED, body, [&, i, plain](std::uint8_t t, Fields& f) {
                auto [code, msg] = status_or(t, f);
                if (code == FX_OK) return finish(i);
                if (st[i].plain) {
                    // Refused over an existing file (a folder we cannot
                    // write, say): put() takes it, by the full rules.
                    remove_temp(i);
                    existing.push_back(i);
                    return finish(i);
                }
                plain("Rename failed: " + msg);  // a server that offers it but cannot: the plain way
            });
        };
        auto write_and_close = [&](std::size_t i, const std::string& handle) {
            if (!st[i].data) {
                // Written once already, into a copy that could not take its
                // place: read again for the second copy.
                LocalFile again = read_local_file(source_of(i));
                if (again.error) {
                    fail(i, std::move(*again.error));
                    std::string c;
                    put_str(c, handle);
                    p.request(FXP_CLOSE, c, [&, i](std::uint8_t, Fields&) {
                        remove_temp(i);
                        finish(i);
                    });
                    return;
                }
                st[i].data = std::make_shared<std::string>(std::move(again.data));
            }
            const std::string& data = *st[i].data;
            for (std::size_t off = 0; off < data.size(); off += WRITE_CHUNK) {
                const std::string_view chunk = std::string_view(data).substr(off, WRITE_CHUNK);
                std::string w;
                put_str(w, handle);
                put_u64(w, off);
                put_u32(w, static_cast<std::uint32_t>(chunk.size()));
                p.request(FXP_WRITE, w, chunk, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK) fail(i, "SFTP write failed: " + msg);
                });
            }
            // The writes hold their own copy of the data: it counts no more
            // against the bound while the rest of the file's chain is
            // answered.
            bytes_in_flight -= st[i].bytes;
            st[i].bytes = 0;
            st[i].data.reset();
            if (st[i].plain) {
                // The mode and group of the file it replaces; a group that
                // cannot be set (not one of ours) stays as it comes.
                const auto& plan = *st[i].plain;
                if (plan.gid) {
                    std::string g;
                    put_str(g, handle);
                    put_u32(g, ATTR_UIDGID);
                    put_u32(g, plan.uid);
                    put_u32(g, *plan.gid);
                    p.request(FXP_FSETSTAT, g, [](std::uint8_t, Fields&) {});
                }
                std::string m;
                put_str(m, handle);
                put_u32(m, ATTR_PERMISSIONS);
                put_u32(m, plan.perms);
                p.request(FXP_FSETSTAT, m, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    // A server that sets no attributes: the copy would narrow
                    // or widen the file's mode, so put() replaces it by its
                    // rules (writing into it, say) instead.
                    if (code != FX_OK && attributes_refused(code)) st[i].mode_refused = true;
                    else if (code != FX_OK) fail(i, "Setting attributes failed: " + msg);
                });
            }
            if (i < mtimes.size()) {
                // Before the close: the copy takes its place with its time.
                std::string a;
                put_str(a, handle);
                put_u32(a, ATTR_ACMODTIME);
                put_u32(a, now);
                put_u32(a, mtimes[i]);
                p.request(FXP_FSETSTAT, a, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK && attributes_refused(code)) impl_->note_not_kept("modification time");
                    else if (code != FX_OK)
                        fail(i, "Cannot set the modification time of " + files[i].second + ": " + msg);
                });
            }
            std::string c;
            put_str(c, handle);
            p.request(FXP_CLOSE, c, [&, i](std::uint8_t t, Fields& f) {
                auto [code, msg] = status_or(t, f);
                if (code != FX_OK) fail(i, "Cannot close remote " + st[i].temp + ": " + status_text(code, msg));
                if (out[i]) {
                    // What did not arrive whole never replaces anything.
                    remove_temp(i);
                    return finish(i);
                }
                if (st[i].mode_refused) {
                    remove_temp(i);
                    existing.push_back(i);
                    return finish(i);
                }
                rename_into_place(i);
            });
        };
        auto open_temp = [&](std::size_t i) {
            std::string fields;
            put_str(fields, st[i].temp);
            put_u32(fields, FXF_WRITE | FXF_CREAT | FXF_EXCL);
            put_u32(fields, ATTR_PERMISSIONS);
            put_u32(fields, st[i].plain ? 0600 : st[i].mode);  // a replacing copy gets its mode before its place
            p.request(FXP_OPEN, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type == FXP_HANDLE) return write_and_close(i, f.str());
                if (st[i].unasked) {
                    st[i].unasked = false;
                    return ask(i);  // a file at the temporary name since the listing
                }
                // The name is taken (another upload, a leftover) or refused:
                // put() sorts out which, by the rules of replacing.
                existing.push_back(i);
                finish(i);
            });
        };
        // Whether the file is there.
        ask = [&](std::size_t i) {
            st[i].waiting = 1;
            auto both_answered = [&, i] {
                if (--st[i].waiting > 0) return;
                if (!st[i].exists || st[i].plain) return open_temp(i);
                existing.push_back(i);
                finish(i);
            };
            std::string path;
            put_str(path, files[i].second);
            p.request(FXP_LSTAT, path, [&, i, both_answered](std::uint8_t t, Fields& f) {
                st[i].exists = t == FXP_ATTRS;
                // The plain case also needs a listing here that showed one
                // link: a hard-linked file is written into (put()).
                if (st[i].exists && login_uid && impl_->single_link(files[i].second))
                    st[i].plain = RemoteReplace::plain_replace(parse_attrs(std::string(f.rest())), *login_uid);
                both_answered();
            });
        };

        // The files are read ahead on a thread of their own when there are
        // enough of them to keep the lanes busy.
        std::optional<FilesAhead> ahead;
        if (n >= LANE_MIN_WORK) {
            std::vector<LocalSource> locals;
            locals.reserve(n);
            for (std::size_t i = 0; i < n; ++i) locals.push_back(source_of(i));
            ahead.emplace(std::move(locals), READ_AHEAD_BYTES);
        }
        LocalOpener opener;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& remote = files[i].second;
            LocalFile local = ahead ? ahead->take() : read_local_file(opener, source_of(i));
            if (local.error) {
                out[i] = std::move(local.error);
                continue;
            }
            // A name of this batch alone, which the next sync of the folder
            // sweeps should this process end before it is put in place.
            st[i].temp = side_file_path(remote, batch_tag.str());
            st[i].mode = local.mode;
            st[i].data = std::make_shared<std::string>(std::move(local.data));
            st[i].bytes = st[i].data->size();
            bytes_in_flight += st[i].bytes;
            const bool present = impl_->seen_present(remote);
            st[i].unasked = !present && impl_->seen_absent(remote);
            impl_->may_exist(remote);
            p.use_quietest_lane();  // every request of a file goes to one lane
            if (present && !login_uid) {
                existing.push_back(i);
                finish(i);
            } else if (st[i].unasked) {
                open_temp(i);
            } else {
                ask(i);
            }
            if (i % PUMP_EVERY == PUMP_EVERY - 1) p.pump();
            p.settle(per_lane);
            while (bytes_in_flight > byte_bound && p.in_flight() > 0) p.advance();
        }
        p.drain();
        for (std::size_t i : existing) {
            try {
                sftp_put_file(*impl_->s, impl_->g, sftp, source_of(i), files[i].second, CopyName::own,
                              impl_->replace_hooks(files[i].second));
                if (i < mtimes.size() && !sftp_set_mtime(*impl_->s, impl_->g, sftp, files[i].second, mtimes[i]))
                    impl_->note_not_kept("modification time");
            } catch (const SftpIOError& e) {
                out[i] = e.what();
            } catch (const SSHError& e) {
                out[i] = e.message;
            }
        }
        return out;
    });
}

std::vector<std::optional<std::string>> SftpClient::get_files(const std::vector<std::string>& remote_paths,
                                                          const std::vector<std::uint64_t>& sizes,
                                                          const Delivery& deliver) {
    return impl_->with_lease([&](sftp_session sftp) {
        const std::size_t n = remote_paths.size();
        std::vector<std::optional<std::string>> out(n);
        bool limits = false;
        {
            auto l = impl_->lock();
            limits = sftp_extension_supported(sftp, "limits@openssh.com", "1") == 1;
        }
        // Each file: OPEN, then its reads all at once (the size is known),
        // then CLOSE; no read past the end. A short read asks for the rest;
        // an end of file before the size ends the content there.
        // What was opened must be the file listed (a link put in its
        // place would be followed): LSTAT of the path goes with the OPEN,
        // FSTAT of the handle with the reads, and the file is delivered
        // once all are answered and agree (not_as_listed).
        struct File {
            std::unique_ptr<char[]> data;  // not zero-filled: every byte up to `end` is read into it
            std::uint64_t end = 0;  // where the content ends: the size, or an earlier end of file
            int reads = 0;
            int checks = 0;  // LSTAT and FSTAT unanswered
            bool open = false;
            bool settled = false;
            std::string handle;
            std::optional<RemoteAttrs> at_name, opened;
        };
        std::vector<File> st(n);
        std::uint32_t chunk = READ_CHUNK_MIN;
        std::size_t bytes_in_flight = 0;
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(n)), impl_->stop);
        const double rtt = impl_->s->rtt_ms();
        const std::size_t per_lane = requests_per_lane(rtt);
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        const std::size_t byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));

        if (limits) {
            // Answered before the first handle (in order, as OpenSSH
            // answers); until then reads are of the smallest size.
            std::string body;
            put_str(body, "limits@openssh.com");
            p.request(FXP_EXTENDED, body, [&](std::uint8_t t, Fields& f) {
                if (t != FXP_EXTENDED_REPLY) return;
                f.u64();  // packet length
                const std::uint64_t max_read = f.u64();
                chunk = max_read == 0 ? READ_CHUNK_MAX
                                      : static_cast<std::uint32_t>(
                                            std::clamp<std::uint64_t>(max_read, READ_CHUNK_MIN, READ_CHUNK_MAX));
            });
        }
        auto status_or = [](std::uint8_t type, Fields& f) -> std::pair<std::uint32_t, std::string> {
            if (type == FXP_STATUS) return status_of(f);
            return {~0u, "unexpected reply"};
        };
        auto finish = [&](std::size_t i, const std::string& handle) {
            File& file = st[i];
            std::string c;
            put_str(c, handle);
            p.request(FXP_CLOSE, c, [](std::uint8_t, Fields&) {});
            bytes_in_flight -= sizes[i];
            if (out[i]) return;
            try {
                deliver(i, std::string_view(file.data.get(), static_cast<std::size_t>(file.end)));
            } catch (const std::exception& e) {
                out[i] = e.what();
            }
            file.data.reset();
        };
        auto settle = [&](std::size_t i) {
            File& file = st[i];
            if (!file.open || file.reads > 0 || file.checks > 0 || file.settled) return;
            file.settled = true;
            if (!out[i])
                if (auto why = not_as_listed(file.at_name, file.opened, sizes[i]))
                    out[i] = "Not reading remote " + remote_paths[i] + ": " + *why;
            finish(i, file.handle);
        };
        auto attrs_or_none = [](std::uint8_t t, Fields& f) -> std::optional<RemoteAttrs> {
            if (t != FXP_ATTRS) return std::nullopt;
            return parse_attrs(std::string(f.rest()));
        };
        std::function<void(std::size_t, const std::string&, std::uint64_t, std::uint32_t)> read;
        read = [&](std::size_t i, const std::string& handle, std::uint64_t off, std::uint32_t len) {
            std::string body;
            put_str(body, handle);
            put_u64(body, off);
            put_u32(body, len);
            ++st[i].reads;
            p.request(FXP_READ, body, [&, i, handle, off, len](std::uint8_t t, Fields& f) {
                File& file = st[i];
                --file.reads;
                if (t == FXP_DATA) {
                    const std::string_view data = f.view();
                    const std::uint64_t got = std::min<std::uint64_t>(data.size(), len);
                    std::memcpy(file.data.get() + off, data.data(), static_cast<std::size_t>(got));
                    if (got == 0)
                        file.end = std::min(file.end, off);
                    else if (got < len)
                        read(i, handle, off + got, static_cast<std::uint32_t>(len - got));
                } else {
                    auto [code, msg] = status_or(t, f);
                    if (code == FX_EOF)
                        file.end = std::min(file.end, off);
                    else if (!out[i])
                        out[i] = "Cannot read remote " + remote_paths[i] + ": " + status_text(code, msg);
                }
                settle(i);
            });
        };
        for (std::size_t i = 0; i < n; ++i) {
            st[i].end = sizes[i];
            st[i].data.reset(new char[static_cast<std::size_t>(std::max<std::uint64_t>(sizes[i], 1))]);
            bytes_in_flight += sizes[i];
            std::string fields;
            put_str(fields, remote_paths[i]);
            put_u32(fields, FXF_READ);
            put_u32(fields, 0);  // no attributes
            p.use_quietest_lane();  // every request of a file goes to one lane
            p.request(FXP_OPEN, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type != FXP_HANDLE) {
                    auto [code, msg] = status_or(type, f);
                    out[i] = "Cannot open remote " + remote_paths[i] + ": " + status_text(code, msg);
                    bytes_in_flight -= sizes[i];
                    st[i].data.reset();
                    return;
                }
                const std::string handle = f.str();
                st[i].handle = handle;
                st[i].open = true;
                ++st[i].checks;
                std::string h;
                put_str(h, handle);
                p.request(FXP_FSTAT, h, [&, i](std::uint8_t t, Fields& a) {
                    st[i].opened = attrs_or_none(t, a);
                    --st[i].checks;
                    settle(i);
                });
                for (std::uint64_t off = 0; off < sizes[i]; off += chunk)
                    read(i, handle, off, static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, sizes[i] - off)));
            });
            ++st[i].checks;
            std::string path;
            put_str(path, remote_paths[i]);
            p.request(FXP_LSTAT, path, [&, i](std::uint8_t t, Fields& a) {
                st[i].at_name = attrs_or_none(t, a);
                --st[i].checks;
                settle(i);
            });
            if (i % PUMP_EVERY == PUMP_EVERY - 1) p.pump();
            p.settle(per_lane);
            while (bytes_in_flight > byte_bound && p.in_flight() > 0) p.advance();
        }
        p.drain();
        return out;
    });
}

}  // namespace bf
