// Whole syncs over a real SFTP channel of a session to the test sshd.
#include "core/side_name.hpp"
#include "core/protocol.hpp"
#include "ssh/ssh_session.hpp"
#include "ssh/ssh_test_util.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "sync/sftp_remote.hpp"
#include "sync_replies.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

// The initializer runs before main, so the environment is registered before the first test starts;
// GoogleTest sets it up once ahead of the tests, tears it down after them and owns the object. The
// variable is there only to make the call happen at namespace scope.
static ::testing::Environment* const sshd_env =
    ::testing::AddGlobalTestEnvironment(new bf::testing::SshdEnvironment);

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

// Runs one sync request on the session and returns each message the client side would see, in
// order. The final reply is sent through the same socket after the progress messages, so back() is
// the outcome and a result of size 1 means there was no progress to tell. The target is made anew
// for each call; what two calls share is the session.
std::vector<json> handle(SSHSession& session, const json& request) {
    return replies_of([&](Socket& daemon_side) {
        SessionSyncTarget target(session);
        run_sync_request(daemon_side, target, SyncRequest.validate(request), "web", get_logger("brackenfold.daemon"))
            .send(daemon_side);
    });
}

// The local side is always local_dir and the server's side remote_dir, whichever way the files go;
// direction alone tells source from destination. Keys of extra are set last, so they would replace
// a base key of the same name.
json sync_request(const std::string& dir, const fs::path& local, const std::string& remote_dir, json extra = {}) {
    json r{{"type", "sync"}, {"local_dir", local.string()}, {"remote_dir", remote_dir}, {"direction", dir}};
    // The default extra is a null value, not an object; only an object has keys to merge.
    if (extra.is_object())
        for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Logs in to the test sshd by password. The session gets a host key store of its own before it
// connects, so no key kept for one session is seen by another.
void connect(SSHSession& session) {
    auto& d = sshd();
    session.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    ConnectParams p;
    p.host = d.host();
    p.port = d.port();
    p.username = d.user();
    p.password = d.password();
    session.connect(p);
}

// One tree goes up, goes up again unchanged, and comes back over a folder with an extra file. The
// steps build on each other: the download needs what the first upload left on the server, and the
// last request needs the session already closed.
TEST(SftpSync, UploadThenDownloadRoundTrip) {
    auto& d = sshd();
    SSHSession session;
    connect(session);

    TempDir tmp;
    fs::create_directories(tmp / "src" / "sub");
    write_all(tmp / "src" / "a.txt", "alpha");
    write_all(tmp / "src" / "sub" / "b.bin", std::string(100000, 'b'));
    // The process id keeps runs that share the server's data folder out of each other's trees.
    const std::string remote_dir = d.data_dir() + "/sync-roundtrip-" + std::to_string(::getpid());

    auto up = handle(session, sync_request("upload", tmp / "src", remote_dir));
    ASSERT_FALSE(up.empty());
    ASSERT_EQ(up.back()["type"], "sync_complete") << up.back().dump();
    // The two files count as added; the folder "sub" does not.
    EXPECT_EQ(up.back()["report"]["summary"]["added"], 2);
    EXPECT_EQ(up.back()["report"]["errors"], json::array());

    auto again = handle(session, sync_request("upload", tmp / "src", remote_dir));
    // A sync with nothing to do sends its final reply and no progress messages.
    ASSERT_EQ(again.size(), 1u) << again.back().dump();
    EXPECT_EQ(again.back()["report"]["summary"]["unchanged"], 2);

    fs::create_directories(tmp / "back");
    // This file has no counterpart on the server, so its absence after the download shows that the
    // delete flag took effect.
    write_all(tmp / "back" / "stale", "s");
    auto down = handle(session, sync_request("download", tmp / "back", remote_dir,
                                             {{"delete", true}, {"force", true}}));
    ASSERT_EQ(down.back()["type"], "sync_complete") << down.back().dump();
    EXPECT_EQ(read_all(tmp / "back" / "a.txt"), "alpha");
    EXPECT_EQ(read_all(tmp / "back" / "sub" / "b.bin"), std::string(100000, 'b'));
    EXPECT_FALSE(fs::exists(tmp / "back" / "stale"));

    // A source directory that is not there fails instead of emptying the local side.
    auto missing = handle(session, sync_request("download", tmp / "back", remote_dir + "-absent",
                                                {{"delete", true}, {"force", true}}));
    // The failure is the only message: the sync ends before it reports work on a single file, and
    // the local copy checked below is still there.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["code"], "SYNC_FAILED");
    EXPECT_TRUE(fs::exists(tmp / "back" / "a.txt"));
    session.disconnect();

    // A request on a disconnected session is answered with an error message like other failures;
    // it does not throw out of handle().
    auto closed = handle(session, sync_request("upload", tmp / "src", remote_dir));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["code"], "NOT_CONNECTED");
}

