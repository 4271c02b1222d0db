// File transfers and SFTP access of SSHSession.
#include "core/log.hpp"
#include "ssh/ssh_internal.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "transfer/binary_detect.hpp"
#include "transfer/eol.hpp"
#include "transfer/eol_policy.hpp"
#include "transfer/hostflavor.hpp"

namespace bf {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// SFTP write requests: size and number in flight. Measured against OpenSSH:
// larger or more writes only make the server shuffle bigger buffers.
constexpr std::uint32_t CHUNK = 32 * 1024;
constexpr size_t IN_FLIGHT = 16;
// SFTP read requests: the size every server must serve, or up to this much
// where the server announces its limits; kept in flight up to READ_AHEAD.
constexpr std::uint32_t READ_CHUNK_MIN = 32 * 1024;
constexpr std::uint32_t READ_CHUNK_MAX = 255 * 1024;
constexpr std::uint64_t READ_AHEAD = 4 << 20;
// Transfers longer than this hash (and write) on a thread of their own.
constexpr std::uint64_t THREAD_MIN = 1 << 20;
// Downloads start writing back to disk every so many bytes.
constexpr std::uint64_t FLUSH_STEP = 8 << 20;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out.push_back(digits[md[i] >> 4]);
            out.push_back(digits[md[i] & 15]);
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void put_u32(std::string& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
void put_u64(std::string& b, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads exactly n bytes of the SFTP channel, in short slices so that a
// disconnect from another thread is noticed.
void channel_read_exact(SSHSession::Impl& s, ssh_channel ch, char* out, size_t n) {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (n > 0) {
        if (s.closing.load()) s.throw_lost("disconnected");
        int r = ssh_channel_read_timeout(ch, out, static_cast<uint32_t>(n), 0, 100);
        if (r == SSH_ERROR) s.throw_lost(ssh_get_error(s.ssh));
        if (r == 0) {
            if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) s.throw_lost("the SFTP channel closed");
            if (Clock::now() > deadline) throw SSHError("TRANSFER_FAILED", "The server stopped answering SFTP requests.");
            continue;
        }
        out += r;
        n -= static_cast<size_t>(r);
    }
}

// Sends one SFTP request built by hand: length, type, id, then `body`.
// Caller holds io_mu.
void send_request(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, std::uint32_t id, const std::string& body) {
    std::string pkt;
    pkt.reserve(body.size() + 9);
    put_u32(pkt, static_cast<std::uint32_t>(1 + 4 + body.size()));
    pkt.push_back(static_cast<char>(type));
    put_u32(pkt, id);
    pkt += body;
    if (ssh_channel_write(sftp->channel, pkt.data(), static_cast<uint32_t>(pkt.size())) != static_cast<int>(pkt.size()))
        s.throw_lost(ssh_get_error(s.ssh));
}

void put_string(std::string& b, const std::string& v) {
    put_u32(b, static_cast<std::uint32_t>(v.size()));
    b += v;
}

std::string handle_of(sftp_file f) {
    return std::string(static_cast<const char*>(ssh_string_data(f->handle)), ssh_string_len(f->handle));
}

// Closes a remote file (also over a dropped channel: the request fails, the
// handle is freed); on a connection that is gone, whose channels are freed,
// only frees the handle.
void close_remote_file(SSHSession::Impl& s, std::uint64_t g, sftp_file f) {
    std::lock_guard<std::mutex> l(s.io_mu);
    if (s.gen.load() == g && s.ssh) {
        sftp_close(f);
        return;
    }
    ssh_string_free(f->handle);
    std::free(f->name);
    std::free(f);
}

// The code of an SSH_FXP_STATUS reply's body (after the id).
std::uint32_t status_code(const std::string& body) {
    return body.size() >= 4 ? get_u32(reinterpret_cast<const unsigned char*>(body.data())) : 0xffffffffu;
}

// Throws SftpIOError ("<what> failed: <server's text>") for a status reply's body.
[[noreturn]] void throw_status(const std::string& body, const char* what) {
    const std::uint32_t code = status_code(body);
    std::string msg;
    if (body.size() >= 8) {
        std::uint32_t ml = get_u32(reinterpret_cast<const unsigned char*>(body.data()) + 4);
        if (8 + ml <= body.size()) msg = body.substr(8, ml);
    }
    throw SftpIOError(std::string(what) + " failed: " + (msg.empty() ? "status " + std::to_string(code) : msg),
                      static_cast<int>(code));
}

// Runs one hand-built exchange on the channel; the caller holds io_mu.
// Anything but a whole reply (a time-out, a malformed or unexpected reply,
// a lost channel) leaves the channel out of step: it is closed, for the
// next operation to open a fresh one. A status reply keeps it.
template <class F>
auto in_step(sftp_session sftp, F&& exchange) {
    try {
        return exchange();
    } catch (const SftpIOError&) {
        throw;
    } catch (...) {
        ssh_channel_close(sftp->channel);
        throw;
    }
}

// Reads the SSH_FXP_STATUS reply to the hand-built request `expect_id`;
// throws SftpIOError ("<what> failed: <server's text>") unless it is OK.
void read_status(SSHSession::Impl& s, sftp_session sftp, std::uint32_t expect_id, const char* what = "SFTP write") {
    in_step(sftp, [&] {
        unsigned char head[9];
        channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 9);
        std::uint32_t len = get_u32(head);
        if (len < 5 || len > 1 << 20) s.throw_lost("malformed SFTP reply");
        std::string rest(len - 5, '\0');
        channel_read_exact(s, sftp->channel, rest.data(), rest.size());
        std::uint32_t id = get_u32(head + 5);
        if (head[4] != SSH_FXP_STATUS || id != expect_id || rest.size() < 4) s.throw_lost("unexpected SFTP reply");
        if (status_code(rest) != SSH_FX_OK) throw_status(rest, what);
    });
}

// SSH_FXP_FSETSTAT of the permissions or of the owner and group.
void fsetstat(SSHSession::Impl& s, sftp_session sftp, sftp_file f, std::optional<std::uint32_t> perms,
              std::optional<std::pair<std::uint32_t, std::uint32_t>> owner) {
    std::string body;
    put_string(body, handle_of(f));
    put_u32(body, (perms ? SSH_FILEXFER_ATTR_PERMISSIONS : 0) | (owner ? SSH_FILEXFER_ATTR_UIDGID : 0));
    if (owner) {
        put_u32(body, owner->first);
        put_u32(body, owner->second);
    }
    if (perms) put_u32(body, *perms);
    std::uint32_t id = ++sftp->id_counter;
    send_request(s, sftp, SSH_FXP_FSETSTAT, id, body);
    read_status(s, sftp, id, "Setting attributes");
}

// posix-rename@openssh.com: replaces `to` atomically, where plain SFTP
// rename refuses an existing target.
void posix_rename(SSHSession::Impl& s, sftp_session sftp, const std::string& from, const std::string& to) {
    std::string body;
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    std::uint32_t id = ++sftp->id_counter;
    send_request(s, sftp, SSH_FXP_EXTENDED, id, body);
    read_status(s, sftp, id, "Rename");
}

struct AttrsFree {
    void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using Attrs = std::unique_ptr<sftp_attributes_struct, AttrsFree>;

// What an upload replaces: the file the remote path names (for a symbolic
// link, the file it points to) and its attributes when it exists.
struct PutTarget {
    std::string path;
    Attrs attrs;
};

PutTarget resolve_target(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote) {
    auto l = s.lock_io(g);
    PutTarget t{remote, Attrs(sftp_lstat(sftp, remote.c_str()))};
    if (t.attrs && t.attrs->type == SSH_FILEXFER_TYPE_SYMLINK) {
        // The link stays; its target gets the content, as when writing through it.
        if (char* real = sftp_canonicalize_path(sftp, remote.c_str())) {
            t.path = real;
            ssh_string_free_char(real);
            t.attrs.reset(sftp_stat(sftp, t.path.c_str()));
        }
    }
    if (t.attrs && t.attrs->type == SSH_FILEXFER_TYPE_DIRECTORY)
        throw SftpIOError("Cannot open remote " + remote + ": it is a directory", SSH_FX_FAILURE);
    if (t.attrs && t.attrs->type != SSH_FILEXFER_TYPE_REGULAR && t.attrs->type != SSH_FILEXFER_TYPE_SYMLINK)
        throw SftpIOError("Cannot open remote " + remote + ": not a regular file", SSH_FX_FAILURE);
    if (t.attrs && t.attrs->type != SSH_FILEXFER_TYPE_REGULAR) t.attrs.reset();  // a dangling link is replaced
    return t;
}

// The remote account's numeric user id, when the server tells it.
std::optional<std::uint32_t> remote_uid(SSHSession::Impl& s) {
    try {
        auto [code, out] = s.run_quiet("id -u", 30);
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        if (code != 0 || out.empty() || out.size() > 10) return std::nullopt;
        for (char c : out)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(out));
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return std::nullopt;
}

// Hands the transfer's buffers, in order, to a thread of their own that
// consumes them (hashing, writing to disk), so that the thread talking to
// the server does only that. Small transfers are consumed on the caller's
// thread: a thread costs more than it saves there.
class OrderedWorker {
public:
    using Consume = std::function<void(const char*, size_t)>;
    OrderedWorker(size_t block, size_t slots, Consume consume, bool threaded) : consume_(std::move(consume)) {
        if (!consume_) threaded = false;
        for (size_t i = 0; i < (threaded ? slots : 1); ++i) {
            store_.push_back(std::make_unique<char[]>(block));
            free_.push_back(store_.back().get());
        }
        if (threaded) thread_ = std::thread([this] { run(); });
    }
    ~OrderedWorker() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    // A free buffer of `block` bytes; waits for one. Rethrows a failure of
    // the consumer.
    char* take() {
        std::unique_lock<std::mutex> l(mu_);
        waiting_ = true;
        cv_.wait(l, [&] { return !free_.empty() || error_; });
        waiting_ = false;
        if (error_) std::rethrow_exception(error_);
        char* b = free_.back();
        free_.pop_back();
        return b;
    }

