// The engine of the batched SFTP work: lanes, requests queued and sent in
// bursts, replies handed to their handlers as they come.
#include "ssh/sftp_pipeline.hpp"

#include "core/timeutil.hpp"
#include "ssh/link_window.hpp"
#include "ssh/sftp_client_state.hpp"
#include "ssh/sftp_wire.hpp"

#include <poll.h>

#include <algorithm>
#include <optional>

namespace bf {

namespace {

// Bytes queued before they are sent.
constexpr std::size_t SEND_QUEUE_BYTES = 64 * 1024;
// A lane's queue waits until it fills an SSH packet of the usual size, while
// its server still has this many requests to answer: every packet costs a
// wake-up and a cipher call on both ends, and the server is not idle.
constexpr std::size_t SEND_BATCH_BYTES = 32 * 1024;
constexpr std::size_t LANE_BUSY = 8;

}  // namespace

std::size_t requests_per_lane(double rtt_ms) {
    const double want = static_cast<double>(MAX_IN_FLIGHT) * (1.0 + std::max(0.0, rtt_ms) / 10.0);
    return want >= static_cast<double>(MAX_IN_FLIGHT_LINK) ? MAX_IN_FLIGHT_LINK : static_cast<std::size_t>(want);
}

Pipeline::Pipeline(SSHSession::Impl& s, std::uint64_t g, const std::vector<sftp_session>& channels,
                   std::function<bool()> stop, OwedReplies* owed)
    : s_(s), g_(g), stop_(std::move(stop)), owed_store_(owed) {
    auto l = s_.lock_io(g_);
    for (sftp_session c : channels) {
        Lane lane{c, c->id_counter, {}, {}, {}};
        if (owed_store_) {
            if (auto it = owed_store_->find(c); it != owed_store_->end()) {
                for (auto& [id, o] : it->second.replies)
                    lane.handlers.emplace(id, Pending{std::move(o.handler), o.type, true});
                lane.owed = lane.handlers.size();
                owed_ += lane.owed;
                lane.in.assign(it->second.in);
                lane.handles = it->second.handles;
                owed_store_->erase(it);
            }
        }
        lanes_.push_back(std::move(lane));
    }
}

Pipeline::~Pipeline() {
    // Replies still owed that nobody will take, or a failure half-way
    // through them, would confuse the next operation on the channel: drop
    // it. Owed ones go back to the store, for the next batch.
    const bool failing = std::uncaught_exceptions() > unwinding_;
    for (auto& lane : lanes_) {
        const bool owes = !lane.handlers.empty() || !lane.in.empty();
        if (!failing && !lane.drop && lane.handlers.size() == lane.owed && lane.out.empty() && owes && owed_store_) {
            OwedLane& keep = (*owed_store_)[lane.sftp];
            for (auto& [id, p] : lane.handlers)
                keep.replies.emplace(id, OwedLane::Owed{std::move(p.handler), p.type});
            keep.in = std::string(lane.in.view());
            keep.handles = lane.handles;
            continue;
        }
        if (failing || lane.drop || !lane.handlers.empty() || !lane.in.empty() || !lane.out.empty()) {
            if (owed_store_) owed_store_->erase(lane.sftp);
            drop_channel(s_, g_, lane.sftp);
        }
    }
}

void Pipeline::use_quietest_lane() {
    std::size_t best = 0;
    for (std::size_t i = 1; i < lanes_.size(); ++i)
        if (lanes_[i].handlers.size() < lanes_[best].handlers.size()) best = i;
    current_ = best;
}

void Pipeline::use_lane_with_room(std::size_t limit) {
    for (;;) {
        std::optional<std::size_t> best;
        bool waiting = false;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            waiting = waiting || !lanes_[i].handlers.empty();
            if (lanes_[i].handles < limit && (!best || lanes_[i].handlers.size() < lanes_[*best].handlers.size()))
                best = i;
        }
        if (best) {
            current_ = *best;
            return;
        }
        // Handles that no reply outstanding will free: none to wait for.
        if (!waiting) return use_quietest_lane();
        advance();
    }
}

void Pipeline::request(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler) {
    add(type, fields, tail, std::move(handler), false);
}

void Pipeline::request_owed(std::uint8_t type, std::string_view fields, Handler handler) {
    add(type, fields, {}, std::move(handler), true);
}

