// Daemons that share a folder on the server, and uploads cut again and
// again: nobody's live copy is removed, and nothing piles up on either side.
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "e2e_fixture.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace bf;
using namespace bf::testing;

namespace {

using SharedFolderE2E = ShipcrateE2E;

// A daemon started as the only process of a pid namespace of its own (so
// it is process 1 there), on a HOME of its own with the test server stored.
class NamespacedDaemon {
public:
    NamespacedDaemon() {
        const fs::path conf = home_.path() / ".brackenfold";
        fs::create_directories(conf);
        socket_ = (conf / "daemon.sock").string();
        unshare_ = start_process({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                  program_path("daemon"), "--port", std::to_string(free_port()), "--socket-path",
                                  socket_},
                                 env(), home_.path() / "unshare.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && !answers()) {
            int st = 0;
            if (::waitpid(unshare_, &st, WNOHANG) == unshare_) {
                unshare_ = -1;
                throw std::runtime_error("the daemon in its namespace ended during start: " +
                                         read_all(home_.path() / "unshare.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!answers()) throw std::runtime_error("the daemon in its namespace did not answer");
        const auto kids = descendants(unshare_);
        if (kids.size() != 1) throw std::runtime_error("no single daemon below unshare");
        pid_ = kids.front();
    }
    ~NamespacedDaemon() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (unshare_ > 0) stop_process(unshare_);
    }
    NamespacedDaemon(const NamespacedDaemon&) = delete;
    NamespacedDaemon& operator=(const NamespacedDaemon&) = delete;

    std::map<std::string, std::optional<std::string>> env() const { return {{"HOME", home_.path().string()}}; }
    fs::path config_dir() const { return home_.path() / ".brackenfold"; }
    // Its process id outside and inside its namespace.
    pid_t pid() const { return pid_; }
    std::string inner_pid() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
        return {};
    }
    std::string pid_namespace() const { return fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/pid").string(); }

private:
    bool answers() const {
        try {
            Socket s = connect_unix(socket_, Seconds(1.0));
            send_message(s, json{{"type", "ping"}});
            s.set_timeout(Seconds(2.0));
            auto reply = recv_message(s);
            return reply && (*reply)["type"] == "pong";
        } catch (const std::exception&) {
            return false;
        }
    }

    TempDir home_;
    std::string socket_;
    pid_t unshare_ = -1;
    pid_t pid_ = -1;
};

void store_test_server(const fs::path& config_dir, const fs::path& back_to) {
    add_test_server(config_dir);
    set_config_dir_for_tests(back_to);
}

bool pid_namespaces_available(std::string& why) {
    RunResult r = run_process({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
    why = r.err;
    return r.status == 0;
}

// Two daemons of one machine id, each process 1 of its own pid namespace,
// sync two trees into one folder: the one that runs while the other's copy
// sits there (its writer held still, the copy older than the sweep's
// minimum age) keeps that copy, and both end with every file in place.
TEST_F(SharedFolderE2E, DaemonsInTwoPidNamespacesKeepEachOthersCopies) {
    std::string why;
    if (!pid_namespaces_available(why)) GTEST_SKIP() << "no pid namespace can be made here: " << why;
    NamespacedDaemon first, second;
    store_test_server(first.config_dir(), daemon_->config_dir());
    store_test_server(second.config_dir(), daemon_->config_dir());
    EXPECT_EQ(first.inner_pid(), "1");
    EXPECT_EQ(second.inner_pid(), "1");
    EXPECT_NE(first.pid_namespace(), second.pid_namespace());

    // Both trees write into the same folders; the first holds a large file
    // whose copy is caught midway.
    const fs::path tree_a = work_ / "a", tree_b = work_ / "b";
    std::vector<std::pair<fs::path, std::string>> files;
    auto add = [&](const fs::path& root, const std::string& name, std::size_t size, unsigned seed) {
        fs::create_directories((root / name).parent_path());
        write_all(root / name, random_bytes(size, seed));
        files.emplace_back(root, name);
    };
    add(tree_a, "big.bin", 64 * 1000 * 1000, 1);
    for (int i = 0; i < 6; ++i) {
        add(tree_a, "sub/a" + std::to_string(i), 4096, 10 + i);
        add(tree_b, "sub/b" + std::to_string(i), 4096, 20 + i);
    }
    add(tree_b, "b-big.bin", 2 * 1000 * 1000, 2);
    const std::string dst = remote("shared");
    fs::create_directories(dst);
    give_to_login(dst);

    RunResult held;
    std::atomic<bool> held_done{false};
    std::thread client([&] {
        held = shipcrate({"sync", tree_a.string(), dst}, first.env());
        held_done = true;
    });
    std::string copy;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (copy.empty() && !held_done && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& n : side_files_in(dst))
            if (fs::file_size(dst + "/" + n, ec) >= 1000 * 1000 && !ec) copy = n;
        if (copy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The first daemon and its server processes are held still, so the copy
    // does not change while the second one syncs.
    const std::vector<pid_t> server = descendants(sshd().pid());
    for (pid_t p : server) ::kill(p, SIGSTOP);
    ::kill(first.pid(), SIGSTOP);
    auto resume = [&] {
        for (pid_t p : server) ::kill(p, SIGCONT);
        ::kill(first.pid(), SIGCONT);
    };
    if (copy.empty()) {
        resume();
        client.join();
        FAIL() << "no copy of the large file seen; the first sync said: " << held.out << held.err;
    }
    const fs::path copy_path = dst + "/" + copy;
    std::error_code ec;
    const auto written = fs::last_write_time(copy_path, ec);
    if (!ec) fs::last_write_time(copy_path, written - std::chrono::seconds(LEFTOVER_MIN_AGE_SECONDS + 60), ec);
    struct stat before {};
    if (ec || ::stat(copy_path.c_str(), &before) != 0) {
        resume();
        client.join();
        FAIL() << "the copy " << copy << " went before the second sync began";
    }

    RunResult other = shipcrate({"sync", tree_b.string(), dst}, second.env());
    struct stat after {};
    const bool kept = ::stat(copy_path.c_str(), &after) == 0 && after.st_ino == before.st_ino;
    resume();
    client.join();
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_TRUE(kept) << "the second daemon removed the first one's live copy " << copy;
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    for (const auto& [root, name] : files) EXPECT_EQ(sha256_of(dst + "/" + name), sha256_of(root / name)) << name;
    EXPECT_EQ(side_files_in(dst), std::vector<std::string>{});
}

// Rounds of uploads cut by a killed client or a killed daemon, uploads
// recording into manifests never used before, and good uploads: after each
// round the folder holds no side file once what was cut is old, the
// configuration folder no manifest lock, the server's /tmp no script of a
// client run meanwhile, and the client's temporary folder nothing.
TEST_F(SharedFolderE2E, ASoakOfKilledUploadsAndManifestsGrowsNothing) {
    OwnDaemon own(*daemon_);
    DaemonProcess& d = own.daemon;
    const auto env = d.client_env();
    auto manifest_locks = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(d.config_dir() / "locks", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().rfind("manifest-", 0) == 0) out.push_back(it->path().string());
        return out;
    };
    // Script copies on the server are told from other tests' by this.
    const std::string marker = "soak-" + std::to_string(::getpid()) + "-" + fs::path(tmp_.path()).filename().string();
    const auto scripts_left = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename().string().rfind("_brkfold_script", 0) == 0 &&
                read_all(it->path()).find(marker) != std::string::npos)
                out.push_back(it->path().string());
        return out;
    };
    const std::string content = random_bytes(16 * 1000 * 1000, 5);
    write_all(work_ / "big.bin", content);
    write_all(work_ / "small.txt", "small\n");
    const std::string dst = remote("big.bin");

    // A killed client's upload runs on in the daemon until its end and
    // holds the server meanwhile; the next step waits for that, not for a
    // clock.
    const auto shipcrate_once_free = [&](const std::vector<std::string>& args) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            RunResult r = shipcrate(args, env);
            if (r.status == 0 || r.err.find("is locked by e2e") == std::string::npos ||
                std::chrono::steady_clock::now() > until)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };

    for (int round = 0; round < 8; ++round) {
        const bool kill_daemon = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (kill_daemon ? ", daemon killed" : ", client killed"));
        auto e = daemon_->client_env();
        for (const auto& [k, v] : env) e[k] = v;
        e["TMPDIR"] = tmp_.path().string();
        const std::vector<pid_t> before = descendants(sshd().pid());
        const pid_t client = start_process({program_path("shipcrate"), "--client-id", "e2e", "--server", "sc",
                                            "upload", (work_ / "big.bin").string(), dst},
                                           e, work_ / "client.log");
        bool caught = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int st = 0;
        bool ended = false;
        while (!caught && !ended && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto& n : side_files_in(remote_))
                caught = caught || (fs::file_size(remote_ / n, ec) >= 1000 * 1000 && !ec);
            ended = ::waitpid(client, &st, WNOHANG) == client;
            if (!caught && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (kill_daemon) {
            const std::vector<pid_t> server = descendants(sshd().pid());
            for (pid_t p : server) ::kill(p, SIGSTOP);
            ::kill(d.pid(), SIGKILL);
            d.stop();
            for (pid_t p : server) ::kill(p, SIGCONT);
            ASSERT_TRUE(wait_for_cut_connections(before, server))
                << "the killed daemon's connection was never closed on the server";
        }
        if (!ended) {
            ::kill(client, SIGKILL);
            ::waitpid(client, &st, 0);
        }
        ASSERT_TRUE(caught) << "the upload was not caught midway: " << read_all(work_ / "client.log");
        if (kill_daemon) d.start();

        const std::string manifest = (work_ / ("m" + std::to_string(round)) / "manifest.json").string();
        RunResult rec =
            shipcrate_once_free({"upload", (work_ / "small.txt").string(), remote("small.txt"), "--manifest", manifest});
        ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
        EXPECT_TRUE(fs::exists(manifest));

        // Time passes over what was cut (the fixed copy's rule included).
        for (const auto& n : side_files_in(remote_))
            fs::last_write_time(remote_ / n, fs::last_write_time(remote_ / n) - std::chrono::minutes(31));
        // Another client runs a script once the upload holds the server
        // (or has ended).
        const std::vector<std::string> cut = side_files_in(remote_);
        auto new_copy = [&] {
            for (const auto& n : side_files_in(remote_))
                if (std::find(cut.begin(), cut.end(), n) == cut.end()) return true;
            return false;
        };
        RunResult good;
        std::atomic<bool> good_done{false};
        std::thread upload([&] {
            good = shipcrate({"upload", (work_ / "big.bin").string(), dst}, env);
            good_done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!good_done && !new_copy() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        RunResult script = run_process({program_path("runbolt"), "--client-id", "soak-script", "--server", "sc", "-s",
                                        "echo " + marker + " " + std::to_string(round)},
                                       e, std::chrono::seconds(120));
        upload.join();
        ASSERT_EQ(good.status, 0) << good.out << good.err;
        // It runs, or is refused while the upload holds the server; either
        // way no copy of it stays.
        if (script.status != 0)
            EXPECT_NE(script.err.find("is locked by e2e"), std::string::npos) << script.out << script.err;
        else
            EXPECT_NE(script.out.find(marker + " " + std::to_string(round)), std::string::npos) << script.out;
        EXPECT_EQ(sha256_of(dst), sha256_of(work_ / "big.bin"));
        EXPECT_EQ(side_files_in(remote_), std::vector<std::string>{});
        EXPECT_EQ(manifest_locks(), std::vector<std::string>{});
        EXPECT_EQ(scripts_left(), std::vector<std::string>{});
    }
    EXPECT_EQ(tree(tmp_.path()), std::set<std::string>{});
}

}  // namespace