    // Consumes `n` bytes at `p`, which lies in a buffer from take(); the
    // buffer is free again afterwards.
    void give(char* buf, const char* p, size_t n) {
        if (!thread_.joinable()) {
            free_.push_back(buf);  // nothing else writes to it before the next take()
            if (n > 0 && consume_) consume_(p, n);
            return;
        }
        bool wake;
        {
            std::lock_guard<std::mutex> l(mu_);
            queue_.push_back({buf, p, n});
            wake = idle_;
        }
        if (wake) cv_.notify_all();  // a wake-up per buffer would cost more than the hashing
    }

    // Waits until everything given has been consumed; rethrows a failure.
    void drain() {
        std::unique_lock<std::mutex> l(mu_);
        waiting_ = true;
        cv_.wait(l, [&] { return (queue_.empty() && !busy_) || error_; });
        waiting_ = false;
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Item {
        char* buf;
        const char* p;
        size_t n;
    };
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            idle_ = true;
            cv_.wait(l, [&] { return !queue_.empty() || stop_; });
            idle_ = false;
            if (queue_.empty()) return;
            Item it = queue_.front();
            queue_.pop_front();
            busy_ = true;
            if (!error_ && it.n > 0) {
                l.unlock();
                try {
                    consume_(it.p, it.n);
                } catch (...) {
                    l.lock();
                    error_ = std::current_exception();
                    l.unlock();
                }
                l.lock();
            }
            busy_ = false;
            free_.push_back(it.buf);
            if (waiting_) cv_.notify_all();
        }
    }

