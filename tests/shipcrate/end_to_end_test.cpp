// shipcrate against the real daemon and a real OpenSSH server on 127.0.0.1.
#include "e2e_fixture.hpp"

#include <fcntl.h>

using namespace bf;
using namespace bf::testing;

namespace {

// The test account is this program's own: test programs running in
// parallel each reset their account's password when their server starts.
struct ShipcrateSshdEnvironment : SshdEnvironment {
    // The variable is set before the base class's SetUp runs, so whatever reads it there sees this
    // account's name. The last argument, 0, keeps a value that is already in the environment, so
    // the caller can choose another account.
    void SetUp() override {
        ::setenv("BRK_TEST_SSH_USER", "brkshipcrate", 0);
        SshdEnvironment::SetUp();
    }
};
::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new ShipcrateSshdEnvironment);

TEST_F(ShipcrateE2E, UploadAndDownloadAreByteIdenticalAndTheUploadIsRecorded) {
    // 300 * 1024 + 7 is 307207 bytes. The odd seven bytes keep the size off a 1024-byte boundary,
    // so a last partial block has to arrive as well.
    const std::string content = random_bytes(300 * 1024 + 7, 1);
    write_all(work_ / "blob.bin", content);
    const std::string sum = sha256_of(work_ / "blob.bin");
    const std::string manifest = (work_ / "deploy/manifest.json").string();

    // The manifest's folder, deploy, is not made by the test; the recording has to create it.
    RunResult up = shipcrate({"upload", (work_ / "blob.bin").string(), remote("blob.bin"), "--manifest", manifest});
    ASSERT_EQ(up.status, 0) << up.err;
    // rfind with position 0 tests for a prefix: it can match at the very start or not at all. The
    // port after the colon differs between runs and is left open.
    EXPECT_EQ(up.out.rfind("Connected to 127.0.0.1:", 0), 0u) << up.out;
    json done = last_json_line(up.out);
    EXPECT_EQ(done["type"], "transfer_complete");
    EXPECT_EQ(done["verified"], true);
    EXPECT_EQ(done["checksum"], sum);
    EXPECT_EQ(done["bytes"], content.size());
    EXPECT_EQ(read_all(remote("blob.bin")), content);
    // Both lines are searched as one string, so their order and the absence of anything between
    // them are checked too. 307207 / 1024 is 300.007, shown as 300.0 KB, and the digest is cut to
    // its first 16 digits.
    EXPECT_NE(up.err.find("Transfer complete: 300.0 KB, checksum verified (sha256:" + sum.substr(0, 16) + "...)\n"
                          "Manifest updated: " + manifest + "\n"),
              std::string::npos)
        << up.err;

    json m = json_parse(read_all(manifest));
    // An entry's key is the remote path. The local path is a plain member of the entry, so
    // uploading another local file to the same place would replace this entry.
    const json& entry = m["files"][remote("blob.bin")];
    EXPECT_EQ(entry["checksum"], sum);
    EXPECT_EQ(entry["local_path"], (work_ / "blob.bin").string());
    EXPECT_EQ(entry["bytes"], content.size());

    // The download goes to a new local name, so the comparison below cannot pass by reading the
    // file that was uploaded.
    RunResult down = shipcrate({"download", remote("blob.bin"), (work_ / "blob.back").string()});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(read_all(work_ / "blob.back"), content);
    json got = last_json_line(down.out);
    EXPECT_EQ(got["type"], "transfer_complete");
    EXPECT_EQ(got["checksum"], sum);
    // This check stands last so that it covers both runs: neither the upload nor the download may
    // leave anything in the temporary folder.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ShipcrateE2E, ByteOrderMarkIsStrippedFromTheUploadOnly) {
    // The mark is the three bytes EF BB BF. The escape \xBF ends at '[' because that is no
    // hexadecimal digit; a digit or a letter from a to f in its place would be read as part of the
    // escape.
    write_all(work_ / "conf.ini", "\xEF\xBB\xBF[a]\nx=1\n");
    RunResult r = shipcrate({"upload", (work_ / "conf.ini").string(), remote("conf.ini")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("BOM detected and stripped from conf.ini\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(remote("conf.ini")), "[a]\nx=1\n");
    // The user's own file must still begin with the mark: stripping is done on a copy, and the
    // check after this one makes sure that copy is gone.
    EXPECT_EQ(read_all(work_ / "conf.ini"), "\xEF\xBB\xBF[a]\nx=1\n");
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "BOM-free copy left behind";
}

TEST_F(ShipcrateE2E, UploadsTakeTheLocalFilesModeWithOrWithoutAMark) {
    // The mark is a string of its own because one case continues with "echo". Written in one
    // literal, the letters e and c are hexadecimal digits and would be swallowed by the \xBF
    // escape.
    const std::string bom = "\xEF\xBB\xBF";
    // A marked file is sent from a temporary copy, which has a mode of its own. Pairing plain and
    // marked files at 0644 and 0640 shows whether the copy's mode leaks through to the server, and
    // 0755 shows whether the execute bits survive.
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"plain.ini", "[a]\n", 0644},     {"marked.ini", bom + "[a]\n", 0644},
        {"private.ini", "[a]\n", 0640},   {"private-marked.ini", bom + "[a]\n", 0640},
        {"run-marked.sh", bom + "echo\n", 0755},
    };
    for (const auto& c : cases) {
        write_all(work_ / c.name, c.content);
        // chmod sets exactly these bits, whereas a mode given at creation would first be reduced
        // by the umask.
        ASSERT_EQ(::chmod((work_ / c.name).c_str(), c.mode), 0);
        RunResult r = shipcrate({"upload", (work_ / c.name).string(), remote(c.name)});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(remote(c.name).c_str(), &st), 0) << c.name;
        // st_mode also carries the file type, so it is masked: a regular file's 0100640 & 0777
        // gives 0640.
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "BOM-free copies left behind";
}

TEST_F(ShipcrateE2E, VerifyFollowsTheRemoteFiles) {
    const std::string manifest = (work_ / "m.json").string();
    // The second name holds a space, so its check on the server works only if the name is quoted
    // for the shell. Both uploads record into the same manifest, which then has two entries in
    // this order.
    for (const char* name : {"a.txt", "my file.txt"}) {
        write_all(work_ / name, std::string("content of ") + name + "\n");
        RunResult up = shipcrate({"upload", (work_ / name).string(), remote(name), "--manifest", manifest});
        ASSERT_EQ(up.status, 0) << up.err;
    }
    RunResult ok = shipcrate({"verify", manifest});
    EXPECT_EQ(ok.status, 0) << ok.err;
    json res = last_json_line(ok.out);
    EXPECT_EQ(res["type"], "verify_result");
    EXPECT_EQ(res["passed"], 2);
    EXPECT_EQ(res["all_pass"], true);
    EXPECT_NE(ok.err.find("  PASS  " + remote("my file.txt") + "\n"), std::string::npos) << ok.err;

    // The remote file changes behind the manifest's back; another vanishes.
    write_all(remote("a.txt"), "tampered\n");
    // One file now has other content and the other is gone, so the next run has to give two
    // different reasons for failure in a single report.
    fs::remove(remote("my file.txt"));
    RunResult bad = shipcrate({"verify", manifest});
    // Files that do not match end the run with 1, and the JSON result is still printed for a
    // caller to read.
    EXPECT_EQ(bad.status, 1) << bad.err;
    res = last_json_line(bad.out);
    EXPECT_EQ(res["passed"], 0);
    EXPECT_EQ(res["failed"], 2);
    EXPECT_EQ(res["all_pass"], false);
    // The size is asserted, not merely expected, because the lines below index into the list. The
    // results follow the manifest's order: a.txt was recorded first and is entry 0.
    ASSERT_EQ(res["files"].size(), 2u);
    EXPECT_EQ(res["files"][0]["reason"], "checksum_mismatch");
    // The reported digest is compared with one the test takes from the changed file, so an echo of
    // the manifest's old value would fail here.
    EXPECT_EQ(res["files"][0]["actual"], sha256_of(remote("a.txt")));
    EXPECT_EQ(res["files"][1]["reason"], "file_not_found");
}

TEST_F(ShipcrateE2E, VerifyPassesForNamesThatChecksumToolsEscape) {
    const std::string manifest = (work_ / "m.json").string();
    // sha256sum marks its output line with a leading backslash when a name holds a backslash or a
    // line break. Such a line must still be read as a matching digest.
    for (const std::string name : {"back\\slash.txt", "new\nline.txt"}) {
        // One local file, src, is reused for both names. The awkward characters stand in the
        // remote name alone, which is the one that ends up in the command on the server.
        write_all(work_ / "src", "content of " + name + "\n");
        RunResult up = shipcrate({"upload", (work_ / "src").string(), remote(name), "--manifest", manifest});
        ASSERT_EQ(up.status, 0) << up.err;
    }
    // A manifest entry "-" is the file of that name in the remote home
    // folder, never standard input. The file's content is fixed, so test
    // runs sharing the account may write it at the same time.
    const std::string home = ::getpwnam(sshd().user().c_str())->pw_dir;
    // The content has to be the same in every process that writes this file, since a run in
    // parallel may replace it between the hashing here and the verification below.
    const std::string dash_content = "a file named dash\n";
    // The file is written under a name with the process id and then renamed. A rename within one
    // folder replaces the target in one step, so a parallel run reads either the old complete file
    // or the new one and not a half-written file.
    write_all(home + "/.dash.tmp" + std::to_string(::getpid()), dash_content);
    fs::rename(home + "/.dash.tmp" + std::to_string(::getpid()), home + "/-");
    json m = json_parse(read_all(manifest));
    // The entry is added by hand with nothing but a checksum, which is all that verify needs in
    // order to check a file.
    m["files"]["-"] = json{{"checksum", sha256_of(home + "/-")}};
    write_all(manifest, json_pretty(m));

    RunResult r = shipcrate({"verify", manifest});
    EXPECT_EQ(r.status, 0) << r.err;
    json res = last_json_line(r.out);
    // The three are the two uploads from the loop and the entry "-" added by hand.
    EXPECT_EQ(res["passed"], 3) << r.out;
    EXPECT_EQ(res["all_pass"], true);
    EXPECT_NE(r.err.find("  PASS  -\n"), std::string::npos) << r.err;
}

TEST_F(ShipcrateE2E, UploadCutByADaemonKillLeavesTheOldFileAndResumes) {
    // The test kills its daemon, so it starts one of its own; the daemon shared through daemon_
    // keeps running for the other tests.
    OwnDaemon own(*daemon_);
    DaemonProcess& victim = own.daemon;
    // This environment leads the client to the private daemon. It is taken once and used again
    // after the restart, so the restarted daemon must be reachable in the same way.
    const auto env = victim.client_env();

    // 96 MiB is 100663296 bytes, large enough for the polling below to catch the transfer midway.
    // The kill is due at a fifth of it, 20132659 bytes.
    const std::string content = random_bytes(96 * 1024 * 1024, 5);
    const std::string old = "version 1\n";
    write_all(work_ / "app.bin", content);
    write_all(remote("app.bin"), old);
    // The test wrote the old file itself, so it is handed to the login account here. The group
    // argument -1 leaves the group as it is.
    ASSERT_EQ(::chown(remote("app.bin").c_str(), ::getpwnam(sshd().user().c_str())->pw_uid, -1), 0);
    fs::permissions(remote("app.bin"), fs::perms(0640));
    // While an upload runs, its bytes gather under this second name and the target stays
    // untouched. The test watches the file to see progress and at the end expects it to be gone.
    const std::string temp = upload_temp_path(remote("app.bin"));

    RunResult cut;
    // The client runs in a thread so that the test can watch and kill in the meantime. The thread
    // writes to cut, which may therefore be read only after the join.
    std::thread client([&] { cut = shipcrate({"upload", (work_ / "app.bin").string(), remote("app.bin")}, env); });
    // The daemon dies once a fifth of the file has reached the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // With an error_code, file_size does not throw but returns the largest possible number on
    // failure. That is turned into 0: while the temporary file does not exist yet, the huge value
    // would end the wait at once.
    auto copied = [&] {
        std::error_code ec;
        auto n = fs::file_size(temp, ec);
        return ec ? 0 : n;
    };
    // The loop ends at a fifth of the size or at the deadline, whichever comes first, so a
    // transfer that never starts cannot hang the test.
    while (std::chrono::steady_clock::now() < deadline && copied() < content.size() / 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(victim.pid(), SIGKILL);
    // After the join cut is complete. The client ends by itself because its connection breaks with
    // the daemon's death.
    client.join();
    victim.stop();
    EXPECT_NE(cut.status, 0) << cut.err;
    // A cut upload must leave the target with its old content and mode, since the new bytes are
    // still under the temporary name.
    EXPECT_EQ(read_all(remote("app.bin")), old);
    EXPECT_EQ(file_mode(remote("app.bin")), 0640u);

    // The same object is started again, so the client environment taken above still fits and its
    // log can be read below.
    victim.start();
    RunResult resumed = shipcrate({"upload", (work_ / "app.bin").string(), remote("app.bin"), "--resume"}, env);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(last_json_line(resumed.out)["verified"], true);
    // The log line proves that the second run went on from the partial file and did not send it
    // all again. The byte number is left open because it depends on the moment of the kill.
    EXPECT_NE(victim.log_text().find("Resuming upload to " + remote("app.bin") + " at byte "), std::string::npos);
    EXPECT_EQ(sha256_of(remote("app.bin")), sha256_of(work_ / "app.bin"));
    // The finished file has to carry the 0640 of the file it replaced, so the mode must outlive
    // both the cut and the replacement.
    EXPECT_EQ(file_mode(remote("app.bin")), 0640u);
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ShipcrateE2E, SyncFirstRunUnchangedRunAndDryRun) {
    fs::create_directories(work_ / "site/sub");
    write_all(work_ / "site/index.html", "<p>hi</p>\n");
    write_all(work_ / "site/sub/app.js", "let x = 1;\n");
    const std::string src = (work_ / "site").string();
    const std::string dst = remote("site");

    RunResult first = shipcrate({"sync", src, dst});
    ASSERT_EQ(first.status, 0) << first.err;
    json rep = last_json_line(first.out);
    // The two added are files. The folder sub is created on the way without being counted among
    // them.
    EXPECT_EQ(rep["summary"]["added"], 2) << first.out;
    EXPECT_EQ(read_all(remote("site/sub/app.js")), "let x = 1;\n");
    EXPECT_NE(first.err.find("Syncing " + src + " \u2192 " + dst + "\n"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("Sync complete: 2 added, 0 updated, 0 deleted, 0 unchanged\n"), std::string::npos)
        << first.err;

    // Nothing changed between the runs, so this one has to recognise both files from the copies
    // the first run left on the server.
    RunResult second = shipcrate({"sync", src, dst});
    ASSERT_EQ(second.status, 0) << second.err;
    rep = last_json_line(second.out);
    EXPECT_EQ(rep["summary"]["added"], 0) << second.out;
    EXPECT_EQ(rep["summary"]["updated"], 0) << second.out;
    EXPECT_EQ(rep["summary"]["unchanged"], 2) << second.out;

    // The new text is 23 bytes against 10 before. The size alone gives the change away, even if
    // both writes fall within the same second.
    write_all(work_ / "site/index.html", "<p>changed, longer</p>\n");
    write_all(work_ / "site/new.txt", "new\n");
    RunResult dry = shipcrate({"sync", src, dst, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    rep = last_json_line(dry.out);
    EXPECT_EQ(rep["dry_run"], true);
    EXPECT_EQ(rep["summary"]["added"], 1) << dry.out;
    EXPECT_EQ(rep["summary"]["updated"], 1) << dry.out;
    EXPECT_NE(dry.err.find(" [dry-run]\n"), std::string::npos);
    // The report counts one added and one updated file as if the work had been done, so the
    // server's files are read to show that it was not.
    EXPECT_EQ(read_all(remote("site/index.html")), "<p>hi</p>\n") << "a dry run changes nothing";
    EXPECT_FALSE(fs::exists(remote("site/new.txt")));
}

// A directory the server would not make is an error of the run, never a
// directory counted as made.
TEST_F(ShipcrateE2E, SyncReportsADirectoryTheServerWouldNotMake) {
    // The source holds an empty folder and no files, so making that folder is the one thing that
    // can go wrong and the one error to expect.
    fs::create_directories(work_ / "site/newdir");
    // The destination is root's: the account lists it but cannot write in it.
    fs::create_directories(remote_ / "locked");
    // The mode is set explicitly so that the umask cannot take away the right to list the folder,
    // which the sync needs to get as far as the mkdir.
    fs::permissions(remote_ / "locked", fs::perms(0755));
    const std::string dst = remote("locked");

    RunResult r = shipcrate({"sync", (work_ / "site").string(), dst});
    EXPECT_EQ(r.status, 1) << r.err;
    json rep = last_json_line(r.out);
    EXPECT_EQ(rep["summary"]["dirs_created"], 0) << r.out;
    ASSERT_EQ(rep["errors"].size(), 1u) << r.out;
    // The message starts with the path relative to the source folder. The server's reason after
    // the colon is not fixed here.
    EXPECT_EQ(rep["errors"][0].get<std::string>().rfind("mkdir newdir: ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("Errors (1):"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(remote("locked/newdir")));
}

// More failed files than one reply could list: the report names the first
// ones, counts the rest, and the run still ends with its summary and 1.
TEST_F(ShipcrateE2E, SyncWithMoreErrorsThanAReplyHoldsEndsWithABoundedReport) {
    // Names of 180 letters plus up to five digits stay below the usual limit of 255 for a file
    // name, yet 100000 of them come to more than 18,000,000 bytes before any error text is added.
    const std::size_t files = 100000;
    const std::string stem(180, 'n');
    fs::create_directories(work_ / "many");
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = (work_ / "many" / (stem + std::to_string(i))).string();
        // The files stay empty, as their names are what fills the report. O_EXCL makes the open
        // fail if a name were to come up twice, which would spoil the count checked below.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    fs::create_directories(remote_ / "locked");
    fs::permissions(remote_ / "locked", fs::perms(0755));

    RunResult r = shipcrate({"sync", (work_ / "many").string(), remote("locked")});
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    // A reply over the size limit could not be parsed by the client, so no such complaint may
    // appear. The messages are cut to 2000 characters because the full output is huge.
    EXPECT_EQ(r.err.find("Malformed"), std::string::npos) << r.err.substr(0, 2000);
    json rep = last_json_line(r.out);
    ASSERT_TRUE(rep.contains("errors_not_listed")) << r.out.substr(0, 2000);
    // Both parts must be above zero: some errors are named and some are merely counted, which
    // shows that the limit really took effect.
    const std::size_t listed = rep["errors"].size(), more = rep["errors_not_listed"];
    EXPECT_GT(listed, 0u);
    EXPECT_GT(more, 0u);
    // The listed and the counted errors add up to the number of files, so no failure is dropped or
    // counted twice at the cut.
    EXPECT_EQ(listed + more, files);
    EXPECT_LT(r.out.size(), MAX_MESSAGE_BYTES);
    EXPECT_NE(r.err.find("Sync complete: 0 added, 0 updated, 0 deleted"), std::string::npos);
    // The heading gives the full 100000, not the number of lines that follow; the difference is
    // stated by the closing line checked next.
    EXPECT_NE(r.err.find("Errors (" + std::to_string(files) + "):"), std::string::npos);
    EXPECT_NE(r.err.find("  (" + std::to_string(more) + " more not listed)\n"), std::string::npos);
}

// What unpacking an older release gives: the same sizes, older times. Each
// changed file is sent and counted as updated, in both directions, and a
// copy keeps its source's time, so the next run finds nothing to do.
TEST_F(ShipcrateE2E, SyncSendsSameSizeChangesWithOlderTimesBothWays) {
    // The file clock's epoch is left to the implementation, so a Unix time has to go through
    // from_sys. Used directly as a file time it would mean another date.
    auto set_time = [](const fs::path& p, std::int64_t secs) {
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
    };
    // This goes the other way, from file time to Unix time, and cuts to whole seconds, so a
    // fraction on one side does not count as a difference.
    auto seconds_of = [](const fs::path& p) {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   fs::file_time_type::clock::to_sys(fs::last_write_time(p)).time_since_epoch())
            .count();
    };
    struct Way {
        const char* direction;
        fs::path source, destination;
    };
    const fs::path local = work_ / "rel";
    const fs::path remote_dir = remote_ / "rel";
    // Source and destination swap roles between the two passes, while local and remote_dir keep
    // their meaning for the command line.
    for (const Way& w : {Way{"upload", local, remote_dir}, Way{"download", remote_dir, local}}) {
        SCOPED_TRACE(w.direction);
        // Both sides are removed so that the second pass starts from nothing; otherwise the first
        // pass's files would turn its three additions into unchanged files.
        fs::remove_all(local);
        fs::remove_all(remote_dir);
        fs::create_directories(local);
        // For an upload the account must be able to write in the remote folder, so it is created
        // with the account as owner. For a download it merely reads there, and the folder is made
        // together with the source below.
        if (std::string(w.direction) == "upload") {
            RunResult r = run_process({"/usr/bin/install", "-d", "-o", sshd().user(), remote_dir.string()});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        fs::create_directories(w.source / "lib");
        write_all(w.source / "VERSION", "2.0.1\n");
        write_all(w.source / "lib/core.so", "new-core");
        write_all(w.source / "lib/same.txt", "kept");
        set_time(w.source / "VERSION", 1'700'000'000);
        set_time(w.source / "lib/core.so", 1'700'000'100);
        set_time(w.source / "lib/same.txt", 1'600'000'000);
        // The command takes the local folder first in both passes; the --direction option alone
        // decides which side is the source.
        const std::vector<std::string> args = {"sync", local.string(), remote_dir.string(), "--direction", w.direction};

        RunResult first = shipcrate(args);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(last_json_line(first.out)["summary"]["added"], 3) << first.out;
        for (auto p : {"VERSION", "lib/core.so", "lib/same.txt"})
            EXPECT_EQ(seconds_of(w.destination / p), seconds_of(w.source / p)) << p;

        // The older release: same sizes, older times, other content.
        write_all(w.source / "VERSION", "1.9.9\n");
        // The contents have the same lengths as before, 6 bytes for VERSION and 8 for core.so, and
        // the times go back from about 1'700'000'000 to 1'650'000'000. A test for a newer time or
        // for another size would miss both changes.
        write_all(w.source / "lib/core.so", "old-core");
        set_time(w.source / "VERSION", 1'650'000'000);
        set_time(w.source / "lib/core.so", 1'650'000'000);
        RunResult second = shipcrate(args);
        ASSERT_EQ(second.status, 0) << second.err;
        json rep = last_json_line(second.out);
        EXPECT_EQ(rep["summary"]["updated"], 2) << second.out;
        EXPECT_EQ(rep["summary"]["unchanged"], 1) << second.out;
        EXPECT_NE(second.err.find("  update      VERSION\n"), std::string::npos) << second.err;
        EXPECT_NE(second.err.find("  update      lib/core.so\n"), std::string::npos) << second.err;
        EXPECT_EQ(read_all(w.destination / "VERSION"), "1.9.9\n");
        EXPECT_EQ(read_all(w.destination / "lib/core.so"), "old-core");
        // The destination takes the older time as well. If it kept the time of its own writing,
        // the third run would see a difference again and send the file once more.
        EXPECT_EQ(seconds_of(w.destination / "VERSION"), 1'650'000'000);

        RunResult third = shipcrate(args);
        ASSERT_EQ(third.status, 0) << third.err;
        EXPECT_EQ(last_json_line(third.out)["summary"]["unchanged"], 3) << third.out;
    }
}

TEST_F(ShipcrateE2E, FailuresEndWithTheirStatus) {
    // Each case gives its exit status and a piece of standard error: 1 for a local problem, 2 for
    // an error reply, 3 when the daemon cannot be reached.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string missing = (work_ / "nope.txt").string();
    const int dead_port = free_port();
    const std::vector<Case> cases = {
        {"missing_local_file", {"upload", missing, remote("x")}, 1, "Error: Local file not found: " + missing + "\n"},
        {"error_reply", {"download", remote("absent.bin"), (work_ / "absent.bin").string()}, 2, "\nError: "},
        {"unreachable_daemon",
         {"--daemon-port", std::to_string(dead_port)},
         3,
         "Error: Cannot connect to daemon at 127.0.0.1:" + std::to_string(dead_port) +
             ".\nStart it first with: fleetdeck start-daemon\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The port option stands before the command, so this case's table entry holds just that
        // option and the command with its paths is added here.
        if (std::string(c.name) == "unreachable_daemon")
            args.insert(args.end(), {"download", remote("a"), (work_ / "a").string()});
        RunResult r = shipcrate(args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
        // A failed run may not print the JSON line that marks success, since a script reading
        // standard output would take it for a finished transfer.
        EXPECT_EQ(r.out.find("transfer_complete"), std::string::npos) << c.name;
    }
    // The download of a missing remote file must not leave an empty or partial local file under
    // the requested name.
    EXPECT_FALSE(fs::exists(work_ / "absent.bin"));
}

}  // namespace
