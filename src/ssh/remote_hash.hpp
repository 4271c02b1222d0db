#pragma once
// The server's SHA-256 of a remote file, whole or piece by piece, computed
// by a command on a channel of its own beside a transfer.
#include "ssh/io_lock.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/session_impl.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf {

// The server hashes the file from standard input, so its name never shapes
// the output (sha256sum and openssl mark escaped names with a backslash, and
// take a lone "-" for standard input). OpenSSL's digest is several times
// faster than coreutils' where present.
std::string remote_sha256_cmd(const std::string& path);

// The lower-case digest in the output of remote_sha256_cmd, or no value.
std::optional<std::string> parse_sha256(const std::string& out);

// No value when the server could not compute it; then `why` says why.
std::optional<std::string> remote_sha256(SSHSession::Impl& s, const std::string& path, std::string* why = nullptr);

// One answer line of the piece hasher: a fact line (into `facts`), or
// "<piece> <digest>" for one of the first `asked` pieces not answered yet
// (into `digests`; no value for a digest it could not make), or a stray
// line that answers nothing asked.
enum class PieceAnswer { fact, digest, stray };
PieceAnswer take_piece_answer(const std::string& line, std::uint64_t asked, RemoteFacts& facts,
                              std::map<std::uint64_t, std::optional<std::string>>& digests);

// An upload's copy is checked by the server piece by piece while it is
// being written: a single hash over the whole file runs slower than the
// transfer (it trailed it by a quarter of a second at 200 MiB), while
// pieces hashed side by side keep pace. Pieces are whole MiB, large (each
// costs the server a few processes), and get shorter towards the end, so
// that the piece still to hash once the last byte is written is short.
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t PIECE_MAX_COUNT = 8;   // pieces of the main size, roughly
constexpr std::uint64_t PIECE_MIN_MIB = 32;    // main size at least
constexpr std::uint64_t PIECE_LAST_MIB = 8;    // the last piece at most
constexpr unsigned PIECES_AT_ONCE = 4;         // hashed by the server at a time

// A command the server runs on a channel of its own beside a transfer; what
// it prints waits in the session's buffers until it is read. A job that
// cannot start, or whose input cannot be written, yields no result.
class RemoteJob {
public:
    // `answer_later`: the request to run the command goes out without
    // waiting for its answer, which comes before the command's output and
    // is taken before it is read (exec_answered): a job started ahead of a
    // transfer costs it no round trip. The channel is the one asked for
    // ahead, where there is one.
    RemoteJob(SSHSession::Impl& s, std::uint64_t g, const std::string& cmd, bool answer_later = false)
        : s_(s), g_(g) {
        try {
            auto l = s_.lock_io(g_);
            ch_ = s_.command_channel_locked(l, "compute a checksum");
            int rc = SSH_ERROR;
            if (answer_later) {
                ssh_set_blocking(s_.ssh, 0);
                rc = ssh_channel_request_exec(ch_, cmd.c_str());
                ssh_set_blocking(s_.ssh, 1);
                exec_pending_ = rc == SSH_AGAIN;
            } else {
                l.await_answer("the request to run the checksum command");
                rc = ssh_channel_request_exec(ch_, cmd.c_str());
            }
            if (rc != SSH_OK && !exec_pending_) {
                ssh_channel_close(ch_);
                ssh_channel_free(ch_);
                ch_ = nullptr;
            }
        } catch (const SSHError&) {
            ch_ = nullptr;
        }
    }
    ~RemoteJob() {
        try {
            release();
        } catch (...) {
        }
    }
    RemoteJob(const RemoteJob&) = delete;
    RemoteJob& operator=(const RemoteJob&) = delete;

    bool started() const { return ch_ != nullptr; }

protected:
    // Writes to the command's standard input; the caller holds io_mu.
    void write_locked(const std::string& text) {
        if (ch_ && !broken_ &&
            ssh_channel_write(ch_, text.data(), static_cast<uint32_t>(text.size())) != static_cast<int>(text.size()))
            broken_ = true;
    }
    void send_eof_locked() {
        if (ch_ && !broken_) ssh_channel_send_eof(ch_);
    }
    // Appends what the command has printed so far to `out`, waiting up to
    // `wait` for more; the caller holds io_mu. False once the output has
    // ended or the channel failed.
    bool read_locked(std::string& out, Seconds wait) {
        if (!ch_) return false;
        int wait_ms = whole_ms(wait);
        char buf[4096];
        for (;;) {
            // Standard error (a login shell's complaint) is read and dropped:
            // left unread, it would hide the end of the output.
            while (ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 1) > 0) {
            }
            int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 0);
            if (n == SSH_ERROR) return false;
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                wait_ms = 0;
                continue;
            }
            if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return false;
            if (wait_ms <= 0) return true;
            ssh_channel_poll_timeout(ch_, wait_ms, 0);
            wait_ms = 0;
        }
    }
    // Waits, bounded like any answer, for the answer to the request sent
    // with answer_later; false when the server refused to run the command.
    // A connection cut for want of that answer is told as such (SSHError).
    bool exec_answered() {
        if (!exec_pending_) return true;
        auto l = s_.lock_io(g_);
        exec_pending_ = false;
        l.await_answer("the request to run the checksum command");
        if (ssh_channel_request_exec(ch_, "") == SSH_OK) return true;  // takes the answer only
        if (s_.io_cut.load() != CUT_NONE || !ssh_is_connected(s_.ssh)) s_.throw_lost(ssh_get_error(s_.ssh));
        broken_ = true;
        return false;
    }
    void release() {
        if (!ch_) return;
        ssh_channel ch = ch_;
        ch_ = nullptr;
        if (s_.gen.load() != g_) return;  // a disconnect freed it with the session
        std::lock_guard<std::mutex> l(s_.io_mu);
        if (s_.gen.load() != g_ || !s_.ssh) return;
        ssh_channel_close(ch);
        ssh_channel_free(ch);
    }

    SSHSession::Impl& s_;
    std::uint64_t g_;
    ssh_channel ch_ = nullptr;
    bool broken_ = false;
    bool exec_pending_ = false;  // the answer to answer_later's request is still to come
};