    Consume consume_;
    std::vector<std::unique_ptr<char[]>> store_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char*> free_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool idle_ = false;     // the worker waits for work
    bool waiting_ = false;  // the transfer thread waits for a buffer or the end
    std::exception_ptr error_;
    std::thread thread_;
};

// Reads an upload's source ahead on a thread of its own and hashes each
// block there, so that the thread talking to the server only sends (reading
// from the page cache cost it a fifth of its time); a second digest, when
// asked for, is computed on a third thread over the same blocks. Small
// files are read on the caller's thread. Each block leaves `head_room`
// bytes in front of the data for the request header.
class ReadAhead {
public:
    using Consume = std::function<void(const char*, size_t)>;
    struct Block {
        char* buf;
        char* data;
        size_t n;  // 0 at the end of the file
    };
    ReadAhead(int fd, const std::string& name, size_t head_room, size_t chunk, size_t slots, Consume consume,
              Consume also, bool threaded)
        : fd_(fd), name_(name), head_room_(head_room), chunk_(chunk), consume_(std::move(consume)), also_(std::move(also)) {
        for (size_t i = 0; i < (threaded ? slots : 1); ++i) {
            store_.push_back(std::make_unique<char[]>(head_room + chunk));
            free_.push_back(store_.back().get());
        }
        if (!threaded) return;
        thread_ = std::thread([this] { run(); });
        if (also_) also_thread_ = std::thread([this] { run_also(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (also_thread_.joinable()) also_thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block of the file, hashed; waits for it. Rethrows a failure
    // to read or hash.
    Block next() {
        if (!thread_.joinable()) {
            char* buf = free_.back();
            size_t n = fill(buf);
            if (n > 0 && consume_) consume_(buf + head_room_, n);
            if (n > 0 && also_) also_(buf + head_room_, n);
            return {buf, buf + head_room_, n};
        }
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !ready_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        Block b = ready_.front();
        ready_.pop_front();
        return b;
    }

    // Hands a block from next() back once its data has been sent.
    void release(char* buf) {
        if (!thread_.joinable()) return;  // the only buffer; next() refills it
        bool wake;
        {
            std::lock_guard<std::mutex> l(mu_);
            wake = unref_locked(buf);
        }
        if (wake) cv_.notify_all();
    }

    // Waits until the second digest has taken in every block read;
    // rethrows a failure.
    void drain() {
        if (!also_thread_.joinable()) return;
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return (reader_done_ && also_queue_.empty() && !also_busy_) || error_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Reads a whole block unless the file ends first.
    size_t fill(char* buf) {
        char* data = buf + head_room_;
        size_t r = 0;
        while (r < chunk_) {
            ssize_t n = ::read(fd_, data + r, chunk_ - r);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SftpIOError("Cannot read " + name_ + ": " + std::strerror(errno), -1);
            if (n == 0) break;
            r += static_cast<size_t>(n);
        }
        return r;
    }
    // Drops one holder of `buf`; true when a thread may be waiting for it.
    bool unref_locked(char* buf) {
        if (--refs_[buf] > 0) return false;
        free_.push_back(buf);
        return reader_idle_;
    }
    void run() {
        for (;;) {
            char* buf = nullptr;
            {
                std::unique_lock<std::mutex> l(mu_);
                reader_idle_ = true;
                cv_.wait(l, [&] { return !free_.empty() || stop_ || error_; });
                reader_idle_ = false;
                if (stop_ || error_) break;
                buf = free_.back();
                free_.pop_back();
            }
            size_t n = 0;
            std::exception_ptr failed;
            try {
                n = fill(buf);
                if (n > 0 && consume_) consume_(buf + head_room_, n);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                if (failed) {
                    error_ = failed;
                } else {
                    refs_[buf] = also_ && n > 0 ? 2 : 1;
                    ready_.push_back({buf, buf + head_room_, n});
                    if (also_ && n > 0) also_queue_.push_back({buf, buf + head_room_, n});
                }
            }
            cv_.notify_all();
            // A short block is the end: bytes appended since are neither
            // hashed nor sent.
            if (failed || n < chunk_) break;
        }
        std::lock_guard<std::mutex> l(mu_);
        reader_done_ = true;
        cv_.notify_all();
    }
    void run_also() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return !also_queue_.empty() || stop_ || error_ || reader_done_; });
            if (stop_ || error_) return;
            if (also_queue_.empty()) {
                if (reader_done_) return;
                continue;
            }
            Block b = also_queue_.front();
            also_queue_.pop_front();
            also_busy_ = true;
            if (!error_) {
                l.unlock();
                try {
                    also_(b.data, b.n);
                } catch (...) {
                    l.lock();
                    error_ = std::current_exception();
                    l.unlock();
                }
                l.lock();
            }
            also_busy_ = false;
            unref_locked(b.buf);
            cv_.notify_all();
        }
    }

    int fd_;
    const std::string& name_;
    size_t head_room_;
    size_t chunk_;
    Consume consume_;
    Consume also_;
    std::vector<std::unique_ptr<char[]>> store_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char*> free_;
    std::map<char*, int> refs_;  // holders of each block handed out
    std::deque<Block> ready_;
    std::deque<Block> also_queue_;
    bool stop_ = false;
    bool reader_idle_ = false;  // the reader waits for a free buffer
    bool reader_done_ = false;
    bool also_busy_ = false;
    std::exception_ptr error_;
    std::thread thread_;
    std::thread also_thread_;
};

// Sends the rest of `in` (from `offset`) as pipelined writes into `f`.
void write_pipelined(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, sftp_file f, int in_fd,
                     const std::string& local, std::uint64_t offset, std::uint64_t total, const SftpTransferHooks& hooks) {
    const std::string handle = handle_of(f);
    // Each buffer holds one whole request: the header goes in front of the
    // data read from the file, so the request leaves in one channel write.
    const size_t head_len = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    const size_t head_room = 64 + handle.size();
    ReadAhead ahead(in_fd, local, head_room, CHUNK, IN_FLIGHT + 4, hooks.data, hooks.data_also, total - offset > THREAD_MIN);
    struct Sent {
        std::uint32_t id;
        std::uint64_t end;
    };
    std::deque<Sent> pending;
    std::uint64_t pos = offset;
    try {
        bool eof = false;
        while (!eof || !pending.empty()) {
            size_t r = 0;
            char* buf = nullptr;
            if (!eof) {
                ReadAhead::Block b = ahead.next();
                buf = b.buf;
                r = b.n;
                eof = r < CHUNK;
                if (r == 0) ahead.release(buf);
            }
            {
                auto l = s.lock_io(g);
                if (r > 0) {
                    std::uint32_t id = ++sftp->id_counter;
                    std::string head;
                    put_u32(head, static_cast<std::uint32_t>(head_len - 4 + r));
                    head.push_back(static_cast<char>(SSH_FXP_WRITE));
                    put_u32(head, id);
                    put_string(head, handle);
                    put_u64(head, pos);
                    put_u32(head, static_cast<std::uint32_t>(r));
                    char* start = buf + head_room - head_len;
                    std::memcpy(start, head.data(), head_len);
                    const auto len = static_cast<uint32_t>(head_len + r);
                    if (ssh_channel_write(sftp->channel, start, len) != static_cast<int>(len))
                        s.throw_lost(ssh_get_error(s.ssh));
                    ahead.release(buf);  // the channel keeps a copy
                    pos += r;
                    pending.push_back({id, pos});
                }
                std::uint64_t stored = 0;
                while (!pending.empty() && (pending.size() >= IN_FLIGHT || eof)) {
                    read_status(s, sftp, pending.front().id);
                    stored = pending.front().end;
                    pending.pop_front();
                    if (!eof) break;
                }
                if (stored && hooks.written) hooks.written(stored);
            }
            if (hooks.progress && r > 0) hooks.progress(pos);
        }
        ahead.drain();
    } catch (...) {
        // Replies may be owed, or one half read.
        drop_channel(s, g, sftp);
        throw;
    }
}

// The read request size for this server: its announced maximum
// (limits@openssh.com) up to READ_CHUNK_MAX, else READ_CHUNK_MIN. The caller
// holds io_mu.
std::uint32_t read_chunk_locked(SSHSession::Impl& s, sftp_session sftp) {
    if (!sftp_extension_supported(sftp, "limits@openssh.com", "1")) return READ_CHUNK_MIN;
    std::string body;
    put_string(body, "limits@openssh.com");
    std::uint32_t id = ++sftp->id_counter;
    send_request(s, sftp, SSH_FXP_EXTENDED, id, body);
    unsigned char head[9];
    std::string rest = in_step(sftp, [&] {
        channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 9);
        std::uint32_t len = get_u32(head);
        if (len < 5 || len > 1 << 20 || get_u32(head + 5) != id) s.throw_lost("unexpected SFTP reply");
        std::string r(len - 5, '\0');
        channel_read_exact(s, sftp->channel, r.data(), r.size());
        return r;
    });
    // Reply: packet, read, write and handle limits, each a uint64.
    if (head[4] != SSH_FXP_EXTENDED_REPLY || rest.size() < 16) return READ_CHUNK_MIN;
    std::uint64_t max_read = 0;
    for (int i = 8; i < 16; ++i) max_read = (max_read << 8) | static_cast<unsigned char>(rest[i]);
    if (max_read == 0) return READ_CHUNK_MAX;  // no limit given
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_read, READ_CHUNK_MIN, READ_CHUNK_MAX));
}