// The server's copies hashed by its own tool: a same-size, same-time change
// is found in either direction, also under names a shell would misread.
TEST(SftpSync, ChecksumFlagComparesContentOnTheServer) {
    auto& d = sshd();
    SSHSession session;
    connect(session);
    TempDir tmp;
    const std::string remote_dir = d.data_dir() + "/sync-checksum-" + std::to_string(::getpid());
    // The folder is made and filled directly under the server's own path, so this test needs that
    // path to name the same folder for the test process and for the server.
    fs::create_directories(remote_dir);
    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        fs::remove_all(tmp / "l");
        fs::create_directories(tmp / "l");
        const fs::path src = dir == "upload" ? tmp / "l" : fs::path(remote_dir);
        const fs::path dst = dir == "upload" ? fs::path(remote_dir) : tmp / "l";
        // Contents are four bytes on both sides, so size never tells the files apart. Only "same"
        // has equal content; the quote with a leading-dash word and the line break are the names
        // that need care on a command line.
        for (const std::string name : {"same", "it's -n", "line\nbreak"}) {
            write_all(src / name, "AAAA");
            write_all(dst / name, name == "same" ? "AAAA" : "BBBB");
            for (const auto& p : {src / name, dst / name})
                fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'000'000))));
        }
        // The files were written by the test's user, so they are handed to the login before the
        // sync has to replace any of them. This comes after the writes in each round, since those
        // make new files.
        const std::string chown = "chown -R " + d.user() + " '" + remote_dir + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
        // Without the flag, size and time decide: three files with differing or equal content all
        // pass as unchanged. This also shows that the updates found next come from the content
        // alone.
        auto plain = handle(session, sync_request(dir, tmp / "l", remote_dir));
        ASSERT_EQ(plain.back()["type"], "sync_complete") << plain.back().dump();
        EXPECT_EQ(plain.back()["report"]["summary"]["unchanged"], 3);

        // The same trees again: the two pairs of AAAA against BBBB are updated, and the pair with
        // equal content is left as it is.
        auto by_content = handle(session, sync_request(dir, tmp / "l", remote_dir, {{"checksum", true}}));
        ASSERT_EQ(by_content.back()["type"], "sync_complete") << by_content.back().dump();
        EXPECT_EQ(by_content.back()["report"]["summary"]["updated"], 2);
        EXPECT_EQ(by_content.back()["report"]["summary"]["unchanged"], 1);
        EXPECT_EQ(by_content.back()["report"]["errors"], json::array());
        EXPECT_EQ(read_all(dst / "line\nbreak"), "AAAA");
        // The second round starts from an empty remote folder that belongs to the test's user
        // again, as the first did.
        fs::remove_all(remote_dir);
        fs::create_directories(remote_dir);
    }
    fs::remove_all(remote_dir);
}

