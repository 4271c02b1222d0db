// Names that are not UTF-8, remote entries that are no files, and the side
// files of transfers, end to end through the daemon and a real server.
#include "core/side_name.hpp"
#include "e2e_fixture.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace bf;
using namespace bf::testing;

namespace {

using NamesE2E = ShipcrateE2E;

// Each program hands the daemon the exact bytes of a name: the file of
// that name is written, and the one whose name its bytes would become as
// text (U+FFFD in place of the byte) is left alone.
TEST_F(NamesE2E, NamesThatAreNotUtf8AreCarriedExactly) {
    const std::string decoy = "decoy\n";
    struct Case {
        const char* name;
        std::string bad, replaced;  // the name's bytes, and as U+FFFD text
    };
    const Case cases[] = {{"e9", "c\xe9.txt", "c\xef\xbf\xbd.txt"}, {"ff", "c\xff.txt", "c\xef\xbf\xbd.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_.path() / "l");
        fs::create_directories(work_ / "l");
        for (const auto& p : {remote(c.replaced), (work_ / "l" / c.replaced).string()}) write_all(p, decoy);

        // Upload, to the same name on the server.
        write_all(work_ / "l" / c.bad, "local content\n");
        RunResult up = shipcrate({"upload", (work_ / "l" / c.bad).string(), remote(c.bad)});
        ASSERT_EQ(up.status, 0) << up.err;
        EXPECT_EQ(read_all(remote(c.bad)), "local content\n");
        EXPECT_EQ(read_all(remote(c.replaced)), decoy);
        // Shown escaped, not as raw bytes.
        EXPECT_NE(up.err.find("Uploading " + (work_ / "l").string() + "/c\\x"), std::string::npos) << up.err;

        // Download, to a new local name.
        write_all(remote("r" + c.bad), "remote content\n");
        RunResult down = shipcrate({"download", remote("r" + c.bad), (work_ / "l" / ("r" + c.bad)).string()});
        ASSERT_EQ(down.status, 0) << down.err;
        EXPECT_EQ(read_all(work_ / "l" / ("r" + c.bad)), "remote content\n");
        EXPECT_EQ(read_all(work_ / "l" / c.replaced), decoy);
        EXPECT_FALSE(fs::exists(work_ / "l" / ("r" + c.replaced)));

        // A runbolt command names the file by its bytes.
        write_all(remote("gone" + c.bad), "x");
        write_all(remote("gone" + c.replaced), decoy);
        auto env = daemon_->client_env();
        RunResult rm = run_process(
            {program_path("runbolt"), "--client-id", "e2e", "--server", "sc", "rm -f -- '" + remote("gone" + c.bad) + "'"},
            env, std::chrono::seconds(120));
        EXPECT_EQ(rm.status, 0) << rm.err;
        EXPECT_FALSE(fs::exists(remote("gone" + c.bad)));
        EXPECT_EQ(read_all(remote("gone" + c.replaced)), decoy);
    }
    // Two names that differ in one such byte stay two files.
    write_all(work_ / "e8", "e8\n");
    write_all(work_ / "e9", "e9\n");
    ASSERT_EQ(shipcrate({"upload", (work_ / "e8").string(), remote("d\xe8.txt")}).status, 0);
    ASSERT_EQ(shipcrate({"upload", (work_ / "e9").string(), remote("d\xe9.txt")}).status, 0);
    EXPECT_EQ(read_all(remote("d\xe8.txt")), "e8\n");
    EXPECT_EQ(read_all(remote("d\xe9.txt")), "e9\n");
}

// Sync roots and the names below them, both ways; a deleting download
// into a root whose name is not UTF-8 touches that root alone.
TEST_F(NamesE2E, SyncRootsAndEntriesThatAreNotUtf8) {
    const fs::path lroot = work_ / "Lbad\xff", decoy_root = work_ / "Lbad\xef\xbf\xbd";
    fs::create_directories(lroot / "sub\xe9");
    fs::create_directories(decoy_root);
    write_all(lroot / "sub\xe9" / "f\xe9.txt", "one\n");
    write_all(decoy_root / "keep.txt", "decoy\n");
    const std::string rroot = remote("Rbad\xff");

    RunResult up = shipcrate({"sync", lroot.string(), rroot});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(read_all(rroot + "/sub\xe9/f\xe9.txt"), "one\n");
    EXPECT_EQ(tree(remote_), (std::set<std::string>{"Rbad\xff", "Rbad\xff/sub\xe9", "Rbad\xff/sub\xe9/f\xe9.txt"}));
    EXPECT_NE(up.err.find("Syncing " + work_.path().string() + "/Lbad\\xff \u2192 "), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("sub\\xe9/f\\xe9.txt\n"), std::string::npos) << up.err;

    write_all(lroot / "extra.txt", "only here\n");
    write_all(decoy_root / "extra.txt", "decoy\n");
    RunResult down = shipcrate({"sync", lroot.string(), rroot, "--direction", "download", "--delete", "--force"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_FALSE(fs::exists(lroot / "extra.txt"));
    EXPECT_EQ(read_all(lroot / "sub\xe9" / "f\xe9.txt"), "one\n");
    EXPECT_EQ(read_all(decoy_root / "keep.txt"), "decoy\n");
    EXPECT_EQ(read_all(decoy_root / "extra.txt"), "decoy\n");
}

TEST_F(NamesE2E, VerifyOfAMissingFileWithAnyNameIsFileNotFound) {
    const std::string manifest = (work_ / "m.json").string();
    json m = json::object();
    for (const char* n : {"caf\xe9.txt", "caf\xc3\xa9.txt", "it's gone.txt"})
        m["files"][remote(n)] = json{{"checksum", std::string(64, 'a')}};
    write_all(manifest, json_pretty(m));
    RunResult r = shipcrate({"verify", manifest}, {{"LC_ALL", "C"}});
    EXPECT_EQ(r.status, 1) << r.err;
    json res = last_json_line(r.out);
    EXPECT_EQ(res["failed"], 3) << r.out;
    EXPECT_EQ(res["errors"], 0) << r.out;
    for (const auto& f : res["files"]) EXPECT_EQ(f["reason"], "file_not_found") << f.dump();
    EXPECT_NE(r.err.find("  FAIL  " + remote_.string() + "/caf\\xe9.txt"), std::string::npos) << r.err;
}

// A relative TMPDIR names a folder below the program's own working folder:
// the paths made in it reach the daemon (which works elsewhere) absolute.
TEST_F(NamesE2E, TemporaryFilesReachTheDaemonByAbsolutePaths) {
    fs::create_directories(work_ / "rel-tmp");
    write_all(work_ / "conf.ini", "\xEF\xBB\xBF[a]\nx=1\n");
    auto env = daemon_->client_env();
    env["TMPDIR"] = "rel-tmp";
    auto in_work = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work_.path().string()});
        return run_process(args, env, std::chrono::seconds(120));
    };
    RunResult up = in_work({program_path("shipcrate"), "--client-id", "e2e", "--server", "sc", "upload", "conf.ini",
                            remote("conf.ini")});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(read_all(remote("conf.ini")), "[a]\nx=1\n");
    RunResult script = in_work({program_path("runbolt"), "-s", "--client-id", "e2e", "--server", "sc",
                                "echo ran > '" + remote("ran.txt") + "'"});
    ASSERT_EQ(script.status, 0) << script.err;
    EXPECT_EQ(read_all(remote("ran.txt")), "ran\n");
    EXPECT_TRUE(fs::is_empty(work_ / "rel-tmp"));
}

// A FIFO, a socket or a device on the server is skipped and counted as the
// local side's own are, whichever way the sync goes and however files are
// compared: nothing waits on it, and the other files are done.
TEST_F(NamesE2E, RemoteSpecialFilesAreSkippedInBothDirections) {
    auto make_special = [](const std::string& kind, const fs::path& p) {
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
        } else if (kind == "socket") {
            // Bound by its name in its folder: a socket's path has a limit.
            const fs::path was = fs::current_path();
            fs::current_path(p.parent_path());
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, p.filename().c_str());
            const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::close(fd);
            fs::current_path(was);
            ASSERT_EQ(bound, 0);
        } else {
            ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);  // as /dev/null
        }
        give_to_login(p);
    };
    int row = 0;
    for (const std::string kind : {"fifo", "socket", "device"})
        for (const std::string direction : {"upload", "download"})
            for (const bool checksum : {false, true}) {
                SCOPED_TRACE(kind + " " + direction + (checksum ? " --checksum" : ""));
                const fs::path rdir = remote_ / ("s" + std::to_string(row));
                const fs::path ldir = work_ / ("l" + std::to_string(row++));
                fs::create_directories(rdir);
                fs::create_directories(ldir);
                give_to_login(rdir);
                make_special(kind, rdir / "x");
                std::vector<std::string> args = {"sync"};
                if (direction == "upload") {
                    write_all(ldir / "a.txt", "a\n");
                    write_all(ldir / "x", "local x\n");  // meets the special file
                    args.insert(args.end(), {ldir.string(), rdir.string()});
                } else {
                    write_all(rdir / "a.txt", "a\n");
                    write_all(ldir / "a.txt", "b\n");  // same size, older
                    fs::last_write_time(ldir / "a.txt", fs::last_write_time(rdir / "a.txt") - std::chrono::hours(1));
                    args.insert(args.end(), {ldir.string(), rdir.string(), "--direction", "download"});
                }
                if (checksum) args.push_back("--checksum");
                const auto started = std::chrono::steady_clock::now();
                RunResult r = shipcrate(args);
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
                json rep = last_json_line(r.out);
                if (direction == "upload") {
                    EXPECT_EQ(read_all(rdir / "a.txt"), "a\n");
                    EXPECT_EQ(fs::symlink_status(rdir / "x").type() == fs::file_type::regular, false);
                    EXPECT_EQ(rep["errors"].size(), 1u) << r.out;  // the file that meets it
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(read_all(ldir / "a.txt"), "a\n");
                    EXPECT_FALSE(fs::exists(fs::symlink_status(ldir / "x")));
                    EXPECT_EQ(rep["summary"]["skipped"], 1) << r.out;
                }
            }
}