// Reads `f` from `offset` to its end as pipelined reads; hands the data, in
// order, to `consume`. Returns the offset reached.
std::uint64_t read_pipelined(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, sftp_file f,
                             std::uint64_t offset, std::uint64_t total, bool total_known,
                             const OrderedWorker::Consume& consume, const std::function<void(std::uint64_t)>& progress) {
    const std::string handle = handle_of(f);
    std::uint32_t chunk = READ_CHUNK_MIN;
    {
        auto l = s.lock_io(g);
        chunk = read_chunk_locked(s, sftp);
    }
    const size_t in_flight = std::clamp<size_t>(READ_AHEAD / chunk, 16, 64);
    OrderedWorker work(chunk, in_flight + 4, consume, !total_known || total - offset > THREAD_MIN);
    struct Req {
        std::uint32_t id;
        std::uint64_t off;
        std::uint32_t len;
    };
    std::deque<Req> pending;
    std::uint64_t next = offset, done = offset;
    bool eof = false;
    // Reads the head of the next reply: (type, id, length of the rest).
    auto reply_head = [&]() {
        unsigned char head[9];
        channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 9);
        std::uint32_t len = get_u32(head);
        if (len < 5 || len > (1u << 20)) s.throw_lost("malformed SFTP reply");
        return std::make_tuple(head[4], get_u32(head + 5), len - 5);
    };
    auto skip = [&](std::uint32_t n) {
        std::vector<char> sink(n);
        channel_read_exact(s, sftp->channel, sink.data(), n);
    };
    try {
        while (!eof || !pending.empty()) {
            char* buf = nullptr;
            std::uint32_t got = 0;
            {
                auto l = s.lock_io(g);
                while (!eof && pending.size() < in_flight && (!total_known || next < total)) {
                    std::string body;
                    put_string(body, handle);
                    put_u64(body, next);
                    put_u32(body, chunk);
                    std::uint32_t id = ++sftp->id_counter;
                    send_request(s, sftp, SSH_FXP_READ, id, body);
                    pending.push_back({id, next, chunk});
                    next += chunk;
                }
                if (pending.empty()) break;
                const Req rq = pending.front();
                pending.pop_front();
                // OpenSSH answers in order; a server that does not is refused
                // rather than misread.
                auto [type, id, rest] = reply_head();
                if (id != rq.id) s.throw_lost("unexpected SFTP reply");
                if (type == SSH_FXP_DATA) {
                    if (rest < 4) s.throw_lost("malformed SFTP reply");
                    unsigned char lenb[4];
                    channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(lenb), 4);
                    got = get_u32(lenb);
                    if (got > rq.len || got != rest - 4) s.throw_lost("malformed SFTP reply");
                    buf = work.take();
                    channel_read_exact(s, sftp->channel, buf, got);
                    if (got == 0) eof = true;
                } else if (type == SSH_FXP_STATUS) {
                    std::string body(rest, '\0');
                    channel_read_exact(s, sftp->channel, body.data(), rest);
                    if (status_code(body) != SSH_FX_EOF) throw_status(body, "SFTP read");
                    eof = true;
                } else {
                    s.throw_lost("unexpected SFTP reply");
                }
                if (got < rq.len) {
                    // End of file or a short read: the requests behind it are
                    // out of step. Take their replies, then go on from the
                    // right place (a read there tells the end for sure).
                    for (auto& p : pending) {
                        auto [t2, id2, rest2] = reply_head();
                        if (id2 != p.id) s.throw_lost("unexpected SFTP reply");
                        skip(rest2);
                    }
                    pending.clear();
                    next = rq.off + got;
                    if (got > 0) {
                        total_known = false;
                        eof = false;
                    }
                }
            }
            if (buf) {
                work.give(buf, buf, got);
                done += got;
                if (progress) progress(done);
            }
        }
        work.drain();
    } catch (...) {
        // Replies may be owed, or one half read.
        drop_channel(s, g, sftp);
        throw;
    }
    return done;
}

// Opens an SFTP channel on the connection; the caller holds io_mu.
sftp_session open_sftp_locked(SSHSession::Impl& s) {
    sftp_session sftp = sftp_new(s.ssh);
    if (!sftp) throw SSHError("SFTP_FAILED", std::string("Cannot open an SFTP channel: ") + ssh_get_error(s.ssh));
    if (sftp_init(sftp) != SSH_OK) {
        std::string err = ssh_get_error(s.ssh);
        sftp_free(sftp);
        throw SSHError("SFTP_FAILED", "Cannot start SFTP: " + err);
    }
    return sftp;
}

}  // namespace

void drop_channel(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp) {
    if (s.gen.load() != g) return;
    std::lock_guard<std::mutex> l(s.io_mu);
    if (s.gen.load() == g && s.ssh) ssh_channel_close(sftp->channel);
}

void SSHSession::Impl::ensure_sftp_locked() {
    // Closed (by an operation that left it out of step, or by the server),
    // or with data nobody asked for: a fresh one.
    if (sftp && (!ssh_channel_is_open(sftp->channel) || ssh_channel_is_eof(sftp->channel) ||
                 ssh_channel_poll(sftp->channel, 0) != 0)) {
        sftp_free(sftp);
        sftp = nullptr;
    }
    if (!sftp) sftp = open_sftp_locked(*this);
}

SftpLease::SftpLease(SSHSession::Impl& s, std::uint64_t g) : s_(s), g_(g) {
    auto l = s.lock_io(g);
    if (s.sftp_held) {
        sftp_ = open_sftp_locked(s);
        s.sftp_own.push_back(sftp_);
        return;
    }
    s.ensure_sftp_locked();
    s.sftp_held = true;
    sftp_ = s.sftp;
    shared_ = true;
}

SftpLease::~SftpLease() {
    if (s_.gen.load() != g_) return;  // freed with its connection
    std::lock_guard<std::mutex> l(s_.io_mu);
    if (s_.gen.load() != g_ || !s_.ssh) return;
    if (!shared_) {
        std::erase(s_.sftp_own, sftp_);
        sftp_free(sftp_);
        return;
    }
    s_.sftp_held = false;
    if (!ssh_channel_is_open(sftp_->channel)) {
        sftp_free(sftp_);
        s_.sftp = nullptr;
    }
}

std::string upload_temp_path(const std::string& remote_path) {
    auto slash = remote_path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : remote_path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    // Within the 255 bytes a file name may have.
    if (base.size() > 200) {
        Sha256 h;
        h.update(base.data(), base.size());
        base = base.substr(0, 160) + "~" + h.hex().substr(0, 16);
    }
    return dir + "." + base + ".brkpart";
}

std::string sftp_error_text(sftp_session sftp, int* status) {
    int code = sftp ? sftp_get_error(sftp) : -1;
    if (status) *status = code;
    switch (code) {
        case SSH_FX_NO_SUCH_FILE: return "No such file";
        case SSH_FX_PERMISSION_DENIED: return "Permission denied";
        case SSH_FX_FAILURE: return "Failure";
        case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
        case SSH_FX_NO_SUCH_PATH: return "No such path";
        case SSH_FX_EOF: return "End of file";
        default: return sftp && sftp->session ? ssh_get_error(sftp->session) : "SFTP failure";
    }
}

