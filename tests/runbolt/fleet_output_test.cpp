// Fleet workers print at the same time (connect lines, connect errors); the
// report follows. Every line must reach the reader whole, in a write of its
// own, whatever the other workers print meanwhile; a server's output is cut
// into lines at every kind of terminator, and the fleet ends with the worst
// status a server or the daemon gave.
#include "core/config.hpp"
#include "runbolt/runbolt.hpp"
#include "servers/servers.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace bf;
using namespace bf::testing;

namespace {

// Points file descriptor `fd` at a packet socket for the object's lifetime
// and keeps every write made to it as one record.
class WriteRecorder {
public:
    explicit WriteRecorder(int fd) : fd_(fd) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_) != 0) throw std::runtime_error("socketpair");
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        ::dup2(sv_[0], fd_);
        reader_ = std::thread([this] {
            std::string buf(1 << 16, '\0');
            for (;;) {
                ssize_t n = ::recv(sv_[1], buf.data(), buf.size(), 0);
                if (n <= 0) return;
                records_.emplace_back(buf.data(), static_cast<std::size_t>(n));
            }
        });
    }
    // Restores the descriptor and returns the writes in order.
    std::vector<std::string> finish() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::shutdown(sv_[0], SHUT_WR);
        ::close(sv_[0]);
        reader_.join();
        ::close(sv_[1]);
        return records_;
    }

private:
    int fd_;
    int sv_[2]{-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::vector<std::string> records_;
};

// Profiles s0, s1, ... (host h, user u) in the configuration folder set.
std::vector<std::string> add_profiles(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) {
        AddServerArgs a;
        a.name = "s" + std::to_string(i);
        a.host = "h";
        a.username = "u";
        add_server(a);
        names.push_back(a.name);
    }
    return names;
}

TEST(RunboltFleetOutput, LinesKeepEveryKindOfTerminator) {
    using V = std::vector<std::string>;
    const std::vector<std::pair<std::string, V>> cases = {
        {"", V{}},
        {"x\ny", V{"x\n", "y"}},
        {"a\r\nb\r\n", V{"a\r\n", "b\r\n"}},
        {"a\rb\n\n", V{"a\r", "b\n", "\n"}},
        {"1\v2\f3\x1c" "4\x1d" "5\x1e" "6", V{"1\v", "2\f", "3\x1c", "4\x1d", "5\x1e", "6"}},
        {"p\u0085q\u2028r\u2029s", V{"p\u0085", "q\u2028", "r\u2029", "s"}},
        // Other multi-byte characters are not terminators.
        {"\u00e9\u2027t", V{"\u00e9\u2027t"}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(_split_lines_keepends(text), lines) << text;
}

TEST(RunboltFleetOutput, EveryLineOfEveryWorkerIsWrittenWhole) {
    constexpr int kServers = 40;
    const std::string key(400, 'k');
    // Connect replies are held back until every worker has asked, so that
    // the workers print at the same moment.
    std::mutex mu;
    std::condition_variable cv;
    int connects = 0;
    FakeDaemon d([&](const json& req) -> FakeDaemon::Answer {
        if (req["type"] == "connect") {
            std::unique_lock<std::mutex> g(mu);
            ++connects;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(30), [&] { return connects >= kServers; });
            const std::string s = req["server"];
            if (std::stoi(s.substr(1)) % 2)
                return {{json{{"type", "error"}, {"code", "CONN_FAILED"}, {"message", "refused " + s + " " + key}}}};
            return {{json{{"type", "connected"}, {"server", s}, {"server_hostkey", key}}}};
        }
        return {{json{{"type", "result"}, {"stdout", "one\ntwo"}, {"stderr", "warn\n"}, {"exit_code", 0}}}};
    });
    set_config_dir_for_tests(d.dir());
    const std::vector<std::string> names = add_profiles(kServers);

    WriteRecorder out(1), err(2);
    int code = run_fleet(names, "cmd", "realtime", nullptr, nullptr, "me", FAKE_SECRET);
    std::vector<std::string> out_writes = out.finish(), err_writes = err.finish();
    EXPECT_EQ(code, 1);

    // Each write: exactly one expected line, each expected line exactly once.
    std::map<std::string, int> want_out, want_err;
    for (int i = 0; i < kServers; ++i) {
        const std::string s = "s" + std::to_string(i), p = "[" + s + "] ";
        if (i % 2) {
            ++want_err["Error: refused " + s + " " + key + "\n"];
            ++want_err[p + "Error: No result\n"];
            ++want_err[p + "Connect failed: refused " + s + " " + key + "\n"];
        } else {
            ++want_out["Connected to h:22 as u (server: " + s + "). Server key: " + key + "\n"];
            for (const char* l : {"one\n", "two\n", "exit_code=0\n"}) ++want_out[p + l];
            ++want_err[p + "warn\n"];
        }
    }
    auto tally = [](const std::vector<std::string>& writes) {
        std::map<std::string, int> got;
        for (const auto& w : writes) ++got[w];
        return got;
    };
    EXPECT_EQ(tally(out_writes), want_out);
    EXPECT_EQ(tally(err_writes), want_err);
}

// The run's status from its servers' codes: a server that sent no exit
// status (-1 from the daemon) or an out-of-range code counts as a failure
// (255), as a single-server run does; the others' codes as they came.
TEST(RunboltFleetOutput, StatusIsTheHighestCodeAServerSent) {
    struct Case {
        std::vector<long long> codes;
        int want;
    };
    const Case cases[] = {
        {{0, 0}, 0}, {{3, 0, 1}, 3}, {{0, 141}, 141}, {{0, -1}, 255}, {{3, -1, 1}, 255}, {{-1, -1}, 255},
        {{-1, 300}, 255}, {{0, 300}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.codes));
        FakeDaemon d([&](const json& req) -> FakeDaemon::Answer {
            const std::string s = req["server"];
            if (req["type"] == "connect") return {{json{{"type", "connected"}, {"server", s}}}};
            return {{json{{"type", "result"}, {"stdout", ""}, {"stderr", ""},
                          {"exit_code", c.codes[std::stoul(s.substr(1))]}}}};
        });
        set_config_dir_for_tests(d.dir());
        const std::vector<std::string> names = add_profiles(c.codes.size());
        WriteRecorder out(1), err(2);
        const int code = run_fleet(names, "cmd", "realtime", nullptr, nullptr, "me", FAKE_SECRET);
        const auto writes = out.finish();
        err.finish();
        EXPECT_EQ(code, c.want);
        // Each server's own code is still shown as it came.
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            const std::string line = "[s" + std::to_string(i) + "] exit_code=" + std::to_string(c.codes[i]) + "\n";
            EXPECT_NE(std::find(writes.begin(), writes.end(), line), writes.end()) << line;
        }
    }
}

