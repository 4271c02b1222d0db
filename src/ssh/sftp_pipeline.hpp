#pragma once
// The engine of SftpClient's batched work: many requests in flight on the
// SFTP channels of a session at once, their replies taken as they come. A
// directory sync of many small files or directories then costs a few round
// trips per batch instead of a few per file.
#include "ssh/reply_buffer.hpp"
#include "ssh/sftp_codec.hpp"
#include "ssh/session_link.hpp"
#include "ssh/sftp_channels.hpp"
#include "ssh/ssh_session.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bf {

// Bounds of one batch: requests in flight per lane (on a short round trip;
// a longer one keeps more, up to the most).
constexpr std::size_t MAX_IN_FLIGHT = 256;
constexpr std::size_t MAX_IN_FLIGHT_LINK = 4096;
// Channels a big batch is spread over, each served by a server process of
// its own (OpenSSH's SFTP server answers one request at a time), and the
// work (paths) that makes a batch big.
constexpr std::size_t LANES = 4;
constexpr std::size_t LANE_MIN_WORK = 32;
// File bytes in flight in a batch of transfers, per lane (a longer round
// trip keeps more, see link_bytes_in_flight).
constexpr std::size_t MAX_BYTES_IN_FLIGHT = 1 << 20;
// A batch of files sends what it has queued, and takes the replies there,
// every so many files.
constexpr std::size_t PUMP_EVERY = 8;
inline std::size_t lanes_for(std::size_t work) { return work >= LANE_MIN_WORK ? LANES : 1; }
// Requests in flight per lane for files at round trip `rtt_ms`: a file's
// requests go in a chain of several round trips, so every 10 ms of it
// takes as many again. Their replies (a few dozen bytes each) stay well
// within the channel window libssh keeps.
std::size_t requests_per_lane(double rtt_ms);

// What the steps of a batch ask of the engine: a Pipeline, or a stand-in
// server in tests.
class RequestQueue {
public:
    using Handler = std::function<void(std::uint8_t type, Fields& fields)>;
    virtual ~RequestQueue() = default;

    void request(std::uint8_t type, std::string_view fields, Handler handler) {
        request(type, fields, {}, std::move(handler));
    }
    // A request whose reply nothing waits for (the CLOSE of a handle whose
    // work is done): drain() does not wait for it; it is read with a later
    // flight on its lane, and `handler` still sees it.
    virtual void request_owed(std::uint8_t type, std::string_view fields, Handler handler) = 0;
    // A request whose fields end with `tail` as it is (a WRITE's data, its
    // length among `fields`), copied once, into the queue.
    virtual void request(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler) = 0;
    // The lane the next requests go to: the one with the fewest requests
    // waiting. Replies' handlers queue on their own lane.
    virtual void use_quietest_lane() = 0;
    // The same among the lanes whose server holds fewer than `limit` of the
    // handles this client opened (an OPEN or OPENDIR sent, and neither
    // refused nor its CLOSE answered yet), handling replies until one does.
    virtual void use_lane_with_room(std::size_t limit) = 0;
    // The server of the lane whose reply is being handled may hold what
    // this client cannot name (a handle its OPEN answer did not give): the
    // lane's channel goes once the batch is done.
    virtual void drop_lane() = 0;
    virtual std::size_t lanes() const = 0;
    virtual std::size_t in_flight() const = 0;
    // Keeps queuing while at most `limit` requests per lane are waiting;
    // beyond, sends what is queued and handles replies until that holds
    // again. So requests go out in bursts, and the server answers them in
    // bursts.
    virtual void settle(std::size_t limit) = 0;
    // Handles replies until none is owed.
    virtual void drain() = 0;
    // Sends what is queued and handles the replies already there, without
    // waiting: keeps the server busy while the caller prepares more (at the
    // start of a batch, it would otherwise idle until `limit` requests are
    // queued).
    virtual void pump() = 0;
    // Sends what is queued and handles the next replies, waiting for them.
    virtual void advance() = 0;
    // Sends what is queued now, however little: a reader that keeps a fixed
    // number of requests in flight keeps its server busy.
    virtual void flush() = 0;
};

