#pragma once
// Private parts shared by the session and the SFTP client sources.
#include "core/link_socket.hpp"
#include "ssh/channel_stderr.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/login_facts.hpp"
#include "ssh/session_link.hpp"
#include "ssh/session_shared.hpp"
#include "ssh/sftp_channels.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/sftp_codec.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bf {

struct SSHSession::Impl {
    int pty_width;
    int pty_height;
    std::string pty_term;

    // Settings, guarded by cfg_mu.
    mutable std::mutex cfg_mu;
    std::string sudo_pattern;    // configured by the user: never replaced
    std::string learned_pattern;  // the profile's, learned on an earlier connection
    std::string server_name;
    std::shared_ptr<HostKeyStore> store;
    SudoPatternSaver saver;

    // The connection, guarded by io_mu. `gen` changes whenever the libssh
    // session is replaced or freed, so a thread that let go of io_mu can tell
    // whether its channels still exist.
    std::mutex io_mu;
    ssh_session ssh = nullptr;
    ssh_event event = nullptr;  // drives the connection while waiting for data
    std::atomic<std::uint64_t> gen{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> stale{false};
    // The server of this connection refused a terminal: commands run
    // without one.
    std::atomic<bool> no_pty{false};
    // The SFTP read size this connection's server serves (its announced
    // limits), asked once; 0 until then. Guarded by io_mu.
    std::uint32_t sftp_read_chunk = 0;
    ConnectParams params;  // kept for reconnecting
    bool have_params = false;
    SftpLimits sftp_limits;  // guarded by cfg_mu
    Clock::time_point last_probe{};
    // A fact of the login on the server (its user id, its umask), once an
    // upload has learned it: for the connection of generation `gen` only.
    // Guarded by st_mu.
    struct LoginFact {
        std::optional<std::uint32_t> value;
        std::uint64_t gen = 0;
    };
    LoginFact login_uid, login_umask;
    void* agent_cb = nullptr;  // session callbacks for agent forwarding
    // The connection's SFTP channel: opened by the first operation that
    // needs one and kept for the next ones, one operation at a time
    // (SftpLease); replaced once closed, which is what an operation that
    // left it out of step does; freed with the connection.
    sftp_session sftp = nullptr;
    bool sftp_held = false;
    // Channels of operations that found `sftp` held, freed with the
    // connection when it goes first.
    std::vector<sftp_session> sftp_own;
    // Further channels of sftp_own that batches spread over several left
    // idle: kept for the next such batch, so that a sync repeated on the
    // connection opens none. Given back when the server refuses a channel.
    std::vector<sftp_session> sftp_spare;
    // How many further channels the server of connection `sftp_lanes_gen`
    // took before it refused one: no more are asked for on it.
    std::size_t sftp_lanes_max = SIZE_MAX;
    std::uint64_t sftp_lanes_gen = 0;
    // Further channels for a client that has `have`, up to `want` in all:
    // idle ones kept, then new ones, each asked for once; fewer when the
    // server refuses one (or refused beyond as many before). Throws SSHError
    // when the connection is lost or SFTP cannot start.
    std::vector<sftp_session> take_lanes_locked(IoLock& io, std::size_t have, std::size_t want);
    // Keeps a further channel for the next batch if it is still in step,
    // else frees it; caller holds io_mu.
    void keep_lane_locked(sftp_session lane);
    // Frees the SFTP channels nobody uses (the kept one when idle, the idle
    // further ones), for a server that refused a channel; caller holds io_mu.
    void give_back_idle_sftp_locked();
    // Opens `sftp` unless it is there and usable; throws SSHError("SFTP_FAILED"),
    // or "CHANNEL_REFUSED" when the server lets no further channel open.
    void ensure_sftp_locked(IoLock& io);
    // What the peer of each open SFTP channel wrote on standard error.
    std::unordered_map<sftp_session, std::unique_ptr<ChannelStderr>> sftp_stderr;
    // What the server of each open SFTP channel answered INIT with.
    std::unordered_map<sftp_session, SftpExtensions> sftp_extensions;
    // Frees an SFTP channel and what belongs to it; caller holds io_mu.
    void free_sftp_locked(sftp_session sftp);
    // Agent channels opened by the server, each relayed to a local agent socket.
    std::vector<std::pair<ssh_channel, int>> agent_relays;
    void pump_agents_locked();
    void close_agents_locked();

    // Snapshot for get_status, guarded by st_mu; never waits on I/O.
    mutable std::mutex st_mu;
    bool connected = false;
    std::string connected_at;
    Clock::time_point connected_since{};
    std::string host;
    int port = 0;
    std::string username;
    std::string hostkey;
    int reconnect_count = 0;
    std::deque<double> rtts;
    // Round trips of keepalives (request to answer, which the server sends
    // at once: no delayed acknowledgement in them), the quality figures.
    std::deque<double> link_rtts;
    // The sudo password this server was connected with, for commands whose
    // caller gives none (guarded by st_mu too).
    std::optional<std::string> connected_sudo_password;
    std::optional<std::string> sudo_password_or_connected(const std::optional<std::string>& given, bool saved) const;

    // Takes io_mu for one slice of work on the connection of generation `g`.
    IoLock lock_io(std::uint64_t g);
    // The connection is lost, or `what` failed on it: throws the error that
    // names why (the cut, the server's DISCONNECT, the socket's error, else
    // `what`). Under a hold of io_mu (IoLock), a connection that no longer
    // stands is also closed now, so that the next request connects afresh.
    [[noreturn]] void throw_lost(const std::string& what);
    // The SFTP channel was found closed (caller holds io_mu): a server
    // ending the whole connection may close its channels first, so what
    // follows is read for a moment, and the error names the connection's
    // end when it came.
    [[noreturn]] void throw_channel_closed();
    // Reads for a moment what the server sent before its connection's end
    // (caller holds io_mu), until libssh has taken that end: its
    // DISCONNECT or the socket's close.
    void read_connection_end_locked();
    // Writes all of `data` to `ch` (caller holds io_mu). Waiting for the
    // server's window is a wait on the link (LinkWait): keepalives decide
    // when it has gone; a server that opens no window for
    // sftp_answer_limit() of its own time is taken as stopped. Throws
    // SSHError naming why the write failed.
    void write_locked(ssh_channel ch, const void* data, std::uint32_t len);
    // A request libssh stopped waiting for (its own time-out, SSH_AGAIN):
    // the answer may still come, so the connection is cut, and the error
    // names the request (see IoLock::await_answer).
    [[noreturn]] void throw_unanswered(const std::string& what);
    // The SFTP server sent no reply within sftp_answer_limit(): the
    // connection is cut, so that the next request connects afresh instead
    // of queueing behind what the server never took, and the error says so.
    // `after_outage`: the link held up what was sent during the wait, and
    // nothing came since it returned: the server's TCP may still hold the
    // reply in its retransmission back-off, and the error says so.
    [[noreturn]] void throw_sftp_silent(bool after_outage = false);
    // The last cut for an SFTP reply came after an outage (throw_sftp_silent).
    std::atomic<bool> sftp_silent_after_outage{false};

    // Every hold of io_mu through lock_io has a limit: when it runs out, the
    // session's I/O watch (a thread of the component) shuts the connection's
    // socket, so that a blocking libssh call waiting on a server that went
    // silent fails instead of keeping io_mu for ever. `io_deadline` is the
    // end of the present hold (steady-clock ticks, 0: none) and
    // `io_deadline_kind` what it stands for; `io_cut` says why the watch
    // cut the connection, until the next connect.
    std::atomic<Clock::rep> io_deadline{0};
    std::atomic<int> io_deadline_kind{CUT_NONE};
    std::atomic<int> io_cut{CUT_NONE};
    // A request the server has to answer (see IoLock::await_answer): what
    // it is, how long the server has, and what a missing answer may have
    // left behind. `awaited` is the one waited for now; `unanswered` the one
    // the connection was cut for, kept until the next connect so that every
    // request failing on the cut connection names it. Guarded by await_mu,
    // taken after the socket's lock where both are held.
    struct Awaited {
        std::string what;
        Seconds limit{0};
        std::string note;
        // When it went out, the time the server has, and (see
        // link_holds_up_answer) whether the link held it up and when the
        // link came back.
        Clock::time_point since{};
        Seconds answer_limit{0};
        bool held = false;
        Clock::time_point link_back{};
    };
    Awaited awaited, unanswered;
    Awaited unanswered_copy() const;
    // The request awaited now is held up by the link, not by the server:
    // what was sent since it went out is not even acknowledged. It may then
    // wait as long as keepalives would give the server (a link that comes
    // back within that keeps the connection); `limit` of `awaited` grows to
    // what it waited. Called by the I/O watch when its limit runs out.
    bool link_holds_up_answer();
    mutable std::mutex await_mu;
    // The connection's socket, from its open on (a stop can cut it also
    // while the server has not answered yet): libssh drives a duplicate of
    // it. Adopted, lent and closed under io_mu; `get()` there is the
    // connection's socket once `ssh` is set. Other threads (the I/O watch,
    // the status) reach it through with_fd().
    LinkSocket sock;
    // Shuts the socket down (any thread, no io_mu): every wait on it ends.
    void cut_transport(IoCut why);
    // How the connection failed, when it was cut for it (CUT_FAILED): the
    // words of its socket's error or the server's DISCONNECT. Guarded by
    // await_mu.
    std::string failed_text;

    // Keepalives of the connection (see keepalive_settings), guarded by
    // io_mu: the last look at the link, the first keepalive still without
    // an answer and the last one sent, how many went out unanswered.
    Clock::time_point ka_checked{}, ka_first_sent{}, ka_last_sent{};
    int ka_sent = 0;
    // libssh may still hold a keepalive's answer for us to take (or wait
    // for it): one global request at a time, so the next one needs it taken.
    bool ka_owed = false;
    // When a status last timed a keepalive (SSHSession::sample_round_trip).
    Clock::time_point round_trip_sampled{};
    // How long keepalives went unanswered when the connection was cut for it.
    std::atomic<int> ka_silent_seconds{0};
    // What the server's TCP had acknowledged when the first unanswered
    // keepalive went out, and when it was seen acknowledging more: the link
    // is up, and the server's answers wait in its retransmission back-off.
    std::uint64_t ka_acked = 0;
    bool ka_held = false;  // the link held up what was sent since
    bool ka_behind = false;  // the first went out behind resends the link held
    Clock::time_point ka_link_up{};
    // The link's return: when the kernel last stopped backing off its
    // resends of what we sent (nothing acknowledged), as keepalive_locked
    // saw it; the server's time to answer counts from then (LinkWait).
    // Guarded by io_mu.
    bool link_held = false;
    Clock::time_point link_back{};
    // Called with each slice of I/O (lock_io): while a request waits on a
    // silent server, sends keepalives, and cuts the connection once they
    // went unanswered for `count` intervals.
    void keepalive_locked();
    // Sends a keepalive (or, with one owed, waits for that one's answer)
    // and waits for the answer: the time it took in ms (see
    // SSHSession::sample_round_trip); `ka_owed` says whether it is still owed.
    std::optional<double> keepalive_round_trip_locked();
    // Records the link's smoothed round trip (the kernel's, from every
    // reply the connection had, keepalive replies among them) as a quality
    // sample, at most once a second unless `now_anyway`.
    Clock::time_point link_sampled{};
    void sample_link_locked(bool now_anyway);
    // How long the server has to answer a request on the connection (a
    // channel to open, a subsystem to start): the connect time-out.
    Seconds answer_limit() const;

    // Opens a session channel, bounded by answer_limit(). When the server
    // refuses it while the connection lives, the kept SFTP channel is given
    // back if it is idle (a server may allow only one or two channels) and
    // the channel is asked for once more. Throws SSHError("CHANNEL_REFUSED")
    // naming the refusal.
    // `until`: as for IoLock::await_answer.
    ssh_channel open_channel_locked(IoLock& io, const std::string& purpose,
                                    std::optional<Clock::time_point> until = std::nullopt);
    // A session channel asked for when a command ends, ahead of the next
    // one: its request goes out without waiting, and its answer is taken by
    // command_channel_locked, so that a warm command waits for its terminal
    // and exec requests only. Freed with the connection; given back with
    // the idle SFTP channels to a server that refuses a channel. Guarded by
    // io_mu.
    ssh_channel ready_channel = nullptr;
    void ask_ready_channel_locked();
    void drop_ready_channel_locked();
    // The ready channel's terminal, asked for once it opened when the
    // command before had one (SSHSession::prepare_next_command): its answer
    // still to be taken, or taken. Reset whenever ready_channel changes.
    // `ahead_terminal`: the last caller's command ran with a terminal.
    // Guarded by io_mu.
    enum class ReadyTerminal { none, asked, granted };
    ReadyTerminal ready_terminal = ReadyTerminal::none;
    void close_unused_channel_locked(ssh_channel ch, ReadyTerminal terminal);
    bool ahead_terminal = false;
    // A channel for a command: the ready one when there is one, else as
    // open_channel_locked opens it. `terminal`, given for a command to have
    // a terminal, says what was asked on the channel beside its opening; a
    // ready channel with its terminal asked for goes to no other command.
    ssh_channel command_channel_locked(IoLock& io, const std::string& purpose,
                                       std::optional<Clock::time_point> until = std::nullopt,
                                       ReadyTerminal* terminal = nullptr);
    // One look at the ready channel for SSHSession::prepare_next_command:
    // once open, its terminal is asked for without waiting for the answer.
    // False while it is still opening.
    bool ready_terminal_step_locked();
    // Reads what the server sends for `wait`, the whole time: a pause
    // before asking again for a refused channel, in which the server can
    // end what ran on a closed one.
    void pause_locked(Seconds wait);

    // Connects anew (after teardown_locked): the expected host key, the
    // transport, its host key checked, the login, then after_login_locked.
    void connect_locked(const ConnectParams& p);
    // Takes the logged-in transport `s` as the session's connection.
    void after_login_locked(ssh_session s, const ConnectParams& p, ssh_channel first_command_channel,
                            const std::string& presented);
    void teardown_locked();
    bool probe_locked();
    // Whether ensure_ready probes the connection before a request: it was
    // neither probed nor heard from for a while.
    bool probe_due_locked() const;
    void record_rtt(double ms);
    void record_link_rtt(double ms);
    // The connection's round trip as measured so far (link_rtt_ms), 0 if none.
    double rtt_ms() const;
    // Reconnects when stale or dead; returns true when a lost connection was restored.
    bool ensure_ready();
    std::string sudo_pattern_copy() const;
    std::string learned_pattern_copy() const;

    // Runs a command without a terminal and returns (exit code, stdout).
    std::pair<int, std::string> run_quiet(const std::string& command, Seconds timeout);
};

}  // namespace bf