TEST(RunboltFleetFake, OutOfRangeCodesCountAsFailures) {
    FakeDaemon d([](const json& req) -> Answer {
        if (req["type"] == "connect")
            return {{json{{"type", "connected"}, {"server", req["server"]}, {"server_hostkey", "k"}}}};
        std::string s = req["server"];
        if (s == "neg") return {{json{{"type", "result"}, {"stdout", "x\ny"}, {"stderr", ""}, {"exit_code", -1}}}};
        if (s == "big") return {{json{{"type", "result"}, {"stdout", ""}, {"stderr", "e\r\n"}, {"exit_code", 256}}}};
        return {{json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 0}}}};
    });
    set_config_dir_for_tests(d.dir());
    for (const char* n : {"neg", "big", "ok"}) {
        AddServerArgs a;
        a.name = n;
        a.host = "h";
        a.username = "u";
        add_server(a);
    }
    // -1 is the daemon's "no exit status": a failure, 255, beside a success
    // too; a code above 255 also counts as 255.
    for (const auto& [servers, status] :
         std::vector<std::pair<std::string, int>>{{"ok,neg", 255}, {"big,ok", 255}, {"neg,big", 255}, {"ok", 0}}) {
        RunResult r = runbolt(d, {"--client-id", "me", "--servers", servers, "cmd"});
        EXPECT_EQ(r.status, status) << servers << "\n" << r.err;
    }
    RunResult r = runbolt(d, {"--client-id", "me", "--servers", "neg,big", "cmd"});
    EXPECT_NE(r.out.find("[neg] x\n[neg] y\n[neg] exit_code=-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[neg] Warning: the server sent no exit status\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[big] Warning: the server sent no exit status"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[big] e\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[big] exit_code=256\n"), std::string::npos);
    for (auto& req : d.requests())
        if (req["type"] == "exec") {
            EXPECT_EQ(req["realtime"], false);
            EXPECT_FALSE(req.contains("stream"));
        }
}

TEST(RunboltFleetFake, UnreachableDaemonCountsThree) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    d.vanish_after_first_connection();
    RunResult r = runbolt(d, {"--client-id", "me", "--servers", "a,b", "cmd"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("[a] Error: Cannot connect to daemon\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[b] Error: Cannot connect to daemon\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: Cannot connect to daemon at socket "), std::string::npos);
}

}  // namespace