// A user's own files named like side files are files like any other: kept
// in the source of an upload and in a dry run, sent, and fetched once.
TEST_F(NamesE2E, FilesNamedLikeSideFilesAreTheUsersOwn) {
    const fs::path src = work_ / "src";
    fs::create_directories(src / "sub");
    const std::vector<std::string> own = {".notes.brkpart", "sub/.x.txt.brkpart", ".f.bin.brkpart",
                                          ".f.bin.brkpart-0123456789ab"};
    for (const auto& n : own) write_all(src / n, "user file " + n + "\n");
    write_all(src / "f.bin", "the real f.bin\n");
    for (const auto& n : own) ::chmod((src / n).c_str(), 0600);

    RunResult dry = shipcrate({"sync", src.string(), remote("dst"), "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    RunResult up = shipcrate({"sync", src.string(), remote("dst")});
    ASSERT_EQ(up.status, 0) << up.err;
    for (const auto& n : own) {
        EXPECT_TRUE(fs::exists(src / n)) << n;
        EXPECT_EQ(read_all(remote("dst/" + n)), "user file " + n + "\n") << n;
    }
    // Fetched whole, next to f.bin and its own side file name, once.
    const fs::path back = work_ / "back";
    fs::create_directories(back);
    for (int run = 0; run < 2; ++run) {
        RunResult down = shipcrate({"sync", back.string(), remote("dst"), "--direction", "download"});
        ASSERT_EQ(down.status, 0) << down.err;
        json rep = last_json_line(down.out);
        EXPECT_EQ(rep["summary"]["added"], run == 0 ? 5 : 0) << down.out;
        EXPECT_EQ(rep["summary"]["unchanged"], run == 0 ? 0 : 5) << down.out;
        EXPECT_EQ(read_all(back / "f.bin"), "the real f.bin\n");
        for (const auto& n : own) EXPECT_EQ(read_all(back / n), "user file " + n + "\n") << n;
    }
}

// A daemon stopped and killed in the middle of a sync's uploads, batches
// of small files or a file larger than a batch's, leaves copies; the next
// sync of the folder removes them, and only them: a file of that form of
// another machine, of another owner or with a second link stays.
TEST_F(NamesE2E, LeftoversOfAKilledDaemonAreSweptByTheNextSync) {
    struct Row {
        const char* name;
        int files;
        std::size_t size;
    };
    const Row rows[] = {{"batches of small files", 4000, 8192}, {"a large file", 3, 64 * 1000 * 1000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        OwnDaemon own(*daemon_);
        DaemonProcess& victim = own.daemon;
        const auto env = victim.client_env();
        const bool large = r.size > 256 * 1024;

        const fs::path src = work_ / "many";
        fs::remove_all(src);
        std::vector<std::string> names;
        for (int i = 0; i < r.files; ++i) {
            fs::create_directories(src / std::to_string(i % 4));
            names.push_back(std::to_string(i % 4) + "/f" + std::to_string(i));
            // A large row: the first file large, the others small.
            const std::size_t size = large && i > 0 ? 8192 : r.size;
            write_all(src / names.back(), random_bytes(size, static_cast<unsigned>(i)));
        }
        const std::string dst = remote(std::string("dst-") + (large ? "large" : "small"));
        // Someone else's file of that form is no leftover of ours.
        fs::create_directories(dst);
        give_to_login(dst);
        const std::string foreign = side_file_name("f0", "00000000000000aa");
        write_all(dst + "/" + foreign, "not ours\n");
        give_to_login(dst + "/" + foreign);

        // A batch's copy may live for a millisecond: the folders are watched
        // for its creation rather than listed.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (int d = 0; d < 4; ++d) {
            fs::create_directories(dst + "/" + std::to_string(d));
            give_to_login(dst + "/" + std::to_string(d));
            ASSERT_GE(::inotify_add_watch(watch, (dst + "/" + std::to_string(d)).c_str(), IN_CREATE), 0);
        }

        // The server's processes before the sync: the fixture's own sessions.
        const std::vector<pid_t> before = descendants(sshd().pid());
        RunResult cut;
        std::atomic<bool> client_done{false};
        std::thread client([&] {
            cut = shipcrate({"sync", src.string(), dst}, env);
            client_done = true;
        });
        // A large file's copy is caught well before its end; the first copy
        // of a batch as it is created.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool caught = false;
        // A sync that ended without a copy seen (it failed, or outran the
        // watch) ends the wait: the failure below says which.
        for (bool last = false; !caught && !last && std::chrono::steady_clock::now() < deadline;) {
            last = client_done;  // one more look once the sync has ended
            if (large) {
                std::error_code ec;
                for (const auto& n : side_files_in(dst))
                    caught = caught || (n != foreign && fs::file_size(dst + "/" + n, ec) >= 1000 * 1000 && !ec);
                if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, last ? 0 : 100) <= 0) continue;
            alignas(inotify_event) char buf[8192];
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                caught = caught || (e->len > 0 && is_side_file_name(e->name));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(watch);
        // The server is held still while the daemon is killed, so the copies
        // in flight are not put in place by requests already sent.
        const std::vector<pid_t> server = descendants(sshd().pid());
        for (pid_t p : server) ::kill(p, SIGSTOP);
        ::kill(victim.pid(), SIGSTOP);
        ::kill(victim.pid(), SIGKILL);
        client.join();
        victim.stop();
        for (pid_t p : server) ::kill(p, SIGCONT);
        ASSERT_TRUE(wait_for_cut_connections(before, server))
            << "the killed daemon's connection was never closed on the server";
        std::string seen;
        for (const auto& n : tree(dst)) seen += " " + n;
        ASSERT_TRUE(caught) << "no copy seen while the sync ran; the folder held:" << seen << "; the client said: "
                            << cut.out << cut.err << "\nsshd log (end):\n" << [&] {
                                   const std::string log = sshd().log_text();
                                   return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
                               }();
        std::vector<std::string> left = side_files_in(dst);
        std::erase(left, foreign);
        ASSERT_FALSE(left.empty());

        // Files of that form under the killed daemon's tag that are not
        // ours to remove: another account's, and one linked to a user's file.
        const std::string name = fs::path(left.front()).filename().string();
        const std::size_t tag_at = name.size() - std::string(".brkpart").size() - 30;
        ASSERT_TRUE(name.size() > 40 && name[tag_at - 1] == '-') << name << " is no name of one writer alone";
        const std::string tag = name.substr(tag_at, 30);
        const std::string theirs = side_file_name("theirs", tag), linked = side_file_name("linked", tag);
        write_all(dst + "/" + theirs, "another account's\n");
        const passwd* other = ::getpwnam(sshd().other_user().c_str());
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(::chown((dst + "/" + theirs).c_str(), other->pw_uid, other->pw_gid), 0);
        write_all(dst + "/notes.txt", "the user's notes\n");
        give_to_login(dst + "/notes.txt");
        fs::create_hard_link(dst + "/notes.txt", dst + "/" + linked);

        // Time passes: what was left stays unchanged past the sweep's minimum.
        for (const auto& n : side_files_in(dst))
            fs::last_write_time(dst + "/" + n,
                                fs::last_write_time(dst + "/" + n) - std::chrono::seconds(LEFTOVER_MIN_AGE_SECONDS + 60));
        victim.start();
        RunResult again = shipcrate({"sync", src.string(), dst}, env);
        ASSERT_EQ(again.status, 0) << again.err;
        std::vector<std::string> kept = side_files_in(dst);
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> want = {foreign, theirs, linked};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(kept, want);
        EXPECT_EQ(read_all(dst + "/notes.txt"), "the user's notes\n");
        EXPECT_EQ(read_all(dst + "/" + theirs), "another account's\n");
        for (const auto& n : {names.front(), names.back()}) EXPECT_EQ(read_all(dst + "/" + n), read_all(src / n)) << n;
    }
}

// A copy at the resume point that is a hard link (into a snapshot, to a
// user's file) is never written through nor removed.
TEST_F(NamesE2E, ResumeNeverWritesThroughAHardLinkedCopy) {
    const std::string content = random_bytes(2000000, 8);
    write_all(work_ / "big.bin", content);
    struct Case {
        const char* name;
        std::string linked_to;  // relative to the remote folder
    };
    const Case cases[] = {{"snapshot", "snap/keep.bin"}, {"the user's notes", "other.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(remote_ / "snap");
        fs::create_directories(remote_ / "snap");
        give_to_login(remote_ / "snap");
        const std::string old = "nineteen bytes here";
        write_all(remote(c.linked_to), old);
        give_to_login(remote(c.linked_to));
        const std::string dest = remote("notes.txt");
        fs::remove(upload_temp_path(dest));
        fs::create_hard_link(remote(c.linked_to), upload_temp_path(dest));

        RunResult r = shipcrate({"upload", (work_ / "big.bin").string(), dest, "--resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_all(dest), content);
        EXPECT_EQ(read_all(remote(c.linked_to)), old);
        EXPECT_EQ(read_all(upload_temp_path(dest)), old) << "the linked copy is left as it was";
    }
}

}  // namespace