// Requests in flight on the SFTP channels ("lanes") of a session. Requests
// are queued per lane and sent together; each reply goes to the handler of
// its request, which may queue further requests, on the same lane (a handle
// belongs to the server process of its channel). The I/O mutex is taken in
// short slices; waiting for replies happens outside it.
class Pipeline final : public RequestQueue {
public:
    // `stop`: asked while replies are awaited; true ends the work
    // (SftpStopped). `owed`: replies earlier batches left owed, taken over
    // for these channels; what this one leaves owed goes back there when it
    // ends whole (without it, nothing is left owed: drain() waits for all).
    Pipeline(SSHSession::Impl& s, std::uint64_t g, const std::vector<sftp_session>& channels,
             std::function<bool()> stop = {}, OwedReplies* owed = nullptr);
    ~Pipeline() override;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    using RequestQueue::request;
    void request(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler) override;
    void request_owed(std::uint8_t type, std::string_view fields, Handler handler) override;
    void use_quietest_lane() override;
    void use_lane_with_room(std::size_t limit) override;
    void drop_lane() override { lanes_[current_].drop = true; }
    std::size_t lanes() const override { return lanes_.size(); }
    std::size_t in_flight() const override { return in_flight_; }
    void settle(std::size_t limit) override;
    void drain() override;
    void pump() override;
    void advance() override;
    void flush() override { send_all(true); }
    // Lets each lane's server send up to `window` bytes ahead of what is
    // read (libssh on its own keeps the window near 1.2 MB): a download
    // with more in flight.
    void keep_window(std::uint32_t window);
    // Handles replies until none is owed either: before a channel serves
    // anything that reads its replies in order.
    void settle_owed();

private:
    struct Pending {
        Handler handler;
        std::uint8_t type;
        bool owed;
    };
    struct Lane {
        sftp_session sftp;
        // Taken here and handed back to the channel under io_mu, which a
        // disconnect may free meanwhile.
        std::uint32_t next_id;
        std::string out;
        ReplyBuffer in;
        std::unordered_map<std::uint32_t, Pending> handlers;
        std::size_t queued = 0;  // of the handlers, requests in `out`
        std::size_t owed = 0;    // of the handlers, owed ones
        std::size_t handles = 0;
        bool drop = false;  // its channel goes at the end (drop_lane)
        std::size_t unwidened = 0;  // bytes read since its window was widened (keep_window)
    };

    void add(std::uint8_t type, std::string_view fields, std::string_view tail, Handler handler, bool owed);
    void send(Lane& lane);
    // Sends each lane's queue, or with `all` false only where the lane's
    // server may soon run out of work or the queue fills a packet.
    void send_all(bool all = false);
    // Takes what has arrived on every lane, without waiting; true when
    // anything did.
    bool read_some();
    // Waits (in slices) for data on any lane until a whole reply is in,
    // then dispatches every whole reply.
    void receive();
    // Waits outside the I/O mutex until the connection's socket has data,
    // at most a short slice (what another thread of the session read
    // meanwhile is found after it).
    void wait_readable();
    // Asks `stop_` at most every STOP_CHECK: a server that answers at once
    // never leaves receive() waiting.
    void check_stop();
    void dispatch_all();
    // Hands every whole reply received on a lane to its handler.
    void dispatch(std::size_t index);

    SSHSession::Impl& s_;
    std::uint64_t g_;
    std::vector<Lane> lanes_;
    std::size_t current_ = 0;
    std::size_t in_flight_ = 0;  // not counting owed replies
    std::size_t owed_ = 0;
    std::function<bool()> stop_;
    OwedReplies* owed_store_;
    Clock::time_point next_stop_check_{};
    // Since when the next whole reply has been awaited; none once one came.
    std::optional<Clock::time_point> awaiting_since_;
    std::uint32_t window_ = 0;
    std::unique_ptr<char[]> window_sink_;  // `window_` bytes, see widen_channel_window
    static constexpr Seconds STOP_CHECK = std::chrono::milliseconds(100);
    const int unwinding_ = std::uncaught_exceptions();
};

// The code of a reply to `request` that should be a STATUS, and its text;
// for another type, or a STATUS too short for its code, NOT_A_STATUS and
// words that say what came.
constexpr std::uint32_t NOT_A_STATUS = ~0u;
inline std::pair<std::uint32_t, std::string> status_or(std::uint8_t request, std::uint8_t type, Fields& f) {
    if (type != FXP_STATUS) return {NOT_A_STATUS, wrong_reply(request, type)};
    try {
        return status_of(f);
    } catch (const SftpIOError&) {
        return {NOT_A_STATUS, malformed_reply(request, type)};
    }
}

}  // namespace bf
