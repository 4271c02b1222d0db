#pragma once
// What the daemon needs of one server's SSH session. The production
// implementation wraps SSHSession; tests use scripted stand-ins.
#include "ssh/ssh_session.hpp"

#include <memory>
#include <string>

namespace bf {

class PooledSession {
public:
    virtual ~PooledSession() = default;
    virtual bool is_connected() const = 0;
    virtual void set_sudo_pattern(const std::string& pattern) = 0;
    virtual void set_server_name(const std::string& name) = 0;
    virtual void connect(const ConnectParams& params) = 0;
    virtual json get_status() const = 0;
    // Takes a fresh round-trip sample for get_status on an idle connection
    // (bounded); stand-ins have none to take.
    virtual void sample_round_trip() {}
    virtual void execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts) = 0;
    virtual void execute_stream(const std::string& command, const MessageSink& sink, std::optional<Seconds> timeout,
                                std::optional<std::string> sudo_password, std::function<bool()> cancelled,
                                bool sudo_password_saved) = 0;
    // After a command's reply (SSHSession::prepare_next_command); stand-ins
    // have nothing to ready.
    virtual void prepare_next_command() {}
    virtual void upload(const std::string& local_path, const std::string& remote_path, const MessageSink& sink,
                        bool resume, const std::string& eol, const std::string& client_id) = 0;
    virtual void download(const std::string& remote_path, const std::string& local_path, const MessageSink& sink,
                          bool resume, const std::string& eol, const std::string& client_id) = 0;
    virtual void disconnect() = 0;
    virtual void mark_stale() = 0;
    virtual std::string host() const = 0;
    virtual int port() const = 0;
    // The underlying SSH session, for SFTP work (directory sync); null for
    // stand-ins without one.
    virtual SSHSession* ssh() { return nullptr; }
};

// Arguments the pool gives every new session.
struct SessionSpec {
    int pty_width = 200;
    int pty_height = 50;
    std::string pty_term = "dumb";
    std::string sudo_prompt_pattern;
    std::string server_name;
};

std::shared_ptr<PooledSession> make_ssh_pooled_session(const SessionSpec& spec);

}  // namespace bf