// Enough small files for several batches, beside one that goes on its own;
// what arrives is what was sent, and every file is reported once, in order.
TEST(SftpSync, ManySmallFilesInBatches) {
    auto& d = sshd();
    SSHSession session;
    connect(session);

    TempDir tmp;
    std::vector<std::string> expected;
    for (int dir = 0; dir < 3; ++dir) {
        const std::string sub = "d" + std::to_string(dir);
        fs::create_directories(tmp / "src" / sub);
        expected.push_back("mkdir " + sub);
        for (int i = 0; i < 120; ++i) {
            // Numbers run from 100 to 219, all three digits, so the order of the names as text is
            // the order of the loop and expected can be filled in as the files are made.
            const std::string name = sub + "/f" + std::to_string(100 + i);
            // Sizes go from 0 for the first file of each folder to 119 * 37 = 4403 bytes, so empty
            // files are in the batches too. The letter differs by folder, so a file put under the
            // wrong folder would show.
            write_all(tmp / "src" / name, std::string(static_cast<std::size_t>(i * 37), static_cast<char>('a' + dir)));
            expected.push_back("add " + name);
        }
    }
    // Ten bytes over the batch limit, so it is sent by itself. Its name sorts after the "f" names
    // of the last folder, which makes it the last entry expected.
    write_all(tmp / "src" / "d2" / "zbig", std::string(BATCH_FILE_BYTES + 10, 'z'));
    expected.push_back("add d2/zbig");
    const std::string remote_dir = d.data_dir() + "/sync-many-" + std::to_string(::getpid());

    auto up = handle(session, sync_request("upload", tmp / "src", remote_dir));
    ASSERT_EQ(up.back()["type"], "sync_complete") << up.back().dump();
    // 3 folders of 120 files and the large one: 361. The three mkdir actions show up as progress
    // but not in this count.
    EXPECT_EQ(up.back()["report"]["summary"]["added"], 361);
    EXPECT_EQ(up.back()["report"]["errors"], json::array());
    // Rebuilds "action path" from each progress message in the order received. Comparing whole
    // vectors catches a file reported twice, left out or out of order, which the summary's count
    // alone would not.
    std::vector<std::string> progress;
    for (auto& m : up)
        if (m["type"] == "sync_progress") progress.push_back(m["action"].get<std::string>() + " " + m["path"].get<std::string>());
    EXPECT_EQ(progress, expected);
    for (auto it = fs::recursive_directory_iterator(tmp / "src"); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        auto rel = fs::relative(it->path(), tmp / "src").string();
        EXPECT_EQ(read_all(remote_dir + "/" + rel), read_all(it->path())) << rel;
    }

    auto again = handle(session, sync_request("upload", tmp / "src", remote_dir));
    ASSERT_EQ(again.size(), 1u) << again.back().dump();
    EXPECT_EQ(again.back()["report"]["summary"]["unchanged"], 361);
    fs::remove_all(remote_dir);
}

// Side files a download sync cut short left behind go with the next run; a
// replaced file keeps its mode.
TEST(SftpSync, ADownloadAfterOneCutShortLeavesNoSideFiles) {
    auto& d = sshd();
    SSHSession session;
    connect(session);
    TempDir tmp;
    fs::create_directories(tmp / "src" / "sub");
    write_all(tmp / "src" / "a.txt", "alpha");
    write_all(tmp / "src" / "sub" / "b.bin", "beta");
    const std::string remote_dir = d.data_dir() + "/sync-leftovers-" + std::to_string(::getpid());
    ASSERT_EQ(handle(session, sync_request("upload", tmp / "src", remote_dir)).back()["type"], "sync_complete");

    const fs::path back = tmp / "back";
    fs::create_directories(back / "sub");
    // Three bytes against the five of "alpha", so the file differs in size and the download has to
    // replace it; the 0600 set next is what must survive that.
    write_all(back / "a.txt", "old");
    fs::permissions(back / "a.txt", fs::perms(0600));
    // Three kinds of leftover: one under the name made without a tag, one with a fresh tag in a
    // subfolder, and one for a file that neither side has. The last shows that the cleanup does
    // not depend on the file still being in the source.
    for (const fs::path& left : {back / side_file_name("a.txt"), back / "sub" / side_file_name("b.bin", new_side_tag()),
                                 back / side_file_name("gone")})
        write_all(left, "cut short");
    // A dry run removes nothing.
    auto dry = handle(session, sync_request("download", back, remote_dir, json{{"dry_run", true}}));
    ASSERT_EQ(dry.back()["type"], "sync_complete") << dry.back().dump();
    EXPECT_TRUE(fs::exists(back / side_file_name("gone")));
    auto down = handle(session, sync_request("download", back, remote_dir));
    ASSERT_EQ(down.back()["type"], "sync_complete") << down.back().dump();
    EXPECT_EQ(down.back()["report"]["errors"], json::array());
    EXPECT_EQ(read_all(back / "a.txt"), "alpha");
    EXPECT_EQ(file_mode(back / "a.txt"), 0600u);
    EXPECT_EQ(read_all(back / "sub" / "b.bin"), "beta");
    std::vector<std::string> names;
    // Lists everything under the folder, folders included, so any leftover at any depth makes the
    // comparison fail. Sorting is needed because directory iteration has no set order.
    for (const auto& e : fs::recursive_directory_iterator(back)) names.push_back(fs::relative(e.path(), back).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));
    fs::remove_all(remote_dir);
}

