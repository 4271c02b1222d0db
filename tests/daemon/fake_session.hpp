#pragma once
// A scripted session for daemon tests: records what it is asked and answers
// exec requests from a small script, optionally blocking until released.
#include "daemon/pooled_session.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace bf::testing {

class FakeSession : public PooledSession {
public:
    explicit FakeSession(const SessionSpec& spec) : spec(spec) {}

    bool is_connected() const override {
        std::lock_guard<std::mutex> g(mu);
        return connected;
    }
    void set_sudo_pattern(const std::string& p) override { calls.push_back("set_sudo_pattern:" + p); }
    void set_server_name(const std::string& n) override { calls.push_back("set_server_name:" + n); }
    void connect(const ConnectParams& p) override {
        std::lock_guard<std::mutex> g(mu);
        if (fail_connect) throw SSHError("CONN_FAILED", "cannot reach " + p.host);
        params = p;
        connected = true;
        ++connects;
    }
    json get_status() const override {
        std::lock_guard<std::mutex> g(mu);
        return json{{"connected", connected}, {"host", params.host}, {"port", params.port},
                    {"username", params.username}, {"server_hostkey", "SHA256:fake"}};
    }
    void execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts) override {
        last_command = command;
        last_opts = opts;
        run(command, sink, opts.realtime);
    }
    void execute_stream(const std::string& command, const MessageSink& sink, std::optional<double>,
                        std::optional<std::string>, std::function<bool()>) override {
        last_command = command;
        run(command, sink, true);
    }
    void upload(const std::string&, const std::string&, const MessageSink& sink, bool, const std::string&,
                const std::string&) override {
        sink(json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", "00"}, {"bytes", 0}});
    }
    void download(const std::string&, const std::string&, const MessageSink& sink, bool, const std::string&,
                  const std::string&) override {
        sink(json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", "00"}, {"bytes", 0}});
    }
    void disconnect() override {
        std::lock_guard<std::mutex> g(mu);
        if (fail_disconnect) throw SSHError("X", "disconnect failed");
        connected = false;
        ++disconnects;
    }
    void mark_stale() override { ++stale_marks; }
    std::string host() const override {
        std::lock_guard<std::mutex> g(mu);
        return params.host;
    }
    int port() const override {
        std::lock_guard<std::mutex> g(mu);
        return params.port;
    }

    // Lets a blocked command finish.
    void release_command() {
        std::lock_guard<std::mutex> g(mu);
        released = true;
        cv.notify_all();
    }
    void wait_until_running() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return running; });
    }

    SessionSpec spec;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    bool fail_connect = false;
    bool fail_disconnect = false;
    bool block = false;  // commands wait for release_command()
    bool running = false;
    bool released = false;
    int connects = 0, disconnects = 0, stale_marks = 0;
    ConnectParams params;
    std::string last_command;
    ExecOptions last_opts;
    std::vector<std::string> calls;

private:
    void run(const std::string& command, const MessageSink& sink, bool realtime) {
        {
            std::unique_lock<std::mutex> g(mu);
            running = true;
            cv.notify_all();
            if (block) cv.wait(g, [&] { return released; });
            running = false;
        }
        if (command == "timeout") throw SSHError("TIMEOUT", "Command timed out after 1s");
        if (command == "boom") throw std::runtime_error("secret internal detail /etc/x");
        if (realtime) {
            sink(json{{"type", "output"}, {"data", "out:" + command}, {"stream", "stdout"}});
            if (command == "nocode")
                sink(json{{"type", "done"}});
            else
                sink(json{{"type", "done"}, {"exit_code", 3}});
        } else {
            sink(json{{"type", "result"}, {"stdout", "out:" + command}, {"stderr", ""}, {"exit_code", 3}});
        }
    }
};

}  // namespace bf::testing
