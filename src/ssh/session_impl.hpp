#pragma once
// The session's private state, of parts by concern (settings, status, link,
// SFTP channels, login facts, command state), and the operations on its
// connection that span them.
#include "ssh/exec_state.hpp"
#include "ssh/login_facts.hpp"
#include "ssh/session_link.hpp"
#include "ssh/session_settings.hpp"
#include "ssh/session_status.hpp"
#include "ssh/sftp_channels.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf {

class IoLock;

struct SSHSession::Impl : SessionSettings, SessionStatus, SessionLink, SftpChannels, LoginFacts, ExecState {
    // The connection, guarded by io_mu. `gen` changes whenever the libssh
    // session is replaced or freed, so a thread that let go of io_mu can tell
    // whether its channels still exist.
    std::mutex io_mu;
    ssh_session ssh = nullptr;
    ssh_event event = nullptr;  // drives the connection while waiting for data
    std::atomic<std::uint64_t> gen{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> stale{false};
    ConnectParams params;  // kept for reconnecting
    bool have_params = false;
    Clock::time_point last_probe{};
    void* agent_cb = nullptr;  // session callbacks for agent forwarding
    // Agent channels opened by the server, each relayed to a local agent socket.
    std::vector<std::pair<ssh_channel, int>> agent_relays;
    void pump_agents_locked();
    void close_agents_locked();

    // SFTP channels (SftpChannels).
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
    // Frees an SFTP channel and what belongs to it; caller holds io_mu.
    void free_sftp_locked(sftp_session sftp);

    // The sudo password for a command: the caller's, else the one it was
    // connected with (LoginFacts).
    std::optional<std::string> sudo_password_or_connected(const std::optional<std::string>& given, bool saved) const;

    // Holds of the connection, its link and how it is lost (SessionLink).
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
    // The request awaited now is held up by the link, not by the server:
    // what was sent since it went out is not even acknowledged. It may then
    // wait as long as keepalives would give the server (a link that comes
    // back within that keeps the connection); `limit` of `awaited` grows to
    // what it waited. Called by the I/O watch when its limit runs out.
    bool link_holds_up_answer();
    // Shuts the socket down (any thread, no io_mu): every wait on it ends.
    void cut_transport(IoCut why);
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

    // Command channels (ExecState).
    void ask_ready_channel_locked();
    void drop_ready_channel_locked();
    void close_unused_channel_locked(ssh_channel ch, ReadyTerminal terminal);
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

    // The connection's life: connect, probe, round trips, reconnect.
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

    // Runs a command without a terminal and returns (exit code, stdout).
    std::pair<int, std::string> run_quiet(const std::string& command, Seconds timeout);
};

}  // namespace bf