// The connection cut in the middle of a sync's uploads while the daemon
// lives on: the copies it leaves, a large file's or a batch's, go with the
// next sync of the folder, and the files arrive whole.
TEST(SftpSync, ACutConnectionLeavesNoSideFileAfterTheNextSync) {
    auto& d = sshd();
    struct Row {
        const char* name;
        int files;
        std::size_t size;
    };
    // The first row is a single 64 MB file sent on its own, the second 4000 files of 8 KiB, about
    // 33 MB in all: enough data that the cutter has time to see a copy while the upload runs.
    const Row rows[] = {{"a large file", 1, 64 * 1000 * 1000}, {"batches of small files", 4000, 8192}};
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        std::vector<std::string> names;
        for (int i = 0; i < r.files; ++i) {
            names.push_back(std::to_string(i % 4) + "/f" + std::to_string(i));
            fs::create_directories(tmp / "src" / std::to_string(i % 4));
            write_all(tmp / "src" / names.back(), std::string(r.size, static_cast<char>('a' + i % 26)));
        }
        // The same folder has two paths: remote_dir is the one given to the server, remote_local
        // the one the test opens itself.
        const std::string name = "/sync-cut-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        const std::string remote_dir = d.data_dir() + name;
        const fs::path remote_local = d.data_dir_local() + name;
        // Called while the sync is changing the tree, and at first before the folder exists, so
        // errors end the walk instead of throwing. A missing folder gives an empty list.
        auto side_files = [&] {
            std::vector<std::string> out;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(remote_local, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (is_side_file_name(it->path().filename().string())) out.push_back(it->path().string());
            return out;
        };

        SSHSession session;
        connect(session);
        // Asked for before the upload starts, while the session is idle and connected; the cutter
        // thread then needs only the process id and leaves the session to the main thread.
        const pid_t server = connection_server_pid(session);
        // A plain bool is enough: only the cutter touches it while the thread runs, and the main
        // thread reads it after join().
        bool caught = false;
        std::thread cutter([&] {
            // A large file's copy is caught well before its end; the first
            // copy of a batch at once.
            const std::uintmax_t enough = r.size > BATCH_FILE_BYTES ? 1000 * 1000 : 0;
            // At the deadline the loop gives up but the server is still killed, so the upload
            // cannot hang the test; caught then stays false and the check after join() reports it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!caught && std::chrono::steady_clock::now() < deadline) {
                std::error_code ec;
                for (const auto& p : side_files()) caught = caught || fs::file_size(p, ec) >= enough;
                if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill_and_wait(server);
        });
        // The reply is not looked at here, as this sync is meant to be cut; what counts is what it
        // leaves on the server.
        handle(session, sync_request("upload", tmp / "src", remote_dir));
        // The join comes before the first ASSERT that could return: destroying a thread that is
        // still joinable ends the whole process.
        cutter.join();
        ASSERT_TRUE(caught) << "no copy seen while the sync ran";
        // A file sent on its own has one copy under way. For batches the number depends on the
        // moment of the cut, so it is not checked.
        if (r.size > BATCH_FILE_BYTES) {
            EXPECT_EQ(side_files().size(), 1u);
        }
        // Time passes: the copies stay unchanged past the sweep's minimum.
        for (const auto& p : side_files())
            fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(LEFTOVER_MIN_AGE_SECONDS + 60));

        // The first session's server process is gone, so the next sync runs over a new connection.
        SSHSession again;
        connect(again);
        auto next = handle(again, sync_request("upload", tmp / "src", remote_dir));
        ASSERT_EQ(next.back()["type"], "sync_complete") << next.back().dump();
        EXPECT_EQ(next.back()["report"]["errors"], json::array());
        EXPECT_EQ(side_files(), std::vector<std::string>{});
        // Reads the first and last file as samples; the empty error list above covers the rest.
        for (const auto& n : {names.front(), names.back()})
            EXPECT_EQ(read_all(remote_local / n), read_all(tmp / "src" / n)) << n;
        fs::remove_all(remote_local);
    }
}