bool sftp_put_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& local,
                   const std::string& remote, bool resume, const SftpTransferHooks& hooks) {
    Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw SftpIOError("Cannot open " + local + ": " + std::strerror(errno), -1);
    struct stat st {};
    ::fstat(in.fd, &st);
    const auto total = static_cast<std::uint64_t>(st.st_size);

    PutTarget target = resolve_target(s, g, sftp, remote);
    const std::string temp = upload_temp_path(target.path);
    sftp_file f = nullptr;
    std::uint64_t offset = 0;
    if (resume) {
        // Only a copy of our own, which nobody else can have put there or
        // be reading along, is continued.
        Attrs a;
        {
            auto l = s.lock_io(g);
            a.reset(sftp_lstat(sftp, temp.c_str()));
        }
        if (a && a->type == SSH_FILEXFER_TYPE_REGULAR && a->size <= total && (a->flags & SSH_FILEXFER_ATTR_UIDGID)) {
            auto uid = remote_uid(s);
            if (uid && *uid == a->uid) {
                auto l = s.lock_io(g);
                f = sftp_open(sftp, temp.c_str(), O_WRONLY, 0);
                if (f) offset = a->size;
            }
        }
    }
    if (!f) {
        // A fresh copy, created here and nowhere else: a file left at that
        // name (ours from an earlier try, or anyone's) is removed first, and
        // one that cannot be removed is never written into.
        const std::uint32_t mode = target.attrs ? (target.attrs->permissions & 0777) : (st.st_mode & 0777);
        auto l = s.lock_io(g);
        sftp_unlink(sftp, temp.c_str());
        f = sftp_open(sftp, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (!f) {
            int code = -1;
            std::string err = sftp_error_text(sftp, &code);
            Attrs left(sftp_lstat(sftp, temp.c_str()));
            if (left) err = "its temporary file " + temp + " exists and cannot be replaced";
            throw SftpIOError("Cannot open remote " + remote + ": " + err, code);
        }
    }
    if (hooks.started) {
        try {
            hooks.started(temp, offset);
        } catch (...) {
            close_remote_file(s, g, f);
            throw;
        }
    }
    if (offset > 0) {
        log().info("Resuming upload to " + remote + " at byte " + std::to_string(offset));
        if (hooks.data) {
            // Feed the part already in place to the hash.
            std::vector<char> buf(1 << 16);
            std::uint64_t n = offset;
            while (n > 0) {
                ssize_t r = ::read(in.fd, buf.data(), std::min<std::uint64_t>(n, buf.size()));
                if (r <= 0) throw SftpIOError("Cannot read " + local, -1);
                hooks.data(buf.data(), static_cast<size_t>(r));
                if (hooks.data_also) hooks.data_also(buf.data(), static_cast<size_t>(r));
                n -= static_cast<std::uint64_t>(r);
            }
        } else if (::lseek(in.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            throw SftpIOError("Cannot seek in " + local, -1);
        }
    }
    bool handle_open = true;
    auto close_file = [&] {
        if (!handle_open) return;
        handle_open = false;
        close_remote_file(s, g, f);
    };
    try {
        write_pipelined(s, g, sftp, f, in.fd, local, offset, total, hooks);
        if (target.attrs) {
            // The replacement keeps the mode, and where allowed the owner and
            // group, of the file it replaces.
            auto l = s.lock_io(g);
            Attrs now(sftp_fstat(f));
            const auto& was = *target.attrs;
            bool chowned = false;
            if (now && (now->flags & SSH_FILEXFER_ATTR_UIDGID) && (was.flags & SSH_FILEXFER_ATTR_UIDGID) &&
                (now->uid != was.uid || now->gid != was.gid)) {
                try {
                    fsetstat(s, sftp, f, std::nullopt, std::make_pair(was.uid, was.gid));
                    chowned = true;
                } catch (const SftpIOError&) {
                    // Only root gives a file away; the group may still be ours to set.
                    try {
                        fsetstat(s, sftp, f, std::nullopt, std::make_pair(0xffffffffu, was.gid));
                        chowned = true;
                    } catch (const SftpIOError&) {
                    }
                }
            }
            // After any change of owner, which clears set-id bits.
            const std::uint32_t perms = was.permissions & 07777;
            if (chowned || !now || (now->permissions & 07777) != perms) fsetstat(s, sftp, f, perms, std::nullopt);
        }
        auto l = s.lock_io(g);
        handle_open = false;
        if (sftp_close(f) != SSH_OK) throw SftpIOError("Cannot close remote " + temp + ": " + sftp_error_text(sftp), -1);
    } catch (...) {
        close_file();
        throw;
    }

    if (hooks.verify && !hooks.verify(temp)) {
        // Content that did not arrive intact never replaces the file.
        auto l = s.lock_io(g);
        sftp_unlink(sftp, temp.c_str());
        return false;
    }
    auto l = s.lock_io(g);
    std::string posix_error;
    if (sftp_extension_supported(sftp, "posix-rename@openssh.com", "1")) {
        try {
            posix_rename(s, sftp, temp, target.path);
            return true;
        } catch (const SftpIOError& e) {
            posix_error = e.what();  // a server that offers it but cannot: try the plain way
        }
    }
    if (sftp_rename(sftp, temp.c_str(), target.path.c_str()) == 0) return true;
    if (!target.attrs) {
        int code = -1;
        std::string err = posix_error.empty() ? sftp_error_text(sftp, &code) : posix_error;
        throw SftpIOError("Cannot move the upload into place at " + target.path + ": " + err, code);
    }
    // Plain SFTP rename refuses an existing target: move the old file aside
    // first and back again if the new one cannot take its place.
    const std::string aside = temp + ".old";
    sftp_unlink(sftp, aside.c_str());
    if (sftp_rename(sftp, target.path.c_str(), aside.c_str()) != 0 ||
        sftp_rename(sftp, temp.c_str(), target.path.c_str()) != 0) {
        int code = -1;
        std::string err = sftp_error_text(sftp, &code);
        sftp_rename(sftp, aside.c_str(), target.path.c_str());
        throw SftpIOError("Cannot move the upload into place at " + target.path + ": " + err, code);
    }
    sftp_unlink(sftp, aside.c_str());
    return true;
}

std::uint64_t sftp_get_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                            const std::string& local, std::uint64_t offset, const SftpTransferHooks& hooks, bool durable) {
    sftp_file f = nullptr;
    std::uint64_t total = 0;
    bool total_known = false;
    {
        auto l = s.lock_io(g);
        f = sftp_open(sftp, remote.c_str(), O_RDONLY, 0);
        if (!f) {
            int code = -1;
            std::string err = sftp_error_text(sftp, &code);
            throw SftpIOError("Cannot open remote " + remote + ": " + err, code);
        }
        sftp_attributes a = sftp_fstat(f);
        if (a) {
            total = a->size;
            total_known = true;
            sftp_attributes_free(a);
        }
    }
    auto close_file = [&] { close_remote_file(s, g, f); };
    Fd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0644));
    if (out.fd < 0) {
        close_file();
        throw SftpIOError("Cannot write " + local + ": " + std::strerror(errno), -1);
    }
    if (offset > 0) {
        if (hooks.data) {
            Fd rd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
            std::vector<char> buf(1 << 16);
            std::uint64_t n = offset;
            while (n > 0) {
                ssize_t r = ::read(rd.fd, buf.data(), std::min<std::uint64_t>(n, buf.size()));
                if (r <= 0) {
                    close_file();
                    throw SftpIOError("Cannot read " + local, -1);
                }
                hooks.data(buf.data(), static_cast<size_t>(r));
                n -= static_cast<std::uint64_t>(r);
            }
        }
        if (::ftruncate(out.fd, static_cast<off_t>(offset)) != 0 || ::lseek(out.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            close_file();
            throw SftpIOError("Cannot extend " + local, -1);
        }
    }
    std::uint64_t at = offset, flushed = offset;
    auto consume = [&](const char* p, size_t n) {
        for (size_t left = n; left > 0;) {
            ssize_t w = ::write(out.fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw SftpIOError("Cannot write " + local + ": " + std::strerror(errno), -1);
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (hooks.data) hooks.data(p - n, n);
        at += n;
#ifdef __linux__
        // Start writing back what has arrived, so that the fsync at the end
        // waits for little more than the last stretch.
        if (durable && at - flushed >= FLUSH_STEP) {
            ::sync_file_range(out.fd, static_cast<off_t>(flushed), static_cast<off_t>(at - flushed), SYNC_FILE_RANGE_WRITE);
            flushed = at;
        }
#endif
    };
    std::uint64_t written = offset;
    try {
        written = read_pipelined(s, g, sftp, f, offset, total, total_known, consume, hooks.progress);
    } catch (...) {
        close_file();
        throw;
    }
    close_file();
    if (durable && ::fsync(out.fd) != 0) throw SftpIOError("Cannot write " + local + ": " + std::strerror(errno), -1);
    return written;
}

// ---------------------------------------------------------------------------
// Transfers with messages

namespace {

// Progress at most every 1% or 250 ms, plus the final figure.
class Progress {
public:
    Progress(const MessageSink& sink, std::uint64_t total) : sink_(sink), total_(total) {}
    void update(std::uint64_t done, bool force = false) {
        auto now = Clock::now();
        int pct = total_ ? static_cast<int>(done * 100 / total_) : 100;
        if (!force && pct == last_pct_ && now - last_ < std::chrono::milliseconds(250)) return;
        if (!force && now - last_ < std::chrono::milliseconds(50) && pct - last_pct_ < 1) return;
        last_ = now;
        last_pct_ = pct;
        double percent = total_ ? std::round(static_cast<double>(done) * 1000.0 / static_cast<double>(total_)) / 10.0 : 100.0;
        sink_(json{{"type", "transfer_progress"}, {"bytes_transferred", done}, {"total_bytes", total_}, {"percent", percent}});
    }

private:
    const MessageSink& sink_;
    std::uint64_t total_;
    Clock::time_point last_{};
    int last_pct_ = -1;
};

// The server hashes the file from standard input, so its name never shapes
// the output (sha256sum and openssl mark escaped names with a backslash, and
// take a lone "-" for standard input). OpenSSL's digest is several times
// faster than coreutils' where present.
std::string remote_sha256_cmd(const std::string& path) {
    const std::string in = " < " + shell_quote(path) + " 2>/dev/null";
    return "openssl dgst -sha256 -r" + in + " || sha256sum" + in + " || shasum -a 256" + in;
}

// The lower-case digest in the output of remote_sha256_cmd, or no value.
std::optional<std::string> parse_sha256(const std::string& out) {
    std::string h = checksum_word(out);
    if (h.size() != 64) return std::nullopt;
    for (auto& c : h) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return h;
}

std::optional<std::string> remote_sha256(SSHSession::Impl& s, const std::string& path) {
    try {
        auto [code, out] = s.run_quiet(remote_sha256_cmd(path), 300);
        if (code == 0) return parse_sha256(out);
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return std::nullopt;
}

// The server's kind of operating system, asked once per server and cached.
std::string host_flavor(SSHSession::Impl& s) {
    std::string key;
    {
        std::lock_guard<std::mutex> g(s.cfg_mu);
        key = s.server_name;
    }
    if (key.empty()) {
        std::lock_guard<std::mutex> g(s.st_mu);
        key = s.host + ":" + std::to_string(s.port);
    }
    ExecFn exec = [&](const std::string& cmd, const std::string&, const std::string&) -> ExecResult {
        auto [code, out] = s.run_quiet(cmd, 30);
        return {code, out, ""};
    };
    return detect_hostflavor(exec, key, "");
}

// Copy of `src` with the line endings `target_eol`, in a temporary file
// that is removed with the returned guard.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

void convert_file(const std::string& src, const std::string& dst, const std::string& target_eol) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw SSHError("TRANSFER_FAILED", "Cannot read " + src + ": " + std::strerror(errno));
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) throw SSHError("TRANSFER_FAILED", "Cannot write " + dst + ": " + std::strerror(errno));
    FdStream a(in.fd), b(out.fd);
    convert_stream(a, b, target_eol);
}

}  // namespace

namespace {

std::atomic<PolicyRuleSource*> g_eol_policy_source{nullptr};

// The policy's say on converting this transfer: "enabled", "disabled" or none.
std::optional<std::string> eol_verdict(const std::string& client_id, const std::string& local_path,
                                       const std::string& remote_path, const char* req_type) {
    PolicyRuleSource* source = g_eol_policy_source.load();
    if (!source) return std::nullopt;
    json request = {{"type", req_type}, {"local_path", local_path}, {"remote_path", remote_path}};
    return get_eol_policy_verdict(source, client_id, request, req_type);
}

}  // namespace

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

std::vector<std::uint64_t> upload_piece_starts(std::uint64_t total) {
    const std::uint64_t total_mib = (total + MiB - 1) / MiB;
    const std::uint64_t main = std::max(PIECE_MIN_MIB, (total_mib + PIECE_MAX_COUNT - 1) / PIECE_MAX_COUNT);
    if (total_mib <= main) return {0};
    // Sizes from the end: the last piece, then doubling up to the main size.
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t left = total_mib, size = PIECE_LAST_MIB; left > 0;) {
        sizes.push_back(std::min(size, left));
        left -= sizes.back();
        size = std::min(main, size * 2);
    }
    std::vector<std::uint64_t> starts;
    std::uint64_t at = 0;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
        starts.push_back(at * MiB);
        at += *it;
    }
    return starts;
}

