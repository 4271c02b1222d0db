/*
 * Imitates an SSH session in memory, with canned replies in place of a network. Commands and
 * uploads pass a gate that can hold them on the calling thread, and connect() has a gate of its
 * own. A test sets a block flag, starts the work on another thread, waits until it is held, checks
 * the daemon and then releases it. The test sets the switches and reads the counters directly as
 * public fields, and one mutex and one condition variable serve both gates.
 */
#pragma once
// A scripted session for daemon tests: records what it is asked and answers
// exec requests from a small script, optionally blocking until released.
#include "daemon/pooled_session.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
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
        std::unique_lock<std::mutex> g(mu);
        ++connect_calls;
        if (running) ++connects_while_running;
        connecting = true;
        cv.notify_all();
        // The wait gives up mu, so wait_until_connecting() can see the flag and the locking
        // getters still answer during a held connect.
        if (block_connect) cv.wait(g, [&] { return connect_released; });
        connecting = false;
        // A failed attempt leaves params, connected and connects as they were; only connect_calls
        // has grown.
        if (fail_connect) throw SSHError("CONN_FAILED", "cannot reach " + p.host);
        params = p;
        connected = true;
        ++connects;
    }
    void sample_round_trip() override {
        ++round_trip_samples;
        // Runs without mu held, so the hook may call methods that lock it, such as get_status().
        if (on_sample) on_sample();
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
    void execute_stream(const std::string& command, const MessageSink& sink, std::optional<Seconds>,
                        std::optional<std::string>, std::function<bool()>, bool) override {
        last_command = command;
        run(command, sink, true);
    }
    // Shares the gate with commands but adds nothing to commands.
    void upload(const std::string&, const std::string&, const MessageSink& sink, bool, const std::string&,
                const std::string&) override {
        wait_if_blocked();
        sink(json{{"type", "transfer_progress"}, {"bytes_transferred", 1}, {"total_bytes", 2}, {"percent", 50}});
        sink(json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", "00"}, {"bytes", 0}});
    }
    void download(const std::string&, const std::string&, const MessageSink& sink, bool, const std::string&,
                  const std::string&) override {
        sink(json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", "00"}, {"bytes", 0}});
    }
    void disconnect() override {
        std::lock_guard<std::mutex> g(mu);
        // Thrown before any change, so the session still counts as connected and disconnects stays
        // put.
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
    // Needs block set and no release yet. Otherwise running goes true and back to false under one
    // hold of mu, and this waits on.
    void wait_until_running() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return running; });
    }
    // Lets a blocked connect finish.
    void release_connect() {
        std::lock_guard<std::mutex> g(mu);
        connect_released = true;
        cv.notify_all();
    }
    void wait_until_connecting() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return connecting; });
    }
    // Returns a copy taken under the lock, so it can be read while another thread adds commands.
    std::vector<std::string> commands_run() const {
        std::lock_guard<std::mutex> g(mu);
        return commands;
    }
    int connect_attempts() const {
        std::lock_guard<std::mutex> g(mu);
        return connect_calls;
    }

    SessionSpec spec;
    mutable std::mutex mu;
    // Shared by waiters with different conditions, hence notify_all: waking just one could pick a
    // thread whose condition is still false.
    std::condition_variable cv;
    bool connected = false;
    bool fail_connect = false;
    bool fail_disconnect = false;
    bool block = false;  // commands and uploads wait for release_command()
    bool running = false;
    bool released = false;
    bool block_connect = false;  // connects wait for release_connect()
    bool connecting = false;
    bool connect_released = false;
    int connects = 0, disconnects = 0, stale_marks = 0;
    std::atomic<int> round_trip_samples{0};
    std::function<void()> on_sample;  // run while a status times the link
    int connect_calls = 0;            // attempts, failed ones included
    int connects_while_running = 0;   // attempts made while a command ran
    ConnectParams params;
    std::string last_command;
    ExecOptions last_opts;
    std::vector<std::string> calls;
    std::vector<std::string> commands;  // every command started, in order

private:
    void wait_if_blocked() {
        std::unique_lock<std::mutex> g(mu);
        running = true;
        cv.notify_all();
        if (block) cv.wait(g, [&] { return released; });
        running = false;
    }
    void run(const std::string& command, const MessageSink& sink, bool realtime) {
        {
            std::lock_guard<std::mutex> g(mu);
            commands.push_back(command);
        }
        wait_if_blocked();
        // The two throwing commands fail after the gate and before the sink gets any message.
        if (command == "timeout") throw SSHError("TIMEOUT", "Command timed out after 1s");
        if (command == "boom") throw std::runtime_error("secret internal detail /etc/x");
        // For "ls", realtime sends output "out:ls" and then done with exit code 3, while otherwise
        // one result carries both. "nocode" loses its exit code only in realtime.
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