// The server's side of the connection killed while a sync's batch moves
// copies into place (its SFTP server first, so nothing of it goes on
// afterwards): renames it carried out may have lost their answers. The
// sync's errors name exactly the files not at their destination whole, in
// either direction.
TEST(SftpSync, ACutSyncListsAsErrorsExactlyTheFilesNotInPlace) {
    auto& d = sshd();
    const passwd* pw = ::getpwnam(d.user().c_str());
    ASSERT_NE(pw, nullptr);
    constexpr int FILES = 1500;
    for (const char* direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        const bool upload = std::string(direction) == "upload";
        TempDir tmp;
        const std::string name = "/sync-exact-" + std::to_string(::getpid()) + "-" + direction;
        const std::string remote_dir = d.data_dir() + name;
        const fs::path remote_local = d.data_dir_local() + name;
        const fs::path source = upload ? tmp / "src" : remote_local;
        const fs::path dest = upload ? remote_local : tmp / "dst";
        std::vector<std::string> names;
        for (int i = 0; i < FILES; ++i) {
            names.push_back(std::to_string(i % 4) + "/f" + std::to_string(i));
            fs::create_directories(source / std::to_string(i % 4));
            // Each file has a size of its own, from 32768 to 34267 bytes, so no two files of the
            // set can be taken for each other by size.
            write_all(source / names.back(), std::string(32768 + i, static_cast<char>('a' + i % 26)));
        }
        if (!upload) {
            fs::create_directories(dest);
            for (const auto& e : fs::recursive_directory_iterator(remote_local))
                ASSERT_EQ(::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
            // The recursive walk yields what is inside the folder but not the folder itself, so
            // the root needs its own change of owner.
            ASSERT_EQ(::chown(remote_local.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        // "In place" means byte for byte equal to the source under the final name; a file that is
        // absent or partly written is not.
        auto in_place = [&](const std::string& n) {
            std::error_code ec;
            return fs::is_regular_file(dest / n, ec) && read_all(dest / n) == read_all(source / n);
        };
        // Counts regular files under their final names. Side files are left out, so copies still
        // being written do not trigger the cut.
        auto arrived = [&] {
            int n = 0;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec) && !is_side_file_name(it->path().filename().string())) ++n;
            return n;
        };

        SSHSession session;
        connect(session);
        const pid_t server = connection_server_pid(session);
        // Both flags are atomic because they cross threads while the sync runs: ended is set by
        // the main thread and read by the cutter. It stops the polling as soon as the sync is
        // over, so a sync that finishes too early does not wait for the deadline.
        std::atomic<bool> caught{false}, ended{false};
        std::thread cutter([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!caught && !ended && std::chrono::steady_clock::now() < deadline) {
                // 1500 / 8 is 187 files, well short of the end, so plenty of the set is still to
                // come when the connection is cut.
                caught = arrived() >= FILES / 8;
                if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The children have to be listed while their parent is alive; once it is gone they
            // belong to another process and can no longer be found through it.
            for (const pid_t child : child_pids(server)) kill_and_wait(child);
            kill_and_wait(server);
        });
        // The local side is the source of an upload and the destination of a download.
        auto replies = handle(session, sync_request(direction, upload ? source : dest, remote_dir));
        ended = true;
        cutter.join();
        ASSERT_TRUE(caught) << "no file arrived while the sync ran: " << replies.back().dump();
        // Losing the connection in mid-sync still gives a complete report with an error per file,
        // not a SYNC_FAILED reply. The comparison below rests on that list.
        ASSERT_EQ(replies.back()["type"], "sync_complete") << replies.back().dump();
        const json& report = replies.back()["report"];
        // If some errors were counted but not listed, the two sets could not be compared, so the
        // test stops here.
        ASSERT_EQ(report.value("errors_not_listed", 0), 0) << report.dump();
        std::set<std::string> listed, missing;
        for (const auto& e : report["errors"]) {
            const std::string text = e.get<std::string>();
            const auto colon = text.find(": ");
            ASSERT_EQ(text.rfind("add ", 0), 0u) << text;
            // Cuts the path out of "add <path>: <reason>". For a text starting "add 1/f5: " the
            // colon is at 8, so four characters from position 4 give "1/f5".
            const std::string n = text.substr(4, colon - 4);
            listed.insert(n);
            EXPECT_NE(text.find("SSH connection lost: "), std::string::npos) << text;
            // A rename cut between the server's link and unlink of the copy
            // leaves the file whole under both names, which no look tells
            // apart from another file of its size.
            if (text.find("may be in place") != std::string::npos) {
                // Such a file must really be whole. It is then put into missing by hand, since the
                // loop below adds only files that are not in place and the error for this one is
                // still expected.
                EXPECT_TRUE(in_place(n)) << text;
                missing.insert(n);
            }
        }
        for (const auto& n : names)
            if (!in_place(n)) missing.insert(n);
        // With nothing missing, two empty sets would compare equal and prove nothing about the
        // cut.
        EXPECT_FALSE(missing.empty()) << "the cut came after the last file";
        EXPECT_EQ(listed, missing);
        fs::remove_all(remote_local);
    }
}

// A new file takes the remote file's permission bits masked by the umask,
// never set-id, whether it comes in a batch or on its own; a file that is
// there already keeps its own bits.
TEST(SftpSync, DownloadedFilesTakeTheRemoteModeMaskedByTheUmask) {
    auto& d = sshd();
    SSHSession session;
    connect(session);
    struct Row {
        const char* name;
        mode_t remote_mode;
        std::size_t size;
        mode_t local_mode;  // of a file there already; 0: none
    };
    // Just over the batch limit, so the "-big" rows take the path of files sent on their own and
    // the five-byte rows that of batches.
    const std::size_t big = BATCH_FILE_BYTES + 10;
    const Row rows[] = {
        {"private", 0600, 5, 0},
        {"group", 0640, 5, 0},
        {"exec", 0755, 5, 0},
        {"open", 0666, 5, 0},
        {"setuid", 04755, 5, 0},
        {"setgid", 02750, 5, 0},
        {"private-big", 0600, big, 0},
        {"setuid-big", 04755, big, 0},
        {"kept", 0644, 5, 0600},
        {"kept-big", 0644, big, 0600},
    };
    const std::string name = "/sync-modes-" + std::to_string(::getpid());
    const std::string remote_dir = d.data_dir() + name;
    const fs::path remote_local = d.data_dir_local() + name;
    const passwd* pw = ::getpwnam(d.user().c_str());
    ASSERT_NE(pw, nullptr);
    fs::create_directories(remote_local);
    ASSERT_EQ(::chown(remote_local.c_str(), pw->pw_uid, pw->pw_gid), 0);
    for (const Row& r : rows) {
        const fs::path p = remote_local / r.name;
        write_all(p, std::string(r.size, 'r'));
        // The owner first: a change of owner drops set-id bits.
        ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), r.remote_mode), 0);
        // Makes sure the set-id bits really are on the server's copies; otherwise their absence
        // after the download would mean nothing.
        ASSERT_EQ(file_mode(p), r.remote_mode) << r.name;
    }

    // The umask belongs to the whole process and can be read only by setting it, so the
    // initializer sets 022 and keeps the value it replaced. The destructor puts that back even
    // when a failed ASSERT leaves the test early.
    struct UmaskGuard {
        mode_t saved = ::umask(022);
        ~UmaskGuard() { ::umask(saved); }
    } guard;
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        ::umask(mask);
        TempDir tmp;
        const fs::path back = tmp / "back";
        fs::create_directories(back);
        for (const Row& r : rows)
            if (r.local_mode) {
                // The old content is three bytes long, so it differs in size from both the small
                // and the big source file and is sure to be updated.
                write_all(back / r.name, "old");
                ASSERT_EQ(::chmod((back / r.name).c_str(), r.local_mode), 0);
            }
        auto down = handle(session, sync_request("download", back, remote_dir));
        ASSERT_EQ(down.back()["type"], "sync_complete") << down.back().dump();
        EXPECT_EQ(down.back()["report"]["errors"], json::array());
        // Eight rows have no local file and are added; the two "kept" rows are updated. Each umask
        // starts with a new folder, so the counts are the same both times.
        EXPECT_EQ(down.back()["report"]["summary"]["added"], 8);
        EXPECT_EQ(down.back()["report"]["summary"]["updated"], 2);
        for (const Row& r : rows) {
            EXPECT_EQ(read_all(back / r.name), std::string(r.size, 'r')) << r.name;
            // 04755 gives 0755 under umask 022 and 0700 under 077; 0666 gives 0644 and 0600. The &
            // 0777 is what drops the set-id bits. For a file already there neither the remote mode
            // nor the umask matters: it stays 0600.
            const mode_t expected = r.local_mode ? r.local_mode : (r.remote_mode & 0777 & ~mask);
            EXPECT_EQ(file_mode(back / r.name), expected) << r.name;
        }
    }
    fs::remove_all(remote_local);
}

}  // namespace
}  // namespace bf