// The script hashing the pieces the client names on its standard input:
// "<i> <first MiB> <MiB count>" for a piece, "<i> <first MiB> end" for the
// last one, which runs to the end of the file. Each piece is hashed in a
// process of its own and answered as "<i> <tool output>", in whatever order
// they finish. When the input ends (the upload is complete, failed or the
// channel closed) it waits for the pieces under way and ends.
std::string remote_piece_sha256_cmd(const std::string& path) {
    return "f=" + shell_quote(path) +
           "; if command -v openssl >/dev/null 2>&1; then set -- openssl dgst -sha256 -r;"
           " elif command -v sha256sum >/dev/null 2>&1; then set -- sha256sum; else set -- shasum -a 256; fi;"
           " while read -r i k n; do c=count=$n; [ \"$n\" = end ] && c=;"
           " ( d=$(dd if=\"$f\" bs=1048576 skip=\"$k\" $c 2>/dev/null | \"$@\"); echo \"$i $d\" ) &"
           " done; wait";
}

// The SHA-256 of each piece (pieces starting at `starts`, the last running
// to the end) of what passes through; pieces past the end are empty.
class PieceSha256 {
public:
    explicit PieceSha256(std::vector<std::uint64_t> starts) : starts_(std::move(starts)) {}
    void update(const char* p, size_t n) {
        while (n > 0) {
            const std::uint64_t end = done_.size() + 1 < starts_.size() ? starts_[done_.size() + 1] : UINT64_MAX;
            const size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, end - at_));
            piece_.update(p, take);
            p += take;
            n -= take;
            at_ += take;
            if (at_ == end) {
                done_.push_back(piece_.hex());
                piece_.reset();
            }
        }
    }
    // Every piece's digest; call once, after the last update.
    std::vector<std::string> finish() {
        while (done_.size() < starts_.size()) {
            done_.push_back(piece_.hex());
            piece_.reset();
        }
        return std::move(done_);
    }

private:
    std::vector<std::uint64_t> starts_;
    Sha256 piece_;
    std::uint64_t at_ = 0;
    std::vector<std::string> done_;
};

