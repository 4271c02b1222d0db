// The session's SFTP channel: opened on demand, lent to one operation at a
// time, dropped when an operation leaves it out of step.
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_wire.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace bf {

namespace {

// Up to 100 bytes of what a server printed, for an error message, with
// control characters shown as C escapes.
std::string escaped_excerpt(const std::string& text) {
    std::string t = text.substr(0, 100);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    std::string out;
    for (unsigned char c : t) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + (text.size() > 100 ? "..." : "");
}

// Whether `out` can be the start of an SFTP reply (its length, then the
// VERSION packet's type).
bool looks_like_sftp(const std::string& out) {
    if (out.size() < 4) return true;
    const auto* b = reinterpret_cast<const unsigned char*>(out.data());
    const std::uint32_t len = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    return len <= 256 * 1024 && (out.size() < 5 || b[4] == FXP_VERSION);
}

SSHError printed_text_error(const std::string& out) {
    // What the shell printed ends where the SFTP server's first reply (its
    // length starts with a zero byte) begins, when both came in one read.
    const std::string printed = out.substr(0, out.find('\0'));
    return SSHError("SFTP_FAILED",
                    "The server printed text where SFTP should start (the account's login shell or its start-up "
                    "files write to standard output, which SFTP needs for itself): \"" + escaped_excerpt(printed) + "\"");
}

// Sends INIT and reads the answer, within the time the server has to
// answer; a reply is read whole only when it is no longer than MAX_PACKET.
// Returns the extensions a VERSION names; none when another reply came,
// which `other` then names ("STATUS (its text) instead of its version", a
// length no reply has), or what came is no SFTP at all. Throws SSHError when the
// wait ends or the channel goes. The caller holds io_mu.
std::optional<SftpExtensions> exchange_versions(SSHSession::Impl& s, sftp_session sftp, std::optional<std::string>& other) {
    std::string init;
    put_u32(init, 5);
    init.push_back(static_cast<char>(FXP_INIT));
    put_u32(init, 3);
    s.write_locked(sftp->channel, init.data(), static_cast<std::uint32_t>(init.size()));
    // Past the watch of the answer (IoLock::await_answer), which ends the
    // wait first and names it.
    const auto deadline = Clock::now() + timeout_duration(s.answer_limit()) + std::chrono::seconds(1);
    unsigned char head[5];
    channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 5, deadline);
    const std::uint32_t len = get_u32(head);
    const std::uint8_t type = head[4];
    const bool reply = type == FXP_VERSION || (type >= FXP_STATUS && type <= FXP_ATTRS) || type == FXP_EXTENDED_REPLY;
    if (!reply) return std::nullopt;
    if (len < 5 || len > MAX_PACKET) {
        other = reply_length_text(len);
        return std::nullopt;
    }
    const std::string instead = " instead of its version";
    std::string body(len - 1, '\0');
    channel_read_exact(s, sftp->channel, body.data(), body.size(), deadline);
    Fields f(body);
    try {
        if (type != FXP_VERSION) {
            other = packet_name(type);
            if (type == FXP_STATUS) {
                f.u32();  // its id
                *other += " (" + escaped_excerpt(status_of(f).second) + ")";
            }
            *other += instead;
            return std::nullopt;
        }
        SftpExtensions out;
        out.version = f.u32();
        while (!f.empty()) {
            std::string name = f.str();
            out.offered.emplace_back(std::move(name), f.str());
        }
        return out;
    } catch (const SftpIOError&) {
        if (!other) other = "a malformed " + packet_name(type) + instead;
        return std::nullopt;
    }
}

// An SFTP channel whose server program was started but not yet asked
// anything; freed unless init_sftp_locked takes it.
struct StartedSftp {
    sftp_session sftp = nullptr;
    std::unique_ptr<ChannelStderr> keeper;
    StartedSftp() = default;
    StartedSftp(StartedSftp&& o) noexcept : sftp(std::exchange(o.sftp, nullptr)), keeper(std::move(o.keeper)) {}
    StartedSftp& operator=(StartedSftp&&) = delete;
    ~StartedSftp() {
        if (!sftp) return;
        keeper->detach_locked();
        sftp_free(sftp);
    }
};

// Asks for a channel without waiting for the answer (libssh keeps it
// opening; open_sftp_channel_locked takes the answer); null when the
// request cannot go out. The caller holds io_mu.
ssh_channel ask_channel_locked(SSHSession::Impl& s) {
    ssh_channel ch = ssh_channel_new(s.ssh);
    if (!ch) return nullptr;
    ssh_set_blocking(s.ssh, 0);
    const int rc = ssh_channel_open_session(ch);
    ssh_set_blocking(s.ssh, 1);
    if (rc == SSH_ERROR) {
        ssh_channel_free(ch);
        return nullptr;
    }
    return ch;
}

// A channel asked for that nobody takes: its answer is awaited first (one
// freed while opening would stay open on the server, holding a place).
void forget_asked_locked(ssh_channel ch) {
    if (ssh_channel_open_session(ch) == SSH_OK) ssh_channel_close(ch);
    ssh_channel_free(ch);
}

// Opens a channel on the connection for SFTP, or takes the answer for one
// `asked` for; the caller holds io_mu (`io`). With `once`, a refused
// channel is not asked for again.
ssh_channel open_sftp_channel_locked(SSHSession::Impl& s, IoLock& io, bool once, ssh_channel asked) {
    for (int attempt = 0;; ++attempt) {
        // The channel and the subsystem are asked for one after the other,
        // so that a server slow to answer either is told which.
        io.await_answer("the request for a channel for SFTP");
        ssh_channel ch = asked ? std::exchange(asked, nullptr) : ssh_channel_new(s.ssh);
        const int rc = ch ? ssh_channel_open_session(ch) : SSH_ERROR;
        if (rc == SSH_OK) return ch;
        std::string err = ssh_get_error(s.ssh);
        if (ch) ssh_channel_free(ch);
        if (rc == SSH_AGAIN) s.throw_unanswered(err);
        if (s.io_cut.load() != CUT_NONE || !ssh_is_connected(s.ssh) ||
            (ssh_get_status(s.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            s.throw_lost(err);
        const bool refused = err.find("Channel opening failure") != std::string::npos;
        if (refused && !once && attempt < 5) {
            // A server allowing few channels at a time: the channels kept
            // idle are given back, and the request is made again after a
            // growing pause (see open_channel_locked).
            s.give_back_idle_sftp_locked();
            if (attempt > 0) s.pause_locked(std::chrono::milliseconds(50 << (attempt - 1)));
            continue;
        }
        if (refused)
            throw SSHError("CHANNEL_REFUSED", "The server refused another channel for SFTP (" + err +
                                                  "); it allows only so many at once on a connection (sshd's "
                                                  "MaxSessions), and they are in use.");
        throw SSHError("SFTP_FAILED", "Cannot open a channel for SFTP: " + err);
    }
}

// Asks for the sftp subsystem on an open channel without waiting for the
// answer, which start_subsystem_locked takes: libssh's word so far
// (SSH_AGAIN while it is awaited; an answer read at once is final, and the
// request is not to be made again). The caller holds io_mu.
int ask_subsystem_locked(SSHSession::Impl& s, ssh_channel ch) {
    ssh_set_blocking(s.ssh, 0);
    const int rc = ssh_channel_request_sftp(ch);
    ssh_set_blocking(s.ssh, 1);
    return rc;
}

// Starts the server's SFTP program on the open channel `ch` (or takes the
// answer to a request asked for it), which it owns from here; the caller
// holds io_mu (`io`). Every wait is bounded by the time the server has to
// answer, and what the program writes on standard error is taken as it
// comes (unread, it would hide the end of the channel from libssh) and kept
// for the message.
StartedSftp start_subsystem_locked(SSHSession::Impl& s, IoLock& io, ssh_channel ch, int asked = SSH_AGAIN) {
    StartedSftp started;
    io.await_answer("the request to start its sftp subsystem");
    const int rc = asked == SSH_AGAIN ? ssh_channel_request_sftp(ch) : asked;
    if (rc != SSH_OK) {
        std::string err = ssh_get_error(s.ssh);
        ssh_channel_free(ch);
        if (rc == SSH_AGAIN) s.throw_unanswered(err);
        if (s.io_cut.load() != CUT_NONE || !ssh_is_connected(s.ssh) ||
            (ssh_get_status(s.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            s.throw_lost(err);
        throw SSHError("SFTP_FAILED", "The server refused SFTP (" + err + "): it offers no sftp subsystem.");
    }
    started.sftp = sftp_new_channel(s.ssh, ch);
    if (!started.sftp) {
        ssh_channel_free(ch);
        throw SSHError("SFTP_FAILED", "Cannot start SFTP: out of memory.");
    }
    started.keeper = std::make_unique<ChannelStderr>();
    started.keeper->attach_locked(started.sftp->channel);
    return started;
}

StartedSftp start_sftp_locked(SSHSession::Impl& s, IoLock& io, bool once) {
    return start_subsystem_locked(s, io, open_sftp_channel_locked(s, io, once, nullptr));
}

// Asks the started program for SFTP (INIT, then its VERSION); the caller
// holds io_mu (`io`).
sftp_session init_sftp_locked(SSHSession::Impl& s, IoLock& io, StartedSftp started) {
    io.await_answer("the start of SFTP");
    sftp_session sftp = started.sftp;
    // The SFTP program says nothing before it is sent INIT: output already
    // here came from the login shell or its start-up files (it may have
    // arrived with the subsystem's reply, before the callbacks were set).
    if (ssh_channel_poll(sftp->channel, 0) > 0) {
        char buf[256];
        const int n = ssh_channel_read_nonblocking(sftp->channel, buf, sizeof buf, 0);
        throw printed_text_error(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    std::optional<std::string> other;
    try {
        if (auto versions = exchange_versions(s, sftp, other)) {
            sftp->server_version = sftp->version = static_cast<int>(versions->version);
            s.sftp_extensions[sftp] = std::move(*versions);
            s.sftp_stderr.emplace(sftp, std::move(started.keeper));
            started.sftp = nullptr;
            return sftp;
        }
    } catch (const SSHError&) {
        // The wait ended or the channel went: told below by what was seen.
    }
    if (other)
        throw SSHError("SFTP_FAILED",
                       "The server's SFTP program answered the start of SFTP with " + *other + ".");
    std::string err = ssh_get_error(s.ssh);
    const int cut = s.io_cut.load();
    const std::string out = started.keeper->first_out(), stderr_text = started.keeper->err();
    if (!out.empty() && !looks_like_sftp(out)) throw printed_text_error(out);
    if (!stderr_text.empty())
        throw SSHError("SFTP_FAILED", "The server's SFTP program failed: " + escaped_excerpt(stderr_text));
    if (cut == CUT_DEADLINE || cut == CUT_SILENT)
        throw SSHError("SFTP_FAILED", "The server did not answer the start of SFTP within " +
                                          std::to_string(static_cast<long long>(s.answer_limit().count())) +
                                          " seconds; the connection was closed.");
    if (cut == CUT_UNANSWERED) {
        try {
            s.throw_lost(err);  // names what was not answered
        } catch (const SSHError& e) {
            throw SSHError("SFTP_FAILED", e.message);
        }
    }
    if (cut != CUT_NONE) s.throw_lost(err);
    throw SSHError("SFTP_FAILED", "Cannot start SFTP: " + err);
}

sftp_session open_sftp_locked(SSHSession::Impl& s, IoLock& io) {
    return init_sftp_locked(s, io, start_sftp_locked(s, io, false));
}

}  // namespace

void drop_channel(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp) {
    if (s.gen.load() != g) return;
    std::lock_guard<std::mutex> l(s.io_mu);
    if (s.gen.load() == g && s.ssh) ssh_channel_close(sftp->channel);
}

void SSHSession::Impl::ensure_sftp_locked(IoLock& io) {
    // Closed (by an operation that left it out of step, or by the server),
    // or with data nobody asked for: a fresh one.
    if (sftp && (!ssh_channel_is_open(sftp->channel) || ssh_channel_is_eof(sftp->channel) ||
                 ssh_channel_poll(sftp->channel, 0) != 0)) {
        free_sftp_locked(sftp);
        sftp = nullptr;
    }
    if (!sftp) sftp = open_sftp_locked(*this, io);
}

SftpLease::SftpLease(SSHSession::Impl& s, std::uint64_t g) : s_(s), g_(g) {
    auto l = s.lock_io(g);
    if (s.sftp_held) {
        sftp_ = open_sftp_locked(s, l);
        s.sftp_own.push_back(sftp_);
        return;
    }
    s.ensure_sftp_locked(l);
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
        s_.free_sftp_locked(sftp_);
        return;
    }
    s_.sftp_held = false;
    if (!ssh_channel_is_open(sftp_->channel)) {
        s_.free_sftp_locked(sftp_);
        s_.sftp = nullptr;
    }
}

namespace {

// Whether a channel kept idle can serve the next operation: open, not ended
// by its server, nothing unasked-for on it.
bool in_step(sftp_session sftp) {
    return ssh_channel_is_open(sftp->channel) && !ssh_channel_is_eof(sftp->channel) &&
           ssh_channel_poll(sftp->channel, 0) == 0;
}

}  // namespace

std::vector<sftp_session> SSHSession::Impl::take_lanes_locked(IoLock& io, std::size_t have, std::size_t want) {
    std::vector<sftp_session> out;
    while (have + out.size() < want && !sftp_spare.empty()) {
        sftp_session lane = sftp_spare.back();
        sftp_spare.pop_back();
        if (in_step(lane)) {
            out.push_back(lane);
            continue;
        }
        std::erase(sftp_own, lane);
        free_sftp_locked(lane);
    }
    // New ones, side by side: every channel is asked for before any answer
    // is awaited, then every subsystem, and every server program is started
    // before any is asked for SFTP. The round trips of the lanes overlap.
    std::vector<StartedSftp> started;
    const std::size_t cap = sftp_lanes_gen == gen.load() ? sftp_lanes_max : SIZE_MAX;
    std::vector<ssh_channel> asked, opened;
    while (have + out.size() + asked.size() < std::min(want, cap))
        if (ssh_channel ch = ask_channel_locked(*this)) asked.push_back(ch);
        else break;
    try {
        for (ssh_channel& ch : asked) {
            try {
                opened.push_back(open_sftp_channel_locked(*this, io, true, std::exchange(ch, nullptr)));
            } catch (const SSHError& e) {
                if (e.code != "CHANNEL_REFUSED") throw;
                // The server's limit, most likely (sshd's MaxSessions): further
                // channels are not worth a wait, nor asking again on every batch.
                sftp_lanes_gen = gen.load();
                sftp_lanes_max = have + out.size() + opened.size();
                break;
            }
        }
        std::vector<int> words;
        for (ssh_channel ch : opened) words.push_back(ask_subsystem_locked(*this, ch));
        for (std::size_t k = 0; k < opened.size(); ++k)
            started.push_back(start_subsystem_locked(*this, io, std::exchange(opened[k], nullptr), words[k]));
    } catch (...) {
        for (ssh_channel ch : asked)
            if (ch) forget_asked_locked(ch);
        for (ssh_channel ch : opened)
            if (ch) ssh_channel_free(ch);
        throw;
    }
    for (ssh_channel ch : asked)
        if (ch) forget_asked_locked(ch);
    try {
        for (auto& lane : started) {
            out.push_back(init_sftp_locked(*this, io, std::move(lane)));
            sftp_own.push_back(out.back());
        }
    } catch (const SSHError&) {
        // Those ready stay for the next batch (or go with a lost connection).
        sftp_spare.insert(sftp_spare.end(), out.begin(), out.end());
        throw;
    }
    return out;
}

void SSHSession::Impl::keep_lane_locked(sftp_session lane) {
    if (in_step(lane)) {
        sftp_spare.push_back(lane);
        return;
    }
    std::erase(sftp_own, lane);
    free_sftp_locked(lane);
}

void SSHSession::Impl::give_back_idle_sftp_locked() {
    drop_ready_channel_locked();
    for (sftp_session lane : sftp_spare) {
        std::erase(sftp_own, lane);
        free_sftp_locked(lane);
    }
    sftp_spare.clear();
    if (sftp && !sftp_held) {
        free_sftp_locked(sftp);
        sftp = nullptr;
    }
}

}  // namespace bf
