#pragma once
// Private parts shared by the session and the SFTP client sources.
#include "core/link_socket.hpp"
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

using Clock = std::chrono::steady_clock;

class IoLock;
class ChannelStderr;

// An SFTP server's VERSION: its protocol version and the extensions it
// offers (name, version).
struct SftpExtensions {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> offered;
};

// Why the session's I/O watch cut a connection (Impl::io_cut).
enum IoCut : int {
    CUT_NONE = 0,
    CUT_SILENT = 1,
    CUT_DEADLINE = 2,
    CUT_STOPPED = 3,
    CUT_UNANSWERED = 4,
    CUT_KEEPALIVE = 5,  // keepalives went unanswered (Impl::keepalive_locked)
    CUT_SFTP_SILENT = 6,  // an SFTP reply did not come within sftp_answer_limit()
    CUT_FAILED = 7,  // the connection failed under a request (Impl::failed_text says how)
};

// What the kernel knows of a connection's link.
struct LinkInfo {
    double rtt_ms = 0;     // smoothed round trip
    double rttvar_ms = 0;  // its variation
    std::uint32_t since_data_ms = 0;  // since data last came in
    std::uint32_t since_ack_ms = 0;   // since an acknowledgement last came in
    std::uint32_t unacked = 0;        // segments sent and not acknowledged
    bool established = false;         // neither side has closed or cut it
    std::uint8_t backoff = 0;         // retransmission time-outs in a row, nothing acknowledged since
    std::uint64_t bytes_acked = 0;    // of what was sent, acknowledged so far
};
std::optional<LinkInfo> link_info(int fd);
// TCP keepalive and a user time-out by keepalive_settings().
void tune_link_socket(int fd);
// How long what a connection sent may go unacknowledged before its kernel
// ends it (its TCP user time-out): past the longest wait keepalives give
// the server (see keepalive_locked), so that a request waiting on it hears
// their verdict first.
Seconds link_user_timeout();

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

// A hold of a session's io_mu, with its limit armed (see Impl::io_deadline)
// for as long as it is held.
class IoLock {
public:
    IoLock() = default;
    IoLock(SSHSession::Impl& s, std::unique_lock<std::mutex> lock);
    IoLock(IoLock&& other) noexcept { *this = std::move(other); }
    IoLock& operator=(IoLock&& other) noexcept;
    ~IoLock() { release(); }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;
    // Shortens this hold's limit to `wait` from now (a request the server
    // must answer at once); `kind` is what running out of it means.
    void limit(Seconds wait, IoCut kind = CUT_SILENT);
    // Waits for the server to answer `what` (a channel, a subsystem, a
    // command to start) for answer_limit(), or until `until`, the end of
    // the request's own time-out, when it has one. Unanswered, the
    // connection is cut and throw_lost names `what`, the time it had and
    // `note`.
    void await_answer(const std::string& what, const std::string& note = "",
                      std::optional<Clock::time_point> until = std::nullopt);
    bool owns_lock() const { return lock_.owns_lock(); }

private:
    void release();
    SSHSession::Impl* s_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    // libssh's own time-out was lengthened for an awaited answer.
    bool lifted_ = false;
};

// A wait under io_mu for what the server sends next (a reply, window to
// write into), in slices: each slice without anything sends and judges
// keepalives (Impl::keepalive_locked). The server has until `deadline`,
// the SFTP answer limit from when it was set; when the link held up what we
// sent meanwhile, that time does not count: the limit runs from the link's
// return.
class LinkWait {
public:
    LinkWait(SSHSession::Impl& s, Clock::time_point deadline);
    // A slice brought nothing: false once the server has had its time.
    bool idle();
    // Something came: the server has its limit again from now.
    void progress();
    // The server had its limit (idle() said false): cuts the connection
    // and throws the error that says how the wait went.
    [[noreturn]] void give_up();

private:
    SSHSession::Impl& s_;
    Clock::time_point start_, deadline_;
    bool held_ = false;  // the link held up what was sent since start_
};

// While it lives, holds of io_mu taken by this thread end at `deadline` at
// the latest (a command's time-out).
class RequestDeadline {
public:
    explicit RequestDeadline(std::optional<Clock::time_point> deadline);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

private:
    std::optional<Clock::time_point> previous_;
};

// Helpers shared by the session's own sources (ssh_session.cpp and
// session_*.cpp).

