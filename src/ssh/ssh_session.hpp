#pragma once
// One SSH connection to one server (libssh): commands on their own channels
// with a pseudo-terminal, file transfers with checksums, and SFTP access for
// directory sync.
//
// Threads: one request uses a session at a time, but get_status,
// is_connected, disconnect and mark_stale may be called from other threads
// while a command or transfer runs. All libssh calls of a session happen
// under its I/O mutex, taken in short slices, so such a call waits at most
// one slice. get_status never waits on I/O.
#include "core/dir_entry.hpp"
#include "core/jsonform.hpp"
#include "core/local_source.hpp"
#include "core/protocol.hpp"
#include "core/timeutil.hpp"
#include "ssh/hostkeys.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {

// Failure of the SSH component. `code` is a short machine word ("TIMEOUT",
// "AUTH_FAILED", "HOSTKEY_MISMATCH", ...); `message` is shown to users and
// never carries a password, passphrase or other secret.
class SSHError : public std::runtime_error {
public:
    SSHError(std::string code, std::string message)
        : std::runtime_error(message), code(std::move(code)), message(std::move(message)) {}
    std::string code;
    std::string message;
};

// Receives each message of a command or transfer as it is produced. A sink
// that throws (the client went away) stops the remote work; the exception
// then propagates.
using MessageSink = std::function<void(const json&)>;

// Called when a sudo prompt was answered through a built-in pattern while
// the session had no learned one: (server name, pattern).
using SudoPatternSaver = std::function<void(const std::string& server, const std::string& pattern)>;

// Process-wide defaults for sessions that were given none of their own.
void set_default_host_key_store(std::shared_ptr<HostKeyStore> store);
void set_default_sudo_pattern_saver(SudoPatternSaver saver);

// Keepalives while a request waits on a server: after `interval` without a
// word from it one goes out, one more each interval; `count` unanswered
// ones end the connection (as ServerAliveInterval and ServerAliveCountMax
// do). Process-wide; the defaults are 15 s and 3.
inline constexpr Seconds DEFAULT_KEEPALIVE_INTERVAL{15};
inline constexpr int DEFAULT_KEEPALIVE_COUNT = 3;
struct KeepaliveSettings {
    Seconds interval;
    int count;
    // How long keepalives give the server in all: `count` unanswered and
    // the interval after the last.
    Seconds span() const { return interval * (count + 1); }
};
// For connections opened from now on; a value <= 0 keeps that setting.
void set_keepalive(Seconds interval, int count);
KeepaliveSettings keepalive_settings();

// How long an SFTP transfer waits for the server's next reply on a
// connection that still carries data; past it the server counts as having
// stopped answering, and the connection is closed. Process-wide.
inline constexpr Seconds DEFAULT_SFTP_ANSWER_LIMIT{120};
// For waits begun from now on; a value <= 0 keeps the setting.
void set_sftp_answer_limit(Seconds limit);
Seconds sftp_answer_limit();

class PolicyRuleSource;
// Where uploads and downloads ask for the line-ending policy verdict (the
// daemon's policy engine); none: the "eol" option alone decides.
void set_default_eol_policy_source(PolicyRuleSource* source);

// A time as messages show it, in seconds: "15", "2.5".
std::string fmt_seconds(Seconds s);

// How long a connect, and later each wait for the server's answer, may take
// when the connection names no time-out of its own.
inline constexpr Seconds DEFAULT_CONNECT_TIMEOUT{15};

struct ConnectParams {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;  // empty: none
    std::optional<std::string> hostkey_fingerprint;
    std::optional<std::string> sudo_password;
    std::optional<std::string> identity_file;
    std::optional<std::string> cert_key_path;  // private key; its certificate is <path>-cert.pub
    bool agent_forwarding = false;
    Seconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;  // TCP connect and key exchange
    // Cipher preference in OpenSSH list form; empty: the session's default.
    std::string ciphers;
    // connect_timeout, or the default when it names none.
    Seconds connect_limit() const {
        return connect_timeout > Seconds::zero() ? connect_timeout : DEFAULT_CONNECT_TIMEOUT;
    }
};

// Output a non-real-time command collects for its one reply: what a client
// can read in one line, less room for the rest of the reply. Beyond it the
// output is left out and a warning with this text goes out at once.
inline constexpr std::size_t MAX_COLLECTED_OUTPUT_BYTES = MAX_MESSAGE_BYTES - 64 * 1024;
inline constexpr const char* COLLECTED_OUTPUT_TRUNCATED =
    "The command's output passed 16 MiB, more than one reply can carry: the rest of it is left out. "
    "Real-time or streaming output passes all of it.";

