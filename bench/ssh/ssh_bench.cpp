// Measures SSHSession against a server: command latency on an open session,
// upload and download throughput. Prints "key value" lines for ssh_bench.sh;
// BRK_BENCH_CIPHERS sets the session's cipher preference.
//
//   ssh_bench HOST PORT USER KEYFILE LOCAL_FILE REMOTE_FILE [EXEC_COUNT [up|down|both]]
// "down" expects REMOTE_FILE in place already.
#include "ssh/ssh_session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using Clock = std::chrono::steady_clock;

static double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEYFILE LOCAL_FILE REMOTE_FILE [EXEC_COUNT [up|down|both]]\n",
                     argv[0]);
        return 2;
    }
    const std::string local = argv[5], remote = argv[6];
    const int count = argc > 7 ? std::atoi(argv[7]) : 200;
    const std::string which = argc > 8 ? argv[8] : "both";
    try {
        bf::SSHSession s;
        s.set_host_key_store(std::make_shared<bf::MemoryHostKeyStore>());
        bf::ConnectParams p;
        p.host = argv[1];
        p.port = std::atoi(argv[2]);
        p.username = argv[3];
        p.identity_file = argv[4];
        if (const char* c = std::getenv("BRK_BENCH_CIPHERS")) p.ciphers = c;
        auto t0 = Clock::now();
        s.connect(p);
        std::printf("connect_ms %.2f\n", since(t0) * 1000);
        std::printf("cipher %s\n", p.ciphers.empty() ? "default" : p.ciphers.c_str());

        bf::ExecOptions once;
        once.realtime = false;
        s.execute("true", once);
        t0 = Clock::now();
        for (int i = 0; i < count; ++i) s.execute("true", once);
        std::printf("exec_ms %.2f\n", since(t0) * 1000 / count);

        struct stat st {};
        ::stat(local.c_str(), &st);
        double mb = static_cast<double>(st.st_size) / 1e6;
        // Where the time goes: until the last progress report (the bytes are
        // across), then the checksums and the rename.
        bool verified = false;
        Clock::time_point moved{};
        auto watch = [&](const bf::json& m) {
            if (m["type"] == "transfer_progress" && m["percent"] == 100.0 && moved == Clock::time_point{})
                moved = Clock::now();
            if (m["type"] == "transfer_complete") verified = m["verified"];
        };
        // One transfer; prints "<name>_mbps", "_verified", "_move_s", "_total_s".
        auto measure = [&](const char* name, const std::function<void()>& transfer) {
            verified = false;
            moved = {};
            t0 = Clock::now();
            transfer();
            double total = since(t0);
            std::printf("%s_mbps %.1f\n%s_verified %d\n", name, mb / total, name, verified ? 1 : 0);
            std::printf("%s_move_s %.3f\n%s_total_s %.3f\n", name, std::chrono::duration<double>(moved - t0).count(),
                        name, total);
        };
        if (which != "down") measure("upload", [&] { s.upload(local, remote, watch); });
        if (which == "up") {
            s.disconnect();
            return 0;
        }
        std::string back = local + ".back";
        measure("download", [&] { s.download(remote, back, watch); });
        std::remove(back.c_str());
        s.disconnect();
    } catch (const bf::SSHError& e) {
        std::fprintf(stderr, "ssh_bench: [%s] %s\n", e.code.c_str(), e.message.c_str());
        return 1;
    }
    return 0;
}