// The defaults given to every new connection (set_default_*), guarded by
// g_defaults_mu.
extern std::mutex g_defaults_mu;
extern std::shared_ptr<HostKeyStore> g_default_store;
extern SudoPatternSaver g_default_saver;

// How long a command's channel that closed without an exit status waits
// for what may follow (the server ending the whole connection); caller
// holds io_mu.
Seconds no_status_settle(SSHSession::Impl& s);
// A limit as libssh's SSH_OPTIONS_TIMEOUT takes it: whole seconds, the
// fraction dropped, yet never 0 for a positive limit.
long libssh_timeout(Seconds limit);
// Disconnects and frees a libssh session driving a duplicate of `sock`,
// then closes the socket (see LinkSocket::close).
void end_transport(ssh_session t, LinkSocket& sock);
// Whether the connection stands (libssh's view and the socket's).
bool transport_alive(ssh_session t);
// Ends a flight whose last packet is a request that waits for its answer
// with a small packet the server drops (SSH_MSG_IGNORE): a lost request is
// then seen missing as soon as the packet behind it is acknowledged, about
// a round trip later, instead of by the retransmission time-out (200 ms at
// the least) that a lone lost packet waits for.
void end_flight(ssh_session t);
// A channel request sent, end_flight behind it, and its answer taken:
// `request` is one libssh channel request call, called again for the
// answer (libssh's way for a request sent without waiting).
int request_then_answer(ssh_session t, const std::function<int()>& request);
// Opens and closes a channel; the time it took in `ms`, or why it failed
// in `err`. With `keep`, an opened channel is handed there open instead.
// Unanswered: the server said nothing within the session's time-out.
enum class Probe { opened, failed, unanswered };
Probe probe_channel(ssh_session t, std::string* err, double* ms, ssh_channel* keep = nullptr);
// libssh's callback for an agent channel the server opens (userdata: the
// session's Impl).
ssh_channel open_agent_channel(ssh_session session, void* userdata);
// Puts a session under the I/O watch, or takes it off.
void watch_session(SSHSession::Impl* s);
void unwatch_session(SSHSession::Impl* s);
// Takes the lock of `l` within `wait`, trying now and then.
bool lock_within(std::unique_lock<std::mutex>& l, Seconds wait);

// What a channel's peer wrote on standard error, taken as it arrives so
// that it never waits unread: libssh reports no end of a channel's output
// while standard-error data is buffered, and its SFTP code reads standard
// output only. Attach it, under io_mu, to a channel that nobody else
// reads standard error from; detach it (under io_mu) before the channel is
// freed. Also keeps the first bytes of standard output, which stay unread
// for their reader.
class ChannelStderr {
public:
    ChannelStderr();
    ChannelStderr(const ChannelStderr&) = delete;
    ChannelStderr& operator=(const ChannelStderr&) = delete;
    void attach_locked(ssh_channel ch);
    void detach_locked();
    // Standard error so far (at most its first 4 KiB), and the first bytes
    // of standard output.
    const std::string& err() const { return err_; }
    const std::string& first_out() const { return first_out_; }

private:
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
    ssh_channel_callbacks_struct cbs_{};
    ssh_channel ch_ = nullptr;
    std::string err_;
    std::string first_out_;
    bool saw_out_ = false;
};

// What the server's own tools told about an upload's destination.
struct RemoteFacts {
    std::optional<std::uint32_t> links;
    std::optional<std::uint32_t> umask;
    // Links not told: the folder's listing is asked, else a command (a
    // single small upload, which runs no command of its own).
    bool look_up_links = false;
};

// The login's numeric user id, asked of the server (a command); none when
// it does not tell.
std::optional<std::uint32_t> remote_login_uid(SSHSession::Impl& s);
// The login's uid as this connection knows it, else asked (remote_login_uid)
// and remembered; throws SftpIOError when the connection fails.
std::optional<std::uint32_t> ask_login_uid(SSHSession::Impl& s, std::uint64_t g);