struct ExecOptions {
    bool realtime = true;
    std::optional<Seconds> timeout{};  // none: no limit
    // The password sudo's prompt gets: as given (an empty one: none, the
    // session's own kept out); when none is given, the session's own (its
    // profile's, from the connect).
    std::optional<std::string> sudo_password{};
    // Asked while the command runs; true stops it (remote command killed,
    // SSHError "CANCELLED"). The daemon stops work whose client went away.
    std::function<bool()> cancelled{};
    // sudo_password is the client's saved one, not given for this command:
    // the session's own goes first when it has one.
    bool sudo_password_saved = false;
};

// I/O failure of an SFTP operation (missing file, no permission, exists...).
class SftpIOError : public std::runtime_error {
public:
    SftpIOError(const std::string& what, int status) : std::runtime_error(what), status(status) {}
    int status;  // SSH_FX_* code, or -1 when the channel itself failed
};

// How much the listings of one SFTP client (one request's) may make this
// process hold: a server that lists without end meets a bound instead of
// the daemon's memory.
struct SftpLimits {
    std::size_t listing_entries = 1'000'000;  // one directory
    std::size_t client_entries = 4'000'000;   // every listing of the client
    std::size_t client_bytes = 256u << 20;    // names and entries kept, every listing of the client
    // Handles a batch keeps open on one channel's server at once, or closed
    // but not yet answered: a server holds only so many (OpenSSH's no more
    // than its open files allow, about a thousand).
    std::size_t handles_per_lane = 512;
};

// A listing past SftpLimits, or work stopped because its requester went
// away: the whole operation ends (never a directory listed short).
class SftpStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SSHSession;

// Where an upload to `remote_path` gathers its content until it is complete:
// a hidden file beside it, the same for every try, so that a resume finds it.
std::string upload_temp_path(const std::string& remote_path);

// An SFTP channel on a connected session, for directory sync. Every call
// takes the session's I/O mutex, so it never runs in parallel with other
// I/O of the session. Close it (or destroy it) before the session goes.
class SftpClient {
public:
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    std::vector<DirEntry> listdir(const std::string& path);  // throws SftpIOError
    std::optional<std::string> readlink(const std::string& path);
    // The path itself (a link is not followed); no value when it cannot be
    // looked at.
    std::optional<DirEntry> lstat(const std::string& path);
    // `mtime` (seconds since the epoch): the modification time the copy
    // takes; none: the time it is written. The content goes through a copy
    // under a side file name of this put alone (never resumed): what a cut
    // leaves is a leftover the next sync of the folder removes.
    // A source with a root is opened through it (core/local_source.hpp).
    void put(const LocalSource& local, const std::string& remote_path,
             std::optional<std::uint32_t> mtime = std::nullopt);  // throws SftpIOError
    // `durable`: on disk (fsync) before it returns. `listed_size`: a file a
    // listing showed as a regular file of that size; refused when what is
    // opened is no longer that file (a link put in its place, say).
    void get(const std::string& remote_path, const std::string& local_path, bool durable = true,
             std::optional<std::uint64_t> listed_size = std::nullopt);  // throws SftpIOError
    void remove(const std::string& path);
    void mkdir(const std::string& path, unsigned mode = 0755);
    void rmdir(const std::string& path);
    void close();
    // The line naming the attributes the server would not set on the
    // uploads so far ("mode", "modification time"; the files are in place
    // without them), or no value.
    std::optional<std::string> attributes_not_kept() const;
    // The login's numeric user id: learned once per connection (asked of
    // the server with a command); none when the server does not tell.
    // Throws SftpIOError when the connection fails.
    std::optional<std::uint32_t> login_uid();
    // Asked while the client waits for the server; true ends the operation
    // with SftpStopped (the requester went away).
    void stop_when(std::function<bool()> requester_gone);
    // Creates a file of this client alone in `dir` and removes it again:
    // its owner (who the login is, as the server makes files there) and
    // modification time (the server's clock), where the server tells them.
    // No value when no file can be made there. Throws SftpIOError when the
    // connection fails.
    struct MadeFile {
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> mtime;
    };
    std::optional<MadeFile> probe_folder(const std::string& dir);

    // The same work for many paths at once: the requests of all of them are
    // in flight together (bounded), so a batch costs a few round trips
    // instead of a few per path. Results are in the order of the arguments;
    // a failure of one path is its result, a failure of the channel throws
    // SftpIOError.
    std::vector<DirListing> listdirs(const std::vector<std::string>& paths);
    // Each link's target; a reply of the wrong kind or shape, or a target
    // longer than LINK_TARGET_MAX, is that link's error.
    std::vector<LinkRead> readlinks(const std::vector<std::string>& paths);
    // Each directory as mkdir() makes it; the result is the error text of
    // one that could not be made. The server may take them in any order:
    // make parents in an earlier batch than their children.
    std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& paths, unsigned mode = 0755);
    // Each (local, remote) file as put() writes it; the result is the error
    // text of a file that failed. Meant for small files: each is read whole.
    // `mtimes`, when given, holds each file's modification time as put()
    // takes it; `sources`, when given, how each local file is opened (its
    // path is the pair's first).
    std::vector<std::optional<std::string>> put_files(const std::vector<std::pair<std::string, std::string>>& files,
                                                      const std::vector<std::uint32_t>& mtimes = {},
                                                      const std::vector<LocalSource>& sources = {});
    // Reads each remote file whole, up to `sizes[i]` bytes (the size a
    // listing gave; a file that has shrunk since gives what it holds), and
    // hands the content to deliver(i, content) as soon as it is in, in any
    // order. The result is the error text of a file that could not be read,
    // or that deliver threw for. Meant for small files: each is held whole.
    // The content is the callee's to keep (moved from).
    using Delivery = std::function<void(std::size_t index, std::string&& content)>;
    std::vector<std::optional<std::string>> get_files(const std::vector<std::string>& remote_paths,
                                                      const std::vector<std::uint64_t>& sizes,
                                                      const Delivery& deliver);