// The checksum of a whole remote file, computed while a download runs.
class RemoteHashJob : public RemoteJob {
public:
    using RemoteJob::RemoteJob;

    // The lower-case hex digest, or no value.
    std::optional<std::string> result(Seconds timeout) {
        if (!ch_ || broken_) return std::nullopt;
        if (!exec_answered()) {
            release();
            return std::nullopt;
        }
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout_duration(timeout);
        for (;;) {
            {
                auto l = s_.lock_io(g_);
                if (!read_locked(out, std::chrono::milliseconds(20))) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        release();
        return parse_sha256(out);
    }
};

// The server's digests of an upload's copy, piece by piece (see
// remote_piece_sha256_cmd). A piece is named once the server has confirmed
// writing all of it, with at most PIECES_AT_ONCE being hashed at a time.
class RemotePieceHashes : public RemoteJob {
public:
    // `facts_cmd` runs first: shell text printing what RemoteFacts holds.
    // Without pieces only the facts are asked.
    RemotePieceHashes(SSHSession::Impl& s, std::uint64_t g, const std::string& path, std::vector<std::uint64_t> starts,
                      const std::string& facts_cmd = "")
        : RemoteJob(s, g, starts.empty() ? facts_cmd : facts_cmd + remote_piece_sha256_cmd(path)),
          starts_(std::move(starts)) {}

    // What the facts command printed (complete once finish() returned).
    const RemoteFacts& facts() const { return facts_; }

    // The server holds the first `stored` bytes of the copy; the caller
    // holds io_mu.
    void written_locked(std::uint64_t stored) {
        // Looked at once a piece is complete: each look at the channel costs
        // the transfer's thread a poll of the socket.
        if (!ch_ || broken_ || named_ + 1 >= starts_.size() || stored < starts_[named_ + 1]) return;
        collect_locked(Seconds::zero());
        while (named_ + 1 < starts_.size() && stored >= starts_[named_ + 1] && named_ - answered_ < PIECES_AT_ONCE)
            name_locked();
    }

    // The server's digest of every piece, in order, once the rest have been
    // named; no value when any is missing.
    std::optional<std::vector<std::string>> finish(Seconds timeout) {
        std::optional<std::vector<std::string>> out;
        const std::size_t pieces = starts_.size();
        if (!ch_ || broken_) return out;
        const auto deadline = std::chrono::steady_clock::now() + timeout_duration(timeout);
        bool open = true;
        while (open && (answered_ < pieces || pieces == 0) && !broken_) {
            {
                auto l = s_.lock_io(g_);
                while (named_ < pieces && named_ - answered_ < PIECES_AT_ONCE) name_locked();
                open = collect_locked(std::chrono::milliseconds(20));
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        release();
        if (answered_ < pieces || broken_) return out;
        out.emplace(pieces);
        for (std::size_t i = 0; i < pieces; ++i) {
            auto it = digests_.find(i);
            if (it == digests_.end() || !it->second) return std::nullopt;
            (*out)[i] = *it->second;
        }
        return out;
    }

private:
    // Reads the answers that have arrived; the caller holds io_mu.
    bool collect_locked(Seconds wait) {
        bool open = read_locked(pending_, wait);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            switch (take_piece_answer(line, named_, facts_, digests_)) {
                case PieceAnswer::fact: break;
                case PieceAnswer::digest: ++answered_; break;
                case PieceAnswer::stray: broken_ = true; break;  // not an answer to anything asked
            }
        }
        return open;
    }

    void name_locked() {
        const std::uint64_t first = starts_[named_] / MiB;
        const bool last = named_ + 1 == starts_.size();
        write_locked(std::to_string(named_) + " " + std::to_string(first) + " " +
                     (last ? std::string("end") : std::to_string(starts_[named_ + 1] / MiB - first)) + "\n");
        if (++named_ == starts_.size()) send_eof_locked();
    }

    std::vector<std::uint64_t> starts_;
    std::uint64_t named_ = 0;
    std::uint64_t answered_ = 0;
    std::string pending_;
    std::map<std::uint64_t, std::optional<std::string>> digests_;
    RemoteFacts facts_;
};

enum class Verdict { match, mismatch, unknown };

// Compares the local SHA-256 with the server's; a warning says why a
// transfer is not verified. `early` holds the server's digest when it was
// computed beside the transfer; otherwise the server is asked now. When the
// server cannot compute one (unknown), `unverified` says why.
Verdict verify_against_remote(SSHSession::Impl& s, const std::string& remote_path, const std::string& checksum,
                              const MessageSink& sink, const std::string& what, std::optional<std::string> early = {},
                              std::string* unverified = nullptr);

}  // namespace bf