// A command the server runs on a channel of its own beside a transfer; what
// it prints waits in the session's buffers until it is read. A job that
// cannot start, or whose input cannot be written, yields no result.
class RemoteJob {
public:
    RemoteJob(SSHSession::Impl& s, std::uint64_t g, const std::string& cmd) : s_(s), g_(g) {
        try {
            auto l = s_.lock_io(g_);
            ch_ = ssh_channel_new(s_.ssh);
            if (!ch_) return;
            if (ssh_channel_open_session(ch_) != SSH_OK || ssh_channel_request_exec(ch_, cmd.c_str()) != SSH_OK) {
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
    // `wait_ms` for more; the caller holds io_mu. False once the output has
    // ended or the channel failed.
    bool read_locked(std::string& out, int wait_ms) {
        if (!ch_) return false;
        char buf[4096];
        for (;;) {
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
};

// The checksum of a whole remote file, computed while a download runs.
class RemoteHashJob : public RemoteJob {
public:
    using RemoteJob::RemoteJob;

    // The lower-case hex digest, or no value.
    std::optional<std::string> result(double timeout_seconds) {
        if (!ch_ || broken_) return std::nullopt;
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        for (;;) {
            {
                auto l = s_.lock_io(g_);
                if (!read_locked(out, 20)) break;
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
    RemotePieceHashes(SSHSession::Impl& s, std::uint64_t g, const std::string& path, std::vector<std::uint64_t> starts)
        : RemoteJob(s, g, remote_piece_sha256_cmd(path)), starts_(std::move(starts)) {}

    // The server holds the first `stored` bytes of the copy; the caller
    // holds io_mu.
    void written_locked(std::uint64_t stored) {
        // Looked at once a piece is complete: each look at the channel costs
        // the transfer's thread a poll of the socket.
        if (!ch_ || broken_ || named_ + 1 >= starts_.size() || stored < starts_[named_ + 1]) return;
        collect_locked(0);
        while (named_ + 1 < starts_.size() && stored >= starts_[named_ + 1] && named_ - answered_ < PIECES_AT_ONCE)
            name_locked();
    }

    // The server's digest of every piece, in order, once the rest have been
    // named; no value when any is missing.
    std::optional<std::vector<std::string>> finish(double timeout_seconds) {
        std::optional<std::vector<std::string>> out;
        const std::size_t pieces = starts_.size();
        if (!ch_ || broken_) return out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
        bool open = true;
        while (open && answered_ < pieces && !broken_) {
            {
                auto l = s_.lock_io(g_);
                while (named_ < pieces && named_ - answered_ < PIECES_AT_ONCE) name_locked();
                open = collect_locked(20);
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
    bool collect_locked(int wait_ms) {
        bool open = read_locked(pending_, wait_ms);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            const std::size_t sp = line.find(' ');
            std::uint64_t i = 0;
            const char* b = line.data();
            if (sp == std::string::npos || sp == 0 || std::from_chars(b, b + sp, i).ptr != b + sp || i >= named_ ||
                digests_.count(i)) {
                broken_ = true;  // not an answer to anything asked
                continue;
            }
            digests_[i] = parse_sha256(line.substr(sp + 1));
            ++answered_;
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
};

enum class Verdict { match, mismatch, unknown };

// Compares the local SHA-256 with the server's; a warning says why a
// transfer is not verified. `early` holds the server's digest when it was
// computed beside the transfer; otherwise the server is asked now.
Verdict verify_against_remote(SSHSession::Impl& s, const std::string& remote_path, const std::string& checksum,
                              const MessageSink& sink, const std::string& what, std::optional<std::string> early = {}) {
    std::optional<std::string> remote = std::move(early);
    if (!remote) remote = remote_sha256(s, remote_path);
    if (!remote) {
        sink(json{{"type", "warning"},
                  {"message", "Could not compute the remote checksum; the " + what + " is not verified."}});
        return Verdict::unknown;
    }
    if (*remote != checksum) {
        sink(json{{"type", "warning"},
                  {"message", "Checksum mismatch after " + what + ": local " + checksum + ", remote " + *remote + "."}});
        return Verdict::mismatch;
    }
    return Verdict::match;
}

void set_default_eol_policy_source(PolicyRuleSource* source) { g_eol_policy_source.store(source); }

void SSHSession::upload(const std::string& local_path, const std::string& remote_path, const MessageSink& sink, bool resume,
                        const std::string& eol, const std::string& client_id) {
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw SSHError("FILE_NOT_FOUND", "Local file not found: " + local_path);
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();

    // Text files get the server's line endings unless the option says no.
    std::string source = local_path;
    TempFile converted;
    const auto verdict = eol_verdict(client_id, local_path, remote_path, "upload");
    if ((eol != EOL_PARAM_OFF || verdict == "enabled") && !is_binary(local_path)) {
        std::string target = detect_target_eol(host_flavor(s), "upload");
        if (should_convert(detect_local_eol(), target, eol, verdict)) {
            char tmpl[] = "/tmp/brk-eol.XXXXXX";
            int fd = ::mkstemp(tmpl);
            if (fd < 0) throw SSHError("TRANSFER_FAILED", std::string("Cannot create a temporary file: ") + std::strerror(errno));
            ::close(fd);
            converted.path = tmpl;
            convert_file(local_path, converted.path, target);
            ::chmod(converted.path.c_str(), st.st_mode & 0777);
            source = converted.path;
            log().info("Converting line endings of " + local_path + " for upload");
        }
    }

    struct stat sst {};
    ::stat(source.c_str(), &sst);
    std::uint64_t total = static_cast<std::uint64_t>(sst.st_size);

    SftpLease h(s, g);
    Sha256 hash;
    Progress progress(sink, total);
    std::string checksum;
    Verdict outcome = Verdict::unknown;
    SftpTransferHooks hooks;
    const std::vector<std::uint64_t> piece_starts = upload_piece_starts(total);
    PieceSha256 pieces(piece_starts);
    hooks.data = [&](const char* p, size_t n) { hash.update(p, n); };
    hooks.data_also = [&](const char* p, size_t n) { pieces.update(p, n); };
    hooks.progress = [&](std::uint64_t done) { progress.update(done); };
    // The server hashes the copy as it is written.
    std::unique_ptr<RemotePieceHashes> remote_pieces;
    hooks.started = [&](const std::string& temp_path, std::uint64_t offset) {
        remote_pieces = std::make_unique<RemotePieceHashes>(s, g, temp_path, piece_starts);
        auto l = s.lock_io(g);
        hooks.written(offset);
    };
    hooks.written = [&](std::uint64_t stored) {
        if (remote_pieces) remote_pieces->written_locked(stored);
    };
    hooks.verify = [&](const std::string& temp_path) {
        progress.update(total, true);
        checksum = hash.hex();
        // Every piece the same on both sides is the same file; anything
        // else is settled by the server's digest of the whole copy.
        std::optional<std::string> early;
        if (remote_pieces && remote_pieces->finish(300) == pieces.finish()) early = checksum;
        remote_pieces.reset();
        outcome = verify_against_remote(s, temp_path, checksum, sink, "upload", early);
        // Without a checksum tool on the server the copy is taken as it is.
        return outcome != Verdict::mismatch;
    };
    try {
        if (!sftp_put_file(s, g, h.get(), source, remote_path, resume, hooks))
            sink(json{{"type", "warning"}, {"message", "The upload did not replace " + remote_path + ", which is unchanged."}});
    } catch (const SftpIOError& e) {
        throw SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what());
    }
    sink(json{{"type", "transfer_complete"},
              {"verified", outcome == Verdict::match},
              {"checksum", checksum},
              {"bytes", total}});
}

void SSHSession::download(const std::string& remote_path, const std::string& local_path, const MessageSink& sink, bool resume,
                          const std::string& eol, const std::string& client_id) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();

    SftpLease h(s, g);
    std::uint64_t total = 0;
    {
        auto l = s.lock_io(g);
        sftp_attributes a = sftp_stat(h.get(), remote_path.c_str());
        if (!a) throw SSHError("FILE_NOT_FOUND", "Remote file not found: " + remote_path);
        bool regular = a->type == SSH_FILEXFER_TYPE_REGULAR;
        total = a->size;
        sftp_attributes_free(a);
        if (!regular) throw SSHError("FILE_NOT_FOUND", "Remote path is not a regular file: " + remote_path);
    }
    fs::path dest(local_path);
    std::error_code ec;
    if (dest.has_parent_path() && !fs::is_directory(dest.parent_path(), ec))
        throw SSHError("TRANSFER_FAILED", "Local directory does not exist: " + dest.parent_path().string());
    // The download lands in a side file and replaces the target only when
    // complete. A file it replaces is safe from a crash only once the new
    // one is on disk, so that one is flushed first (for a large file that
    // is a good part of the time); a new file is not, as with scp, sftp and
    // rsync: a crash can cost only the fresh copy.
    std::string part = local_path + ".part";
    struct stat existing {};
    const bool replaces = ::lstat(local_path.c_str(), &existing) == 0;
    std::uint64_t offset = 0;
    if (resume) {
        struct stat pst {};
        if (::stat(part.c_str(), &pst) == 0 && S_ISREG(pst.st_mode) && static_cast<std::uint64_t>(pst.st_size) <= total)
            offset = static_cast<std::uint64_t>(pst.st_size);
    }
    if (offset > 0) log().info("Resuming download of " + remote_path + " at byte " + std::to_string(offset));

    // The server hashes the file while it is being read.
    RemoteHashJob remote_hash(s, g, remote_sha256_cmd(remote_path));
    Sha256 hash;
    Progress progress(sink, total);
    SftpTransferHooks hooks;
    hooks.data = [&](const char* p, size_t n) { hash.update(p, n); };
    hooks.progress = [&](std::uint64_t done) { progress.update(done); };
    std::uint64_t got = 0;
    try {
        got = sftp_get_file(s, g, h.get(), remote_path, part, offset, hooks, replaces);
    } catch (const SftpIOError& e) {
        throw SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what());
    }
    progress.update(got, true);
    std::string checksum = hash.hex();
    std::optional<std::string> early;
    if (remote_hash.started()) early = remote_hash.result(300);
    bool verified = verify_against_remote(s, remote_path, checksum, sink, "download", early) == Verdict::match;
    // Text files get the local line endings unless the option says no; the
    // checksum stays that of the bytes the server holds.
    const auto verdict = eol_verdict(client_id, local_path, remote_path, "download");
    if ((eol != EOL_PARAM_OFF || verdict == "enabled") && !is_binary(part, local_path)) {
        std::string remote_eol = get_eol_for_os(host_flavor(s));
        std::string target = detect_target_eol(host_flavor(s), "download");
        if (should_convert(remote_eol, target, eol, verdict)) {
            std::string conv = part + ".eol";
            convert_file(part, conv, target);
            ::rename(conv.c_str(), part.c_str());
            log().info("Converted line endings of " + local_path + " after download");
        }
    }
    if (::rename(part.c_str(), local_path.c_str()) != 0)
        throw SSHError("TRANSFER_FAILED", "Cannot move the download into place at " + local_path + ": " + std::strerror(errno));
    sink(json{{"type", "transfer_complete"}, {"verified", verified}, {"checksum", checksum}, {"bytes", got}});
}

std::vector<json> SSHSession::upload(const std::string& local_path, const std::string& remote_path, bool resume,
                                     const std::string& eol) {
    std::vector<json> out;
    upload(local_path, remote_path, [&](const json& m) { out.push_back(m); }, resume, eol);
    return out;
}

std::vector<json> SSHSession::download(const std::string& remote_path, const std::string& local_path, bool resume,
                                       const std::string& eol) {
    std::vector<json> out;
    download(remote_path, local_path, [&](const json& m) { out.push_back(m); }, resume, eol);
    return out;
}

// ---------------------------------------------------------------------------
// SftpClient

namespace {

// A directory's key in SftpClient::Impl::seen: its path without trailing
// slashes ("/" stays).
std::string dir_key(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The directory key and the name of `path`.
std::pair<std::string, std::string> split_path(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {dir_key(path.substr(0, slash + 1)), path.substr(slash + 1)};
}

std::string temp_name(const std::string& path) { return split_path(upload_temp_path(path)).second; }

}  // namespace

void SftpClient::Impl::saw_dir(const std::string& dir, std::unordered_set<std::string> names) {
    seen[dir_key(dir)] = std::move(names);
}

void SftpClient::Impl::made_dir(const std::string& path) {
    may_exist(dir_key(path));
    saw_dir(path, {});
}

void SftpClient::Impl::may_exist(const std::string& path) {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    if (it == seen.end()) return;
    it->second.insert(name);
    it->second.insert(temp_name(path));
}

bool SftpClient::Impl::seen_absent(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return !name.empty() && it != seen.end() && !it->second.count(name) && !it->second.count(temp_name(path));
}

bool SftpClient::Impl::seen_present(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return it != seen.end() && it->second.count(name);
}

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() = default;

void SftpClient::close() {
    // The channel stays with the session for the next operation.
    impl_->open = false;
    impl_->seen.clear();
}

std::vector<SftpEntry> SftpClient::listdir(const std::string& path) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        sftp_dir dir = sftp_opendir(sftp, path.c_str());
        if (!dir) impl_->fail(sftp, "Cannot list", path);
        std::vector<SftpEntry> entries;
        while (sftp_attributes a = sftp_readdir(sftp, dir)) {
            SftpEntry e;
            e.name = a->name ? a->name : "";
            e.mode = a->permissions;
            if ((e.mode & 0170000) == 0) {
                // Servers that leave out the type bits still say it in `type`.
                if (a->type == SSH_FILEXFER_TYPE_DIRECTORY) e.mode |= 0040000;
                else if (a->type == SSH_FILEXFER_TYPE_SYMLINK) e.mode |= 0120000;
                else if (a->type == SSH_FILEXFER_TYPE_REGULAR) e.mode |= 0100000;
            }
            e.size = a->size;
            e.mtime = static_cast<double>(a->mtime64 ? a->mtime64 : a->mtime);
            sftp_attributes_free(a);
            if (e.name == "." || e.name == "..") continue;
            entries.push_back(std::move(e));
        }
        bool ok = sftp_dir_eof(dir);
        sftp_closedir(dir);
        if (!ok) impl_->fail(sftp, "Cannot list", path);
        return entries;
    });
    std::unordered_set<std::string> names;
    for (const auto& e : out) names.insert(e.name);
    impl_->saw_dir(path, std::move(names));
    return out;
}

std::optional<std::string> SftpClient::readlink(const std::string& path) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<std::string> {
        auto l = impl_->lock();
        char* t = sftp_readlink(sftp, path.c_str());
        if (!t) return std::nullopt;
        std::string out = t;
        ssh_string_free_char(t);
        return out;
    });
}

void SftpClient::put(const std::string& local_path, const std::string& remote_path) {
    impl_->with_lease([&](sftp_session sftp) {
        impl_->may_exist(remote_path);
        sftp_put_file(*impl_->s, impl_->g, sftp, local_path, remote_path, false, {});
    });
}

void SftpClient::get(const std::string& remote_path, const std::string& local_path) {
    impl_->with_lease(
        [&](sftp_session sftp) { sftp_get_file(*impl_->s, impl_->g, sftp, remote_path, local_path, 0, {}, true); });
}

void SftpClient::remove(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        if (sftp_unlink(sftp, path.c_str()) != 0) impl_->fail(sftp, "Cannot remove", path);
    });
}

void SftpClient::mkdir(const std::string& path, unsigned mode) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        if (sftp_mkdir(sftp, path.c_str(), mode) != 0) impl_->fail(sftp, "Cannot make directory", path);
    });
    impl_->made_dir(path);
}

void SftpClient::rmdir(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        if (sftp_rmdir(sftp, path.c_str()) != 0) impl_->fail(sftp, "Cannot remove directory", path);
    });
    impl_->seen.erase(dir_key(path));
}

std::unique_ptr<SftpClient> SSHSession::open_sftp() {
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();
    {
        std::unique_lock<std::mutex> l;
        try {
            l = s.lock_io(g);
        } catch (const SSHError&) {
            throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
        }
        if (!ssh_is_connected(s.ssh)) throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
        // Opened now (unless an operation of another thread has it), so
        // that a channel that cannot open fails here.
        if (!s.sftp_held) s.ensure_sftp_locked();
    }
    auto impl = std::make_unique<SftpClient::Impl>();
    impl->s = &s;
    impl->g = g;
    return std::unique_ptr<SftpClient>(new SftpClient(std::move(impl)));
}

}  // namespace bf