private:
    friend class SSHSession;
    struct Impl;
    explicit SftpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class SSHSession {
public:
    // No I/O: safe to build while holding other locks.
    explicit SSHSession(int pty_width = 200, int pty_height = 50, std::string pty_term = "dumb",
                        std::string sudo_prompt_pattern = "", std::string server_name = "");
    ~SSHSession();
    SSHSession(const SSHSession&) = delete;
    SSHSession& operator=(const SSHSession&) = delete;

    // The sudo password answers only sudo's own prompt ("[sudo] ..."), the
    // pattern given at construction (the user's) and this one (learned on an
    // earlier connection, kept in the profile). A learned pattern never
    // replaces the user's.
    void set_sudo_pattern(const std::string& pattern);
    void set_server_name(const std::string& name);
    void set_host_key_store(std::shared_ptr<HostKeyStore> store);
    void set_sudo_pattern_saver(SudoPatternSaver saver);

    // Returns once connected and authenticated; throws SSHError otherwise.
    void connect(const ConnectParams& params);
    bool is_connected() const;
    // Snapshot: "connected", "connected_at", "host", "port", "username",
    // "server_hostkey", "quality". The caller may extend it.
    json get_status() const;
    // Times one keepalive (two while the quality figures have fewer) for
    // get_status, each answer awaited at most a second, at most once a
    // second; for a session no request runs on, since it holds the
    // connection's I/O meanwhile (it never waits for it). False when
    // nothing was timed: the connection busy this moment, timed a moment
    // ago, down, or no answer came.
    bool sample_round_trip();

    // Runs one command. realtime: "output" messages as data arrives, then
    // "done"; otherwise one "result". Throws SSHError("TIMEOUT", ...) when
    // the time-out runs out (the remote command is stopped first).
    void execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts = {});
    std::vector<json> execute(const std::string& command, const ExecOptions& opts = {});
    // Once a command's reply is out: readies the channel asked for ahead
    // for the next command (its opening looked for a moment, its terminal
    // asked for when the last command had one), so that the next command
    // waits for its exec request alone. Waits for no one holding the
    // connection and lets go of it between looks; throws nothing.
    void prepare_next_command() noexcept;
    // Like realtime execute, but without a pseudo-terminal unless a sudo
    // password is given: standard error stays apart and bytes pass untouched.
    // A saved password (as in ExecOptions) gives way to the session's own;
    // with none given, none is typed.
    void execute_stream(const std::string& command, const MessageSink& sink, std::optional<Seconds> timeout = {},
                        std::optional<std::string> sudo_password = {}, std::function<bool()> cancelled = {},
                        bool sudo_password_saved = false);

    // "transfer_progress"*, "warning"*, then "transfer_complete".
    // `client_id` is the caller the line-ending policy is asked about.
    // An upload lands in upload_temp_path(remote_path) and replaces the
    // remote file only once complete and verified (a mismatch leaves it as
    // it was); `resume` continues that copy when an earlier try left one.
    void upload(const std::string& local_path, const std::string& remote_path, const MessageSink& sink,
                bool resume = false, const std::string& eol = "auto", const std::string& client_id = "");
    void download(const std::string& remote_path, const std::string& local_path, const MessageSink& sink,
                  bool resume = false, const std::string& eol = "auto", const std::string& client_id = "");
    std::vector<json> upload(const std::string& local_path, const std::string& remote_path, bool resume = false,
                             const std::string& eol = "auto");
    std::vector<json> download(const std::string& remote_path, const std::string& local_path, bool resume = false,
                               const std::string& eol = "auto");

    // Opens an SFTP channel; throws SSHError("NOT_CONNECTED") without a live connection.
    std::unique_ptr<SftpClient> open_sftp();
    // The bounds of the SFTP clients opened from now on.
    void set_sftp_limits(const SftpLimits& limits);

    void disconnect();
    // The next use reconnects and checks the host key afresh.
    void mark_stale();

    std::string host() const;
    int port() const;
    const std::string& server_name() const { return server_name_; }

    struct Impl;

private:
    std::string server_name_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bf