void Pipeline::add(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler, bool owed) {
    Lane& lane = lanes_[current_];
    std::uint32_t id = ++lane.next_id;
    put_u32(lane.out, static_cast<std::uint32_t>(1 + 4 + fields.size() + tail.size()));
    lane.out.push_back(static_cast<char>(type));
    put_u32(lane.out, id);
    lane.out.append(fields);
    lane.out.append(tail);
    lane.handlers.emplace(id, Pending{std::move(handler), type, owed});
    if (type == FXP_OPEN || type == FXP_OPENDIR) ++lane.handles;
    ++lane.queued;
    if (owed) {
        ++lane.owed;
        ++owed_;
    } else {
        ++in_flight_;
    }
    if (lane.out.size() >= SEND_QUEUE_BYTES) send(lane);
}

void Pipeline::settle(std::size_t limit) {
    while (in_flight_ > limit * lanes_.size()) {
        send_all();
        receive();
    }
}

void Pipeline::drain() {
    // Owed requests queued go out too; without a store to keep them, they
    // are waited for like any other.
    while (in_flight_ > 0 || (!owed_store_ && owed_ > 0)) {
        send_all(true);
        receive();
    }
    send_all(true);  // what the last replies asked for
}

void Pipeline::settle_owed() {
    send_all(true);
    while (in_flight_ > 0 || owed_ > 0) {
        send_all(true);
        receive();
    }
}

void Pipeline::pump() {
    send_all();
    while (read_some()) {
        dispatch_all();
        send_all();  // what the replies asked for next
    }
}

void Pipeline::advance() {
    send_all();
    receive();
}

void Pipeline::send(Lane& lane) {
    if (lane.out.empty()) return;
    lane.queued = 0;
    auto l = s_.lock_io(g_);
    lane.sftp->id_counter = lane.next_id;  // the ids this pipeline took
    s_.write_locked(lane.sftp->channel, lane.out.data(), static_cast<std::uint32_t>(lane.out.size()));
    lane.out.clear();
}

void Pipeline::send_all(bool all) {
    for (auto& lane : lanes_)
        if (all || lane.out.size() >= SEND_BATCH_BYTES || lane.handlers.size() - lane.queued < LANE_BUSY)
            send(lane);
}

void Pipeline::keep_window(std::uint32_t window) {
    window_ = window;
    window_sink_.reset(new char[window]);
    for (auto& lane : lanes_) lane.unwidened = window;  // widened at the first read
}

bool Pipeline::read_some() {
    constexpr std::size_t READ_SIZE = 256 * 1024;
    bool got = false;
    auto l = s_.lock_io(g_);
    for (auto& lane : lanes_) {
        // Widened again once a quarter of it has come: each widening costs
        // a look at the connection.
        if (window_ > 0 && lane.unwidened >= window_ / 4) {
            widen_channel_window(lane.sftp->channel, window_, window_sink_.get());
            lane.unwidened = 0;
        }
        // A read that leaves the channel's buffer empty would poll the
        // socket again to find nothing: a full buffer only is read on.
        for (;;) {
            const int r = ssh_channel_read_nonblocking(lane.sftp->channel, lane.in.room(READ_SIZE), READ_SIZE, 0);
            if (r == SSH_ERROR) s_.throw_lost(ssh_get_error(s_.ssh));
            if (r <= 0) break;
            lane.in.grown(static_cast<std::size_t>(r));
            lane.unwidened += static_cast<std::size_t>(r);
            got = true;
            // A whole reply of the largest size is in: it is handled
            // before more is taken, however fast the server sends.
            if (static_cast<std::size_t>(r) < READ_SIZE || lane.in.size() > MAX_PACKET + 4) break;
        }
        if (!got && !lane.handlers.empty() &&
            (ssh_channel_is_eof(lane.sftp->channel) || ssh_channel_is_closed(lane.sftp->channel)))
            s_.throw_channel_closed();
    }
    return got;
}

void Pipeline::receive() {
    // The server has the answer limit for its next whole reply, counted
    // from the last one handled (or from this wait, the first since): bytes
    // that come without making one up gain it nothing.
    if (!awaiting_since_) awaiting_since_ = Clock::now();
    const auto deadline = *awaiting_since_ + timeout_duration(sftp_answer_limit());
    // Later by the time the link held up what was sent (LinkWait).
    check_stop();
    for (;;) {
        std::optional<LinkWait> wait;
        while (!read_some()) {
            check_stop();
            // A read on one lane takes in from the connection what came for
            // every lane: what came for a lane read earlier in the pass is
            // looked for once more before the wait on the socket, which
            // would not see it.
            if (lanes_.size() > 1 && read_some()) break;
            {
                auto l = s_.lock_io(g_);
                if (!wait) wait.emplace(s_, deadline);
                if (!wait->idle()) wait->give_up();
            }
            wait_readable();
        }
        dispatch_all();
        if (!awaiting_since_) return;  // a reply was handled
        // Part of a reply only: the rest is read by the same deadline.
        if (Clock::now() > deadline) {
            auto l = s_.lock_io(g_);
            LinkWait late(s_, deadline);
            if (!late.idle()) late.give_up();
        }
    }
}

