// A remote file read as pipelined READs over a RequestQueue.
#include "ssh/sftp_file_read.hpp"

#include "ssh/sftp_calls.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace bf {

namespace {

// Reads kept in flight: as many as make up this much, within bounds, or more
// where the round trip asks for it.
constexpr std::uint64_t READ_AHEAD = 4 << 20;

class FileReader {
public:
    FileReader(RequestQueue& q, std::optional<std::string>& handle, const FileRead& read,
               const OrderedWorker::Consume& consume, const std::function<void(std::uint64_t)>& progress)
        : q_(q),
          handle_(handle),
          read_(read),
          progress_(progress),
          work_(read.chunk, read.depth.buffers, consume, read.threaded),
          next_(read.offset),
          done_(read.offset),
          total_(read.size.value_or(0)),
          total_known_(read.size.has_value()) {}

    std::uint64_t run() {
        try {
            for (;;) {
                // Every read answered, and the end not found where the close
                // went out: the file is longer (or shorter) than it was.
                if (close_sent_ && !eof_ && pending_.empty()) reopen();
                send_reads();
                if (pending_.empty()) break;
                q_.flush();
                q_.advance();
            }
            if (close_sent_) q_.drain();  // the CLOSE's answer
            work_.drain();
        } catch (...) {
            // Replies may be owed, or the server may hold the handle.
            q_.drop_lane();
            throw;
        }
        return done_;
    }

private:
    struct Req {
        std::uint64_t seq;
        std::uint64_t off;
        std::uint32_t len;
        bool stale = false;  // behind a short read: its answer is of no use
    };

    // Up to a known size, reads of exactly what is left; then one at the
    // end, which finds the end in the same flight (or that the file has
    // grown), and the close behind it.
    void send_reads() {
        while (!eof_ && !close_sent_ && pending_.size() < read_.depth.requests && (!total_known_ || next_ <= total_)) {
            const std::uint32_t len = total_known_ && next_ < total_
                                          ? static_cast<std::uint32_t>(std::min<std::uint64_t>(read_.chunk, total_ - next_))
                                          : read_.chunk;
            std::string body;
            put_string(body, *handle_);
            put_u64(body, next_);
            put_u32(body, len);
            const std::uint64_t seq = ++seq_;
            q_.request(FXP_READ, body, [this, seq](std::uint8_t type, Fields& f) { got(seq, type, f); });
            pending_.push_back({seq, next_, len});
            next_ += len;
            if (total_known_ && next_ > total_) {  // the read at the end went out
                close_sent_ = true;
                q_.request(FXP_CLOSE, string_field(*handle_), [this](std::uint8_t, Fields&) {
                    // What it says is of no use: the handle is gone either way.
                    if (!pending_.empty())
                        throw ReplyOutOfStep("the answer to CLOSE before those to the reads sent ahead of it");
                    handle_.reset();
                });
            }
        }
    }

    void got(std::uint64_t seq, std::uint8_t type, Fields& f) {
        if (pending_.empty() || pending_.front().seq != seq)
            throw ReplyOutOfStep(pending_.empty() ? std::string("an answer to a read none awaited")
                                                  : "an answer out of order: a read was answered before the one at byte " +
                                                        std::to_string(pending_.front().off));
        const Req rq = pending_.front();
        pending_.pop_front();
        if (rq.stale) return;
        std::uint32_t n = 0;
        if (type == FXP_DATA) {
            std::string_view data;
            try {
                data = f.view();
            } catch (const SftpIOError&) {
                throw ReplyOutOfStep(malformed_reply(FXP_READ, type));
            }
            // More than was asked, or bytes behind the data: not a reply to
            // trust for the bytes it holds.
            if (data.size() > rq.len || !f.empty()) throw ReplyOutOfStep(malformed_reply(FXP_READ, type));
            n = static_cast<std::uint32_t>(data.size());
            if (n == 0) eof_ = true;
            else hand_over(data);
        } else if (type == FXP_STATUS) {
            const std::string body(f.rest());
            if (status_code(body) != FX_EOF) throw_status(body, "SFTP read");
            eof_ = true;
        } else {
            throw ReplyOutOfStep(wrong_reply(FXP_READ, type));
        }
        // More than the size said: read on to the end.
        if (total_known_ && rq.off + n > total_) total_known_ = false;
        if (n < rq.len) {
            // End of file or a short read: the reads behind it asked for the
            // wrong place. Their answers are let go; the reading goes on from
            // where this one ended (a read there tells the end for sure).
            for (auto& p : pending_) p.stale = true;
            next_ = rq.off + n;
            if (n > 0) total_known_ = false;
        }
    }