// Pipelined whole-file transfers over an open SFTP session.
// `progress(done)` is called outside io_mu after every chunk and may throw
// to abort.
struct SftpTransferHooks {
    std::function<void(std::uint64_t)> progress;
    // Every byte of the file, in order (for hashing); on a thread of its own
    // for all but small files.
    std::function<void(const char*, size_t)> data;
    // Uploads: every byte once more, for a second digest; beside `data`, on
    // a thread of its own where `data` has one.
    std::function<void(const char*, size_t)> data_also;
    // Uploads: once the copy is open, with the path being written, the file
    // it is to replace and the length already in it; then, under io_mu, each
    // length the server has confirmed written.
    std::function<void(const std::string& written_path, const std::string& target, std::uint64_t offset)> started;
    std::function<void(std::uint64_t)> written;
    // Uploads: when set, the complete copy is read back from the server
    // through the handle it was written with, and its content handed here
    // before `verify` is asked; not called when it could not be read whole.
    std::function<void(const std::string& content)> read_back;
    // Uploads: asked with the path of the complete copy before it replaces
    // the destination; false leaves the destination as it was.
    std::function<bool(const std::string& written_path)> verify;
    // Uploads: what the server's tools told about the destination, once
    // verified (see RemoteReplace).
    std::function<RemoteFacts()> facts;
    // Uploads: an attribute ("mode", "modification time") the server would
    // not set (attributes_refused); the file was put in place without it.
    std::function<void(const std::string& attribute)> not_kept;
};
// Where an upload's copy is written (see RemoteReplace).
enum class CopyName {
    fixed,   // the fixed side file name, which a later resume finds
    resume,  // the same, continuing a copy of our own left by an earlier try
    own,     // a name of this upload alone, held while it writes (a sync's)
};
// Uploads into a copy beside the destination, which then takes its place
// by the rules of RemoteReplace; a failure leaves the destination
// untouched. Returns false when `verify` refused the copy.
bool sftp_put_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const LocalSource& local,
                   const std::string& remote, CopyName name, const SftpTransferHooks& hooks);
// Writes into `out_fd` from `offset` on (its first `offset` bytes are kept
// and hashed); returns the bytes now in it. `local` names it in messages.
// `durable`: on disk (fsync) before it returns. `size`: the file's size as
// the caller just saw it, which spares asking (the file is read to its end
// all the same, should it have changed). `listed_size`: a file a listing
// showed as a regular file of that size, refused (SftpIOError) unless what
// is opened is still that file (not_as_listed). A failure to write the
// local file throws LocalWriteError.
std::uint64_t sftp_get_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                            int out_fd, const std::string& local, std::uint64_t offset, const SftpTransferHooks& hooks,
                            bool durable, std::optional<std::uint64_t> size = std::nullopt,
                            std::optional<std::uint64_t> listed_size = std::nullopt);
class LocalWriteError : public SftpIOError {
public:
    explicit LocalWriteError(const std::string& what) : SftpIOError(what, -1) {}
};
// Sets the modification time of the file at `path` (its access time to
// now); false when the server refuses to set attributes at all
// (attributes_refused), else throws SftpIOError on failure.
bool sftp_set_mtime(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& path,
                    std::uint32_t mtime);

// Uploads are checked by the server piece by piece as they are written:
// where each piece of a file of `total` bytes starts (whole MiB, the first
// at 0; the last piece runs to the end of the file).
std::vector<std::uint64_t> upload_piece_starts(std::uint64_t total);
// The server's script hashing the pieces of `path` named on its standard
// input, one line each: "<i> <first MiB> <MiB count>", or "<i> <first MiB>
// end" for one running to the end; it answers "<i> <checksum tool output>"
// per piece as each is done.
std::string remote_piece_sha256_cmd(const std::string& path);

// The session's SFTP channel in the hands of one operation. An operation
// that finds it held by another (a second thread) gets a channel of its own
// for its duration. Throws SSHError when the connection of generation `g`
// is gone or no channel opens.
class SftpLease {
public:
    SftpLease(SSHSession::Impl& s, std::uint64_t g);
    ~SftpLease();
    SftpLease(const SftpLease&) = delete;
    SftpLease& operator=(const SftpLease&) = delete;
    sftp_session get() const { return sftp_; }

private:
    SSHSession::Impl& s_;
    std::uint64_t g_;
    sftp_session sftp_ = nullptr;
    bool shared_ = false;
};

// Closes the SFTP channel of an operation that failed with replies still
// owed or the stream out of step; the next operation opens a fresh one.
void drop_channel(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp);

// What a batch (Pipeline) left owed on one channel: replies nothing waited
// for, for the next batch on the channel to take with its own, or to be
// waited for before the channel serves anything that reads its replies in
// order. The replies' handlers, a reply begun, the handles still counted.
struct OwedLane {
    struct Owed {
        std::function<void(std::uint8_t type, Fields& fields)> handler;
        std::uint8_t type = 0;
    };
    std::unordered_map<std::uint32_t, Owed> replies;
    std::string in;
    std::size_t handles = 0;
};
using OwedReplies = std::unordered_map<sftp_session, OwedLane>;