void Pipeline::wait_readable() {
    socket_t fd = SSH_INVALID_SOCKET;
    {
        auto l = s_.lock_io(g_);
        fd = s_.sock.get();
    }
    if (fd == SSH_INVALID_SOCKET) s_.throw_lost("the connection closed");
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
}

void Pipeline::check_stop() {
    if (!stop_) return;
    const auto now = Clock::now();
    if (now < next_stop_check_) return;
    next_stop_check_ = now + timeout_duration(STOP_CHECK);
    if (stop_()) throw SftpStopped("The SFTP work was stopped: its requester went away.");
}

void Pipeline::dispatch_all() {
    for (std::size_t i = 0; i < lanes_.size(); ++i) dispatch(i);
}

void Pipeline::dispatch(std::size_t index) {
    Lane& lane = lanes_[index];
    const std::size_t was = current_;
    current_ = index;
    std::size_t pos = 0;
    for (FramedReply r;;) {
        // Handlers only queue requests: `in` stays as it is meanwhile.
        const Framing framing = frame_reply(lane.in.view().substr(pos), MAX_PACKET, r);
        if (framing == Framing::malformed)
            throw_out_of_step(s_, reply_length_text(get_u32(
                                      reinterpret_cast<const unsigned char*>(lane.in.view().data() + pos))));
        if (framing == Framing::partial) break;
        const std::uint8_t type = r.type;
        pos += r.size;
        Fields f(r.fields);
        const std::uint32_t id = f.u32();
        auto it = lane.handlers.find(id);
        if (it == lane.handlers.end()) throw_out_of_step(s_, reply_id_text(id, std::nullopt));
        Pending p = std::move(it->second);
        lane.handlers.erase(it);
        awaiting_since_.reset();
        if (p.owed) {
            --lane.owed;
            --owed_;
        } else {
            --in_flight_;
        }
        // A refused open gives no handle; a CLOSE answered, whatever it
        // says, leaves the server holding it no more (OpenSSH's frees it
        // even when closing the file failed).
        if (((p.type == FXP_OPEN || p.type == FXP_OPENDIR) && type != FXP_HANDLE) || p.type == FXP_CLOSE)
            if (lane.handles > 0) --lane.handles;
        p.handler(type, f);
    }
    lane.in.take(pos);
    current_ = was;
}

std::vector<sftp_session> SftpClient::Impl::channels(sftp_session main, std::size_t want) {
    std::vector<sftp_session> out{main};
    if (want <= 1) return out;
    auto l = lock();
    // Channels that an operation left out of step were closed: they go.
    std::erase_if(lanes, [&](sftp_session lane) {
        if (ssh_channel_is_open(lane->channel) && !ssh_channel_is_eof(lane->channel)) return false;
        owed.erase(lane);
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

void SftpClient::Impl::settle_owed(const std::vector<sftp_session>& chans) {
    std::vector<sftp_session> owing;
    for (sftp_session c : chans)
        if (owed.count(c)) owing.push_back(c);
    if (owing.empty()) return;
    Pipeline p(*s, g, owing, stop, &owed);
    p.settle_owed();
}

void SftpClient::Impl::give_back_lanes() {
    // What the channels owe is taken first: they go back in step. One that
    // cannot be (a connection gone, a server silent) is dropped.
    if (!owed.empty()) {
        std::vector<sftp_session> all = lanes;
        if (held) all.push_back(held->get());
        try {
            settle_owed(all);
        } catch (const std::exception&) {
        }
        owed.clear();
    }
    held.reset();
    if (lanes.empty()) return;
    // Channels of a connection since gone were freed with it.
    if (s->gen.load() == g) {
        std::lock_guard<std::mutex> l(s->io_mu);
        if (s->gen.load() == g && s->ssh)
            for (sftp_session lane : lanes) s->keep_lane_locked(lane);
    }
    lanes.clear();
}

}  // namespace bf
