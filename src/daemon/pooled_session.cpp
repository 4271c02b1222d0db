/*
 * Adapts one SSHSession to the PooledSession interface through which the daemon reaches a server.
 * Calls go straight to the wrapped session with their arguments unchanged, so state, errors and
 * blocking are those of SSHSession. The pool gets its sessions from the factory function at the
 * end, which is the only way to the class from outside.
 */
#include "daemon/pooled_session.hpp"

namespace bf {

namespace {

class SshPooledSession : public PooledSession {
public:
    // The pattern and the name are both strings passed by position, so swapping them would still
    // compile.
    explicit SshPooledSession(const SessionSpec& s)
        : ssh_(s.pty_width, s.pty_height, s.pty_term, s.sudo_prompt_pattern, s.server_name) {}
    bool is_connected() const override { return ssh_.is_connected(); }
    void set_sudo_pattern(const std::string& p) override { ssh_.set_sudo_pattern(p); }
    void set_server_name(const std::string& n) override { ssh_.set_server_name(n); }
    void connect(const ConnectParams& p) override { ssh_.connect(p); }
    json get_status() const override { return ssh_.get_status(); }
    void sample_round_trip() override { ssh_.sample_round_trip(); }
    void execute(const std::string& c, const MessageSink& sink, const ExecOptions& o) override { ssh_.execute(c, sink, o); }
    void execute_stream(const std::string& c, const MessageSink& sink, std::optional<Seconds> t,
                        std::optional<std::string> sudo, std::function<bool()> cancelled, bool sudo_saved) override {
        // The password and the callback arrive by value and are moved on, which saves a second
        // copy here.
        ssh_.execute_stream(c, sink, t, std::move(sudo), std::move(cancelled), sudo_saved);
    }
    void prepare_next_command() override { ssh_.prepare_next_command(); }
    void upload(const std::string& l, const std::string& r, const MessageSink& sink, bool resume,
                const std::string& eol, const std::string& client_id) override {
        ssh_.upload(l, r, sink, resume, eol, client_id);
    }
    // The remote path comes first here, the local one first in upload; a mix-up would compile.
    void download(const std::string& r, const std::string& l, const MessageSink& sink, bool resume,
                  const std::string& eol, const std::string& client_id) override {
        ssh_.download(r, l, sink, resume, eol, client_id);
    }
    void disconnect() override { ssh_.disconnect(); }
    void mark_stale() override { ssh_.mark_stale(); }
    std::string host() const override { return ssh_.host(); }
    int port() const override { return ssh_.port(); }
    // Points into this object, so the caller must keep its shared_ptr while using it.
    SSHSession* ssh() override { return &ssh_; }

private:
    SSHSession ssh_;
};

}  // namespace

std::shared_ptr<PooledSession> make_ssh_pooled_session(const SessionSpec& spec) {
    return std::make_shared<SshPooledSession>(spec);
}

}  // namespace bf