// What a client keeps of its listings, counted as it comes against its
// bounds.
class ListingBudget {
public:
    virtual ~ListingBudget() = default;
    // One entry of `dir`, its `nth` there ("." and ".." too); throws
    // SftpStopped past a bound.
    virtual void count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) = 0;
    // Bytes kept for `dir` beside its entries (a link's target); throws
    // SftpStopped past the bound.
    virtual void count_bytes(const std::string& dir, std::size_t bytes) = 0;
};

struct SftpClient::Impl final : ListingBudget {
    SSHSession::Impl* s;
    std::uint64_t g;
    bool open = true;
    SftpLimits limits;
    // What the listings of this client hold so far, against `limits`.
    std::size_t listed_entries = 0, listed_bytes = 0;
    std::function<bool()> stop;
    void count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) override;
    void count_bytes(const std::string& dir, std::size_t bytes) override;
    // Further channels of this client, each served by a server process of
    // its own, for batches spread over several (taken when a batch is big
    // enough, given back to the session when the client closes). Of the
    // connection of generation `g`: touched only under lock_io(g).
    std::vector<sftp_session> lanes;
    // `main` (the leased channel) and up to `want` - 1 further open ones;
    // fewer where the server takes no more. Call within with_lease.
    std::vector<sftp_session> channels(sftp_session main, std::size_t want);
    void give_back_lanes();
    ~Impl() { give_back_lanes(); }
    // Replies this client's batches left owed on its channels. The leased
    // channel stays held while it owes any, so that no other operation
    // reads its replies meanwhile.
    OwedReplies owed;
    std::unique_ptr<SftpLease> held;
    // Waits for what `chans` owe (each wait bounded like any SFTP answer);
    // a channel that fails meanwhile is dropped. Call within with_lease.
    void settle_owed(const std::vector<sftp_session>& chans);
    // What this client has seen of remote directories: the names each held
    // when it was listed or made here, and every name written through this
    // client since. Keyed by the directory's path without trailing slashes.
    std::unordered_map<std::string, std::unordered_set<std::string>> seen;

    // The cut a batch met: what follows on this client fails with it, also
    // once the connection has been made again to look at what the batch left.
    std::string cut;
    void check_open() const {
        if (!open) throw SftpIOError("SFTP channel is closed", -1);
        if (!cut.empty()) throw SftpIOError(cut, -1);
    }
    // Runs `body` on the leased channel; one that is not a batch (reading
    // replies in order) has what the channel owes taken first.
    template <class F>
    auto with_lease(F&& body, bool batch = false) {
        check_open();
        try {
            if (!held) held = std::make_unique<SftpLease>(*s, g);
            struct Release {
                Impl& c;
                ~Release() {
                    if (c.held && !c.owed.count(c.held->get())) c.held.reset();
                }
            } release{*this};
            if (!batch) settle_owed({held->get()});
            return body(held->get());
        } catch (const SSHError& e) {
            throw SftpIOError(e.message, -1);
        }
    }
    IoLock lock() {
        try {
            return s->lock_io(g);
        } catch (const SSHError& e) {
            throw SftpIOError(e.message, -1);
        }
    }
    // Of the regular files listed here: the paths with more than one link,
    // and the directories whose listing did not tell the counts.
    std::unordered_set<std::string> multi_linked, links_untold;
    // True when `path` was listed here as a regular file with one link (or
    // written here since).
    bool single_link(const std::string& path) const;
    // The hooks an upload to `path` replaces it with (its link count, the
    // attributes the server would not set).
    SftpTransferHooks replace_hooks(const std::string& path);
    // Attributes the server would not set on this client's uploads
    // ("mode", "modification time"), each once.
    std::vector<std::string> not_kept;
    void note_not_kept(const std::string& attribute) {
        if (std::find(not_kept.begin(), not_kept.end(), attribute) == not_kept.end()) not_kept.push_back(attribute);
    }

    // Records a directory's names (listed, or made empty here).
    void saw_dir(const std::string& dir, std::unordered_set<std::string> names);
    // Records that `path` (and its upload's temporary file) may exist now.
    void may_exist(const std::string& path);
    // Records a directory made here: there now, and empty.
    void made_dir(const std::string& path);
    // True when `path`'s directory was seen here without `path` and without
    // its upload's temporary file; false also when nothing is known.
    bool seen_absent(const std::string& path) const;
    bool seen_present(const std::string& path) const;
};

}  // namespace bf