namespace bf {
namespace {

// The bound of what a sync makes of its trees holds over a real server
// too: past it the sync ends with the bound's error and changes nothing.
TEST(SftpSync, ASyncPastItsMemoryBoundChangesNothing) {
    // A session target whose memory bound the test can change. It starts at 64 * 1024 = 65536
    // bytes, the number the error message below must quote, and can be raised between two runs on
    // the same object.
    struct Bounded : SessionSyncTarget {
        using SessionSyncTarget::SessionSyncTarget;
        std::size_t bound = 64 * 1024;
        std::size_t memory_bound() const override { return bound; }
    };
    auto& d = sshd();
    SSHSession session;
    connect(session);
    TempDir tmp;
    const std::string remote_dir = d.data_dir() + "/sync-bound-" + std::to_string(::getpid());
    for (std::string direction : {"upload", "download"}) {
        SCOPED_TRACE(direction);
        fs::remove_all(tmp / "local");
        fs::remove_all(remote_dir);
        const fs::path src = direction == "upload" ? tmp / "local" : fs::path(remote_dir);
        const fs::path dst = direction == "upload" ? fs::path(remote_dir) : tmp / "local";
        // 400 files of one byte in two folders: little data to send, but enough entries for the
        // scans and the plan to pass the small bound.
        for (int i = 0; i < 400; ++i) {
            fs::create_directories(src / ("d" + std::to_string(i % 2)));
            write_all(src / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)), "x");
        }
        // An upload makes the remote root (the server's login could not
        // write in one made here).
        if (direction == "download") fs::create_directories(dst);
        Bounded target(session);
        // Does what handle() does but with the caller's target, since handle() makes a plain one
        // that would not have the lowered bound. Only the final reply is kept.
        auto run = [&] {
            return replies_of([&](Socket& daemon_side) {
                       run_sync_request(daemon_side, target,
                                        SyncRequest.validate(sync_request(direction, tmp / "local", remote_dir)), "web",
                                        get_logger("brackenfold.daemon"))
                           .send(daemon_side);
                   })
                .back();
        };
        const json past = run();
        EXPECT_EQ(past.value("code", ""), "SYNC_FAILED") << past.dump();
        EXPECT_EQ(past.value("message", ""),
                  "Sync failed: the sync would hold more than 65536 bytes for the scans of both trees, its plan and "
                  "its errors (the bound of one sync); nothing was synced. Sync a tree this large a folder at a time.");
        // After a refused upload not even the remote root exists; after a refused download the
        // local folder made above is still empty.
        EXPECT_TRUE(direction == "upload" ? !fs::exists(dst) : fs::is_empty(dst));
        // The same trees and the same target with the normal bound now sync in full, so the bound
        // alone was the reason for the refusal.
        target.bound = SYNC_MEMORY_BOUND;
        const json whole = run();
        ASSERT_EQ(whole.value("type", ""), "sync_complete") << whole.dump();
        EXPECT_EQ(whole["report"]["summary"]["added"], 400);
    }
    fs::remove_all(remote_dir);
}

}  // namespace
}  // namespace bf
