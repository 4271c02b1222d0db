// Uploads cut just as their copy is moved into place: the server may have
// carried out the move whose answer the cut took. The daemon looks again on
// a new channel or connection, and what it reports is what is there: an
// upload in place and whole is a success, one not in place an error with
// the cut's words, and where nothing can be looked at the error says the
// file may be in place. Single uploads (read back, or checked by the
// server's digest) and a sync's large file, against a stand-in that ends
// its SFTP server before or after carrying out the move
// (scripts/standin-sftp.py --rules) and against OpenSSH whose connection is
// killed once the destination's name appears.
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "core/side_name.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t SMALL = 300 * 1024;       // a single upload read back
constexpr std::size_t LARGE = 3 * 1024 * 1024;  // a single upload the server's digest checks
constexpr std::size_t SYNCED = 600 * 1024;      // a sync's file uploaded by itself

std::string content_of(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
    return s;
}

// One server and one daemon on it, the destination folder the login's.
class CutServer {
public:
    explicit CutServer(const char* variant) : server_(variant) {
        server_.start();
        set_config_dir_for_tests(home_.path() / ".brackenfold");
        add_server({.name = "s0",
                    .host = server_.host(),
                    .port = server_.port(),
                    .username = server_.user(),
                    .password = server_.password(),
                    .identity_file = server_.get("SSHD_KEY_PLAIN")});
        daemon_.start();
        const passwd* pw = ::getpwnam(server_.user().c_str());
        if (!pw) throw std::runtime_error("no test user");
        fs::create_directories(folder());
        if (::chown(folder().c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
    ~CutServer() {
        daemon_.stop(30s);
        server_.stop();
    }
    TestSshd& server() { return server_; }
    fs::path folder() const { return fs::path(server_.data_dir_local()) / "cut"; }
    // A file on the server, the login's.
    void put_there(const std::string& name, const std::string& content) {
        write_all(folder() / name, content);
        const passwd* pw = ::getpwnam(server_.user().c_str());
        if (!pw || ::chown((folder() / name).c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
    std::string remote(const std::string& name) const { return server_.data_dir() + "/cut/" + name; }
    fs::path local() const { return work_.path(); }
    void set_rules(const std::string& rules) {
        const fs::path p = fs::path(server_.data_dir_local()) / "sftp-rules";
        write_all(p, rules);
        ::chmod(p.c_str(), 0644);
    }
    std::string standin_log() const {
        std::ifstream in(fs::path(server_.data_dir_local()) / "standin-sftp.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Every message of one request, its last the answer.
    std::vector<json> ask(json request) {
        request["auth"] = read_secret().value();
        request["client_id"] = "cut";
        request["server"] = "s0";
        Socket s = connect_unix(daemon_.socket_path(), Seconds(5.0));
        send_message(s, request);
        std::vector<json> out;
        while (auto m = recv_message(s)) {
            out.push_back(*m);
            const std::string type = (*m)["type"];
            if (type != "output" && type != "transfer_progress" && type != "sync_progress" && type != "warning" &&
                type != "reconnected")
                break;
        }
        return out;
    }
    void connect() { ASSERT_EQ(ask({{"type", "connect"}}).back()["type"], "connected"); }
    std::vector<json> upload(const std::string& name) {
        return ask({{"type", "upload"}, {"local_path", (local() / name).string()}, {"remote_path", remote(name)}});
    }
    std::vector<json> sync(const fs::path& tree) {
        return ask({{"type", "sync"},
                    {"local_dir", tree.string()},
                    {"remote_dir", server_.data_dir() + "/cut"},
                    {"direction", "upload"}});
    }

private:
    TempDir home_, work_;
    TestSshd server_;
    DaemonProcess daemon_{home_.path()};
};

std::string dump(const std::vector<json>& messages) {
    std::string out;
    for (const auto& m : messages) out += m.dump() + "\n";
    return out;
}

bool says(const std::vector<json>& messages, const std::string& type, const std::string& text) {
    for (const auto& m : messages)
        if (m.value("type", "") == type && m.dump().find(text) != std::string::npos) return true;
    return false;
}

std::set<std::string> side_files(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (is_side_file_name(e.path().filename().string())) out.insert(e.path().filename().string());
    return out;
}

// The files of a sync (relative names -> content): a few small ones in
// batches before and after the large one, which is uploaded by itself.
std::map<std::string, std::string> sync_tree() {
    return {{"a1.txt", "first small"},
            {"a2.txt", "second small"},
            {"big.bin", content_of(SYNCED, 'b')},
            {"c1.txt", "after it"},
            {"c2.txt", "after it too"}};
}

// A sync's report, held against the destination: its errors name exactly
// the files not there whole, each with the cut's words, but for those the
// daemon could not look at, which say that they may be in place (and are).
void expect_exact_report(const std::vector<json>& replies, const fs::path& folder,
                         const std::map<std::string, std::string>& tree, std::set<std::string>* listed_out = nullptr) {
    ASSERT_FALSE(replies.empty());
    ASSERT_EQ(replies.back()["type"], "sync_complete") << dump(replies);
    std::set<std::string> listed, may_be, missing;
    for (const auto& e : replies.back()["report"]["errors"]) {
        const std::string text = e.get<std::string>();
        ASSERT_TRUE(text.rfind("add ", 0) == 0 || text.rfind("update ", 0) == 0) << text;
        const std::size_t from = text.find(' ') + 1;
        const std::string name = text.substr(from, text.find(": ") - from);
        listed.insert(name);
        EXPECT_NE(text.find("SSH connection lost"), std::string::npos) << text;
        if (text.find("may be in place") != std::string::npos) may_be.insert(name);
    }
    for (const auto& [name, content] : tree) {
        std::error_code ec;
        const bool whole = fs::is_regular_file(folder / name, ec) && read_all(folder / name) == content;
        if (!whole) missing.insert(name);
        if (may_be.count(name)) {
            EXPECT_TRUE(whole) << name << " said to be maybe in place is not";
        }
    }
    std::set<std::string> expected = missing;
    expected.insert(may_be.begin(), may_be.end());
    EXPECT_EQ(listed, expected) << dump(replies);
    if (listed_out) *listed_out = listed;
}

// The stand-in ends its SFTP server as the move of the copy into place
// comes (the move never done) or once it is done (its answer never sent).
// The upload's connection stays; a new channel looks at the destination.
struct StandinRow {
    const char* name;
    bool sync;
    std::size_t size;  // of the single upload
    bool old_file;     // the destination holds an older file
    const char* action;  // "cut" or "cut-after"
};

void PrintTo(const StandinRow& r, std::ostream* os) { *os << r.name; }

class RenameCutStandin : public ::testing::TestWithParam<StandinRow> {};

TEST_P(RenameCutStandin, TheReportSaysWhatIsThere) {
    const StandinRow& row = GetParam();
    CutServer cs("openssh-proxysftp");
    const bool done = std::string(row.action) == "cut-after";
    if (!row.sync) {
        const std::string sent = content_of(row.size, 's'), old = "an older file";
        write_all(cs.local() / "up.bin", sent);
        if (row.old_file) cs.put_there("up.bin", old);
        // The move is posix-rename's, named by the copy (".up.bin.<check>.brkpart").
        cs.set_rules(std::string("EXTENDED ") + row.action + " up.bin\n");
        const std::vector<json> replies = cs.upload("up.bin");
        ASSERT_FALSE(replies.empty());
        EXPECT_NE(cs.standin_log().find(std::string("applied EXTENDED ") + row.action), std::string::npos)
            << dump(replies);
        const json& last = replies.back();
        if (done) {
            ASSERT_EQ(last["type"], "transfer_complete") << dump(replies);
            EXPECT_EQ(last["verified"], true) << dump(replies);
            EXPECT_TRUE(says(replies, "warning", "looked at again, it is in place")) << dump(replies);
            EXPECT_TRUE(read_all(cs.folder() / "up.bin") == sent);
            EXPECT_EQ(side_files(cs.folder()), std::set<std::string>{});
        } else {
            ASSERT_EQ(last["type"], "error") << dump(replies);
            EXPECT_NE(last.dump().find("SSH connection lost"), std::string::npos) << dump(replies);
            EXPECT_EQ(last.dump().find("may be in place"), std::string::npos) << dump(replies);
            if (row.old_file) {
                EXPECT_EQ(read_all(cs.folder() / "up.bin"), old);
            } else {
                EXPECT_FALSE(fs::exists(cs.folder() / "up.bin"));
            }
            // The copy stays for a resume; the next upload puts the file in place.
            EXPECT_EQ(side_files(cs.folder()).size(), 1u);
            cs.set_rules("");
            const std::vector<json> again = cs.upload("up.bin");
            ASSERT_EQ(again.back()["type"], "transfer_complete") << dump(again);
            EXPECT_TRUE(read_all(cs.folder() / "up.bin") == sent);
        }
        return;
    }
    const auto tree = sync_tree();
    const fs::path src = cs.local() / "tree";
    fs::create_directories(src);
    for (const auto& [name, content] : tree) write_all(src / name, content);
    if (row.old_file) cs.put_there("big.bin", "an older big file");
    cs.set_rules(std::string("EXTENDED ") + row.action + " big.bin\n");
    const std::vector<json> replies = cs.sync(src);
    EXPECT_NE(cs.standin_log().find(std::string("applied EXTENDED ") + row.action), std::string::npos)
        << dump(replies);
    std::set<std::string> listed;
    expect_exact_report(replies, cs.folder(), tree, &listed);
    EXPECT_EQ(listed.count("big.bin"), done ? 0u : 1u) << dump(replies);
    if (!done && row.old_file) {
        EXPECT_EQ(read_all(cs.folder() / "big.bin"), "an older big file");
    }
    // What the cut left (the files after it, a copy) goes with the next sync.
    cs.set_rules("");
    const std::vector<json> again = cs.sync(src);
    ASSERT_EQ(again.back()["type"], "sync_complete") << dump(again);
    EXPECT_EQ(again.back()["report"]["errors"], json::array()) << dump(again);
    for (const auto& [name, content] : tree) EXPECT_TRUE(read_all(cs.folder() / name) == content) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, RenameCutStandin,
    ::testing::Values(StandinRow{"read_back_cut_before", false, SMALL, false, "cut"},
                      StandinRow{"read_back_cut_after", false, SMALL, true, "cut-after"},
                      StandinRow{"digest_cut_before", false, LARGE, true, "cut"},
                      StandinRow{"digest_cut_after", false, LARGE, false, "cut-after"},
                      StandinRow{"sync_cut_before", true, 0, true, "cut"},
                      StandinRow{"sync_cut_after", true, 0, false, "cut-after"}),
    [](const ::testing::TestParamInfo<StandinRow>& info) { return std::string(info.param.name); });

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    return !(stat >> pid_text >> comm >> state) || state == "Z";
}

// Watches `dir` in a thread of its own (the connection made already): once
// the copy of `name` is closed,
// the connection's processes run only when nothing else would (the machine
// is busy: they wait), and the moment `name` appears by the move they are
// stopped, the listener ended too when `for_good`, and killed. So the
// move's answer rarely leaves before the cut; either way the report must
// tell what is there.
class CutOnArrival {
public:
    CutOnArrival(TestSshd& server, const fs::path& dir, const std::string& name, bool for_good)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify");
        thread_ = std::thread([this, &server, name, for_good] {
            const sched_param first{1};
            ::sched_setscheduler(0, SCHED_FIFO, &first);  // where allowed
            // Known before the transfer starts: the connection is made.
            std::vector<pid_t> conn = descendants(server.pid());
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!seen_ && !ended_ && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                alignas(inotify_event) char buf[4096];
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    if (!e->len) continue;
                    const std::string got = e->name;
                    if ((e->mask & IN_MOVED_TO) && got == name) {
                        seen_ = true;
                    } else if ((e->mask & IN_CLOSE_WRITE) && is_side_file_name(got) &&
                               got.find(name) != std::string::npos) {
                        const sched_param idle{0};
                        for (pid_t c : conn) ::sched_setscheduler(c, SCHED_IDLE, &idle);
                    }
                }
            }
            if (!seen_) return;
            for (pid_t c : conn) ::kill(c, SIGSTOP);
            if (for_good) ::kill(server.pid(), SIGKILL);  // reaped by the fixture's stop
            for (pid_t c : conn) ::kill(c, SIGKILL);
            const auto until = std::chrono::steady_clock::now() + 30s;
            for (pid_t c : conn)
                while (!gone(c) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        });
    }
    ~CutOnArrival() {
        end();
        ::close(fd_);
    }
    // Waits for the cut to be done; false when the transfer ended first.
    bool end() {
        ended_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    int fd_;
    std::atomic<bool> seen_{false}, ended_{false};
    std::thread thread_;
};

// OpenSSH's connection killed (its sshd processes and SFTP server, frozen
// first so that nothing more of it goes out) the moment the destination's
// name appears: the move's answer may or may not have left. The daemon
// connects again and looks; with the server gone for good it cannot, and
// says that the file may be in place.
TEST(RenameCutReal, KilledAsTheFileArrivesTheReportSaysWhatIsThere) {
    struct Row {
        const char* name;
        bool sync;
        bool for_good;
    };
    const Row rows[] = {
        {"single upload, connection killed", false, false},
        {"single upload, server gone", false, true},
        {"sync's large file, connection killed", true, false},
        {"sync's large file, server gone", true, true},
    };
    const auto tree = sync_tree();
    const std::string sent = content_of(LARGE, 'r');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.sync ? "big.bin" : "up.bin";
        // The transfer may end before the watch acts (the machine may run the
        // watch late): such a round shows nothing, and is made again.
        for (int round = 0; round < 5; ++round) {
            CutServer cs("openssh");
            cs.connect();
            const fs::path src = cs.local() / "tree";
            fs::create_directories(src);
            for (const auto& [n, content] : tree) write_all(src / n, content);
            write_all(cs.local() / "up.bin", sent);
            std::vector<json> replies;
            bool cut = false;
            {
                CutOnArrival watch(cs.server(), cs.folder(), name, row.for_good);
                replies = row.sync ? cs.sync(src) : cs.upload("up.bin");
                cut = watch.end();
            }
            ASSERT_FALSE(replies.empty());
            if (!cut) continue;
            if (row.sync) {
                std::set<std::string> listed;
                expect_exact_report(replies, cs.folder(), tree, &listed);
                EXPECT_TRUE(fs::exists(cs.folder() / "big.bin"));
                if (!row.for_good) {
                    EXPECT_EQ(listed.count("big.bin"), 0u) << dump(replies);
                }
                break;
            }
            EXPECT_TRUE(read_all(cs.folder() / "up.bin") == sent);
            const json& last = replies.back();
            if (last["type"] == "transfer_complete") {
                EXPECT_EQ(last["verified"], true) << dump(replies);
            } else {
                // Only a daemon that could not look again fails an upload in place.
                EXPECT_TRUE(row.for_good) << dump(replies);
                ASSERT_EQ(last["type"], "error") << dump(replies);
                EXPECT_NE(last.dump().find("may be in place"), std::string::npos) << dump(replies);
            }
            break;
        }
    }
}

}  // namespace