    void hand_over(std::string_view data) {
        char* buf = work_.take();
        std::memcpy(buf, data.data(), data.size());
        work_.give(buf, buf, data.size());
        done_ += data.size();
        if (progress_) progress_(done_);
    }

    // The file, closed in the flight of the read that should have found its
    // end, is opened again to read on: a regular file still.
    void reopen() {
        q_.drain();  // the CLOSE's answer
        const std::string again = "Cannot open remote " + read_.remote + " again: ";
        std::optional<RemoteAttrs> attrs;
        std::optional<SftpIOError> refused;
        q_.request(FXP_STAT, string_field(read_.remote), [&](std::uint8_t type, Fields& f) {
            try {
                attrs = attrs_reply(FXP_STAT, wanted_reply(FXP_STAT, FXP_ATTRS, type, f.rest()));
            } catch (const SftpIOError& e) {
                refused.emplace(again + e.what(), e.status);
            }
        });
        q_.drain();
        if (refused) throw *refused;
        if ((attrs->perms.value_or(0) & S_IFMT) != S_IFREG)
            throw SftpIOError(again + "it is no longer a regular file", static_cast<int>(FX_FAILURE));
        std::string fields = string_field(read_.remote);
        put_u32(fields, FXF_READ);
        put_u32(fields, 0);  // no attributes
        q_.request(FXP_OPEN, fields, [&](std::uint8_t type, Fields& f) {
            try {
                handle_ = handle_in(wanted_reply(FXP_OPEN, FXP_HANDLE, type, f.rest()));
                if (!handle_) throw SftpIOError(malformed_reply(FXP_OPEN, type), static_cast<int>(FX_FAILURE));
            } catch (const SftpIOError& e) {
                refused.emplace(again + e.what(), e.status);
            }
        });
        q_.drain();
        if (refused) throw *refused;
        close_sent_ = false;
    }

    RequestQueue& q_;
    std::optional<std::string>& handle_;
    const FileRead& read_;
    const std::function<void(std::uint64_t)>& progress_;
    OrderedWorker work_;
    std::deque<Req> pending_;
    std::uint64_t seq_ = 0;
    std::uint64_t next_, done_;
    std::uint64_t total_;
    bool total_known_;
    bool eof_ = false;
    bool close_sent_ = false;  // and its answer not yet in
};

}  // namespace

ReadDepth read_depth(std::uint32_t chunk, std::size_t link_bytes) {
    ReadDepth d;
    const std::size_t base = std::clamp<std::size_t>(READ_AHEAD / chunk, 16, 64);
    d.requests = std::max(base, link_bytes / chunk);
    d.buffers = base + 4;
    // The data of every read in flight and their replies' heads. Only what
    // is buffered waits for the consumer, so the buffers stay as many as on
    // a short round trip.
    d.window = static_cast<std::uint32_t>((d.requests + 1) * chunk);
    return d;
}

std::uint64_t read_remote_file(RequestQueue& q, std::optional<std::string>& handle, const FileRead& read,
                               const OrderedWorker::Consume& consume,
                               const std::function<void(std::uint64_t)>& progress) {
    FileReader reader(q, handle, read, consume, progress);
    return reader.run();
}

}  // namespace bf
