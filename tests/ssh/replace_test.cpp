// How a transfer puts its file in place, in both directions, for every kind
// of destination: files, links and folders of the test account ("login")
// and of a second account ("other"), against the test sshd. Downloads run
// in a child process as the test account, so that the local side is an
// ordinary user as well.
#include "core/side_name.hpp"
#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The two texts differ in both length and wording, so comparing a file's whole content tells an
// untouched destination, a replaced one and a half-written one apart.
const std::string OLD = "old content\n";
const std::string NEW = "new content, longer than the old\n";

// The zero defaults are root's ids, so `Account{}` stands for root wherever a folder or file has
// to belong to neither account.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

Account account(const std::string& name) {
    const passwd* pw = ::getpwnam(name.c_str());
    // A missing account has to stop the test here: carrying on with the zero ids would make every
    // file root's and change what the rows mean.
    if (!pw) throw std::runtime_error("no account " + name);
    return {pw->pw_uid, pw->pw_gid};
}

// Owners are compared by name so that a failed check reads well; an id without an account falls
// back to its number.
std::string owner_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

// Files and folders as root makes them for either account.
void make_dir(const fs::path& p, mode_t mode, const Account& who) {
    // An existing folder is accepted and only gets the owner and mode asked for, which is how a
    // freshly mounted disk is handed to the login. The mode is set by chmod because the umask
    // would trim one given at creation. A failed ASSERT returns from this helper only, not from
    // the test that called it.
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), who.uid, who.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}
void make_file(const fs::path& p, const std::string& data, mode_t mode, const Account& who) {
    write_all(p, data);
    ASSERT_EQ(::chown(p.c_str(), who.uid, who.gid), 0);
    // The mode comes after the owner: on Linux a chown clears the set-uid bit of an executable
    // file, even for root, so a 04755 set earlier would end up as 0755 and the set-uid rows would
    // test nothing.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}
void make_link(const fs::path& p, const std::string& target, const Account& who) {
    fs::create_symlink(target, p);
    // This changes the owner of the link itself. A plain chown would follow it and hand the target
    // to `who`, which would spoil the row where another account's link points at the login's file.
    ASSERT_EQ(::lchown(p.c_str(), who.uid, who.gid), 0);
}

// Hidden names are included and "." and ".." are not, so a side file left behind shows up in a
// comparison with the expected set.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A destination folder and what is in it. The destination is <folder>/f.
enum class Folder { own, sticky, locked };  // the login's; shared like /tmp; root's, not writable by the login

// One destination and its expected outcome, used for uploads and downloads alike. `make` runs as
// root; `refused` decides whether an error is wanted, and the fields after it describe the folder
// once the transfer has ended, refused or not.
struct Row {
    const char* name;
    Folder folder;
    // Puts the folder's content in place; `login` and `other` are the accounts.
    std::function<void(const fs::path& dir, const Account& login, const Account& other)> make;
    std::optional<std::string> refused;  // part of the error; none when the transfer goes through
    // Then, of the file that holds (or kept) the content:
    std::string checked;  // its name in the folder
    std::string content;
    // Compared with all of 07777, so a set-uid bit that was kept or lost counts as a difference.
    mode_t mode;
    bool other_owns;
    nlink_t links;
    // The set must match exactly: a name too many is a leftover, and one too few is a file the
    // transfer removed.
    std::set<std::string> left;  // every name in the folder
};

// The same rules hold at both ends; the source is NEW, mode 0640.
std::vector<Row> rows() {
    // The inner function captures `mode` by value because it is called long after this outer call
    // has returned.
    auto own_file = [](mode_t mode) {
        return [mode](const fs::path& d, const Account& me, const Account&) { make_file(d / "f", OLD, mode, me); };
    };
    auto others_file = [](mode_t mode) {
        return [mode](const fs::path& d, const Account&, const Account& them) { make_file(d / "f", OLD, mode, them); };
    };
    return {
        {"new file: the source's mode", Folder::own, nullptr, std::nullopt, "f", NEW, 0640, false, 1, {"f"}},
        {"own private file stays private", Folder::own, own_file(0600), std::nullopt, "f", NEW, 0600, false, 1, {"f"}},
        {"own file 0644", Folder::own, own_file(0644), std::nullopt, "f", NEW, 0644, false, 1, {"f"}},
        {"own script stays executable", Folder::own, own_file(0755), std::nullopt, "f", NEW, 0755, false, 1, {"f"}},
        {"own set-uid file loses set-uid", Folder::own, own_file(04755), std::nullopt, "f", NEW, 0755, false, 1, {"f"}},
        {"own read-only file is refused", Folder::own, own_file(0444), "Permission denied", "f", OLD, 0444, false, 1,
         {"f"}},
        {"other's file in a sticky folder, not writable", Folder::sticky, others_file(0644), "Permission denied", "f",
         OLD, 0644, true, 1, {"f"}},
        {"other's writable file in a sticky folder is written in place", Folder::sticky, others_file(0666),
         std::nullopt, "f", NEW, 0666, true, 1, {"f"}},
        {"other's set-uid file is refused", Folder::sticky, others_file(04755), "Permission denied", "f", OLD, 04755,
         true, 1, {"f"}},
        {"other's file writable by a group we are not in is refused", Folder::sticky, others_file(0664),
         "Permission denied", "f", OLD, 0664, true, 1, {"f"}},
        {"own link is written through", Folder::own,
         [](const fs::path& d, const Account& me, const Account&) {
             // The content is checked at "real", which a transfer that replaced the link "f" with
             // a new file would leave with the old text.
             make_file(d / "real", OLD, 0640, me);
             make_link(d / "f", "real", me);
         },
         std::nullopt, "real", NEW, 0640, false, 1, {"f", "real"}},
        {"other's link to our file is refused", Folder::sticky,
         [](const fs::path& d, const Account& me, const Account& them) {
             // The victim belongs to the login, so its own mode would not stop the write; the
             // refusal has to come from who owns the link. The checked file is therefore the
             // victim, still old.
             make_file(d / "victim", OLD, 0600, me);
             make_link(d / "f", "victim", them);
         },
         "symbolic link owned by another user", "victim", OLD, 0600, false, 1, {"f", "victim"}},
        {"folder not writable, file writable: written in place", Folder::locked, own_file(0644), std::nullopt, "f",
         NEW, 0644, false, 1, {"f"}},
        {"file with two links: both names see it", Folder::own,
         [](const fs::path& d, const Account& me, const Account&) {
             make_file(d / "f", OLD, 0640, me);
             // Checking "twin" for the new content and a link count of 2 proves the write went
             // into the shared file. Renaming a new file over "f" would leave "twin" with the old
             // content and one link.
             fs::create_hard_link(d / "f", d / "twin");
         },
         std::nullopt, "twin", NEW, 0640, false, 2, {"f", "twin"}},
        {"planted side file is left alone", Folder::sticky,
         [](const fs::path& d, const Account&, const Account& them) {
             // In a sticky folder the login can neither remove nor rename these files, although
             // their mode lets it write into them. The transfer must finish by another name and
             // leave both planted names in the folder.
             make_file(d / side_file_name("f"), "", 0666, them);
             make_file(d / ".f.part", "", 0666, them);
         },
         std::nullopt, "f", NEW, 0640, false, 1, {"f", side_file_name("f"), ".f.part"}},
        {"planted side link is not followed", Folder::sticky,
         [](const fs::path& d, const Account& me, const Account& them) {
             // The login may write to the victim, so a transfer that opened the side name through
             // this link would overwrite it. That is why the victim, not "f", is checked here.
             make_file(d / "victim", OLD, 0600, me);
             make_link(d / side_file_name("f"), "victim", them);
         },
         std::nullopt, "victim", OLD, 0600, false, 1, {"f", side_file_name("f"), "victim"}},
        {"existing directory is refused", Folder::own,
         [](const fs::path& d, const Account& me, const Account&) { make_dir(d / "f", 0755, me); }, "is a directory",
         "", "", 0, false, 0, {"f"}},
    };
}

class ReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Giving files to two accounts needs root. A skip in SetUp keeps the test body from
        // running, but TearDown still runs.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rows are files of two accounts";
        login = account(sshd().user());
        other = account(sshd().other_user());
        // The test's name gives each test a folder of its own under the server's data folder.
        base = sshd().data_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        make_dir(base, 0755, login);
    }
    void TearDown() override {
        std::error_code ec;
        // The form with an error code does not throw, so a failed removal cannot hide the test's
        // own result. Disks mounted below `base` are gone by now, as they are locals of the test
        // body.
        fs::remove_all(base, ec);
    }

    // The row's folder, made as the row says, under `root`.
    fs::path folder_for(const fs::path& root, std::size_t i, const Row& row) {
        // The folder is named by index because row names hold spaces and quotes.
        const fs::path d = root / ("row" + std::to_string(i));
        switch (row.folder) {
            case Folder::own: make_dir(d, 0755, login); break;
            // Root owns the sticky folder, so the login cannot replace another account's file
            // there by right of owning the folder; writing into the file is the only way left.
            case Folder::sticky: make_dir(d, 01777, Account{}); break;
            case Folder::locked: make_dir(d, 0755, Account{}); break;
        }
        // A locked folder gets its content as root, then stays root's.
        if (row.make) row.make(d, login, other);
        return d;
    }

    // An empty `error` means the transfer went through. Names in the folder are compared for
    // refused rows too, so a failed transfer must also clean up after itself.
    void check(const Row& row, const fs::path& d, const std::string& error) {
        if (row.refused) {
            EXPECT_THAT(error, HasSubstr(*row.refused));
        } else {
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(names_in(d), row.left);
        // The row whose destination is a directory has no file to look at.
        if (row.checked.empty()) return;
        struct stat st {};
        // The link itself would be looked at, not its target, so a row has to name the real file
        // in `checked`.
        ASSERT_EQ(::lstat((d / row.checked).c_str(), &st), 0);
        EXPECT_EQ(read_all(d / row.checked), row.content);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(owner_name(st.st_uid), row.other_owns ? sshd().other_user() : sshd().user());
        EXPECT_EQ(st.st_nlink, row.links);
    }

    Account login, other;
    fs::path base;
};

TEST_F(ReplaceTest, UploadsPutEachKindOfDestinationInPlaceByTheRules) {
    TempDir local;
    const fs::path src = local / "src";
    write_all(src, NEW);
    // This is the mode the new-file row expects at the destination; the rows with an existing file
    // expect that file's own permissions instead.
    fs::permissions(src, fs::perms(0640));
    // One session serves every row, so a refused upload must also leave it fit for the next one.
    auto session = connected_session();
    const auto table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        const fs::path d = folder_for(base, i, row);
        std::string error;
        try {
            auto msgs = session->upload(src.string(), (d / "f").string());
            ASSERT_EQ(msgs.back()["type"], "transfer_complete");
            EXPECT_EQ(msgs.back()["verified"], true);
        } catch (const SSHError& e) {
            error = e.message;
        }
        check(row, d, error);
    }
}

// Runs `body` in a child process as `user` (its primary group only, umask
// 022); returns what the body returned, or "error: <message>".
std::string as_user(const std::string& user, const std::function<std::string()>& body) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return "error: no account " + user;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int fds[2];
    if (::pipe(fds) != 0) return "error: pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The order matters: groups go first and the user id last, since a process that has given
        // up root may no longer change its groups. Dropping root's extra groups also keeps them
        // from granting access the account would not have.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            out = "error: cannot become " + user;
        } else {
            ::umask(022);
            try {
                // A gtest check that fails in here would be recorded only in the child's memory,
                // so `body` has to report through the string it returns.
                out = body();
            } catch (const SSHError& e) {
                out = "error: " + e.message;
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        }
        // A pipe may take only part of a long text at a time, hence the loop.
        for (std::size_t at = 0; at < out.size();) {
            ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reading ends when the child's write end closes, which works only because the parent has
    // closed its own copy. It comes before the wait: a child with more text than the pipe holds
    // would otherwise block while the parent waited for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST_F(ReplaceTest, DownloadsPutEachKindOfDestinationInPlaceByTheRules) {
    const std::string remote = base.string() + "/source";
    make_file(remote, NEW, 0640, login);
    // A local tree the test account can reach.
    TempDir tmp;
    const fs::path root = tmp / "local";
    make_dir(root, 0755, Account{});
    // The account needs search permission on the temporary folder itself to get to the rows below
    // it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        const fs::path d = folder_for(root, i, row);
        // The session is opened inside the child, so no connection is shared across the fork, and
        // each row gets a new one.
        const std::string out = as_user(sshd().user(), [&] {
            auto session = connected_session();
            auto msgs = session->download(remote, (d / "f").string());
            if (msgs.back()["type"] != "transfer_complete" || msgs.back()["verified"] != true)
                return "error: not verified: " + msgs.back().dump();
            return std::string();
        });
        // `rfind` at position 0 is a test for the prefix, which has 7 characters: "error:
        // Permission denied" becomes "Permission denied", and the empty string of a success stays
        // as it is.
        check(row, d, out.rfind("error: ", 0) == 0 ? out.substr(7) : out);
    }
}


// A fixed seed gives the same text on every run, and different seeds give texts that a mixed file
// cannot pass for.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// What one of two racing transfers ended with.
struct Outcome {
    std::vector<json> msgs;
    std::string error;
};

// Two clients transferring to one path at once: the file in place is one
// of the two whole, a verified reply names its own content, and nothing
// else is left in the folder. `run(i)` is client i's transfer.
void race(const std::function<std::vector<json>(int)>& run, const std::string& a, const std::string& b,
          const fs::path& dest) {
    const std::string want[2] = {sha256_hex(a), sha256_hex(b)};
    // The file of one round stays in place for the next, so later rounds race over a destination
    // that one of the two clients wrote.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Outcome out[2];
        {
            std::vector<std::thread> ts;
            for (int i = 0; i < 2; ++i)
                ts.emplace_back([&, i] {
                    // An exception leaving a thread would end the whole program. Each thread
                    // writes only its own element of `out`, which is read after both are joined,
                    // so no lock is needed.
                    try {
                        out[i].msgs = run(i);
                    } catch (const SSHError& e) {
                        out[i].error = e.message;
                    }
                });
            for (auto& t : ts) t.join();
        }
        const std::string end = read_all(dest);
        EXPECT_TRUE(end == a || end == b) << "a mixed file of " << end.size() << " bytes";
        for (int i = 0; i < 2; ++i) {
            if (!out[i].error.empty()) {
                // A client may lose the race with an error, but not with one that blames the
                // content. The missing first letter lets the check catch both "Mismatch" and
                // "mismatch".
                EXPECT_THAT(out[i].error, ::testing::Not(HasSubstr("ismatch"))) << "a misleading failure";
                continue;
            }
            ASSERT_FALSE(out[i].msgs.empty());
            const json& last = out[i].msgs.back();
            ASSERT_EQ(last["type"], "transfer_complete");
            EXPECT_EQ(last["verified"], true) << last.dump();
            // The reply must name the client's own content even when the other client's file is
            // the one that ended in place.
            EXPECT_EQ(last["checksum"], want[i]);
        }
        EXPECT_EQ(names_in(dest.parent_path()), std::set<std::string>({dest.filename().string()}));
    }
}

TEST_F(ReplaceTest, TwoUploadsToOnePathNeverMix) {
    TempDir local;
    // The lengths differ as well, 300000 and 200000 bytes, so a short text written over a long one
    // without cutting it would be seen.
    const std::string a = random_text(300 * 1000, 1), b = random_text(200 * 1000, 2);
    write_all(local / "a", a);
    write_all(local / "b", b);
    const fs::path d = base / "both";
    make_dir(d, 0755, login);
    make_file(d / "f", OLD, 0644, login);
    // Each thread has a session of its own; neither is used by both.
    std::unique_ptr<SSHSession> s[2] = {connected_session(), connected_session()};
    race([&](int i) { return s[i]->upload((local / (i ? "b" : "a")).string(), (d / "f").string()); }, a, b, d / "f");
}

TEST_F(ReplaceTest, TwoDownloadsToOnePathNeverMix) {
    const std::string a = random_text(300 * 1000, 3), b = random_text(200 * 1000, 4);
    make_file(base / "a", a, 0644, login);
    make_file(base / "b", b, 0644, login);
    TempDir local;
    const fs::path d = local / "both";
    fs::create_directory(d);
    write_all(d / "f", OLD);
    std::unique_ptr<SSHSession> s[2] = {connected_session(), connected_session()};
    // Unlike the downloads by table, these run in the test process itself, as threads whose
    // outcomes `race` reads directly.
    race([&](int i) { return s[i]->download((base / (i ? "b" : "a")).string(), (d / "f").string()); }, a, b, d / "f");
}

// A tmpfs of 1 MiB mounted at `dir` for the object's lifetime.
class SmallDisk {
public:
    // A failed mount does not throw: the caller asks `mounted()` and decides whether to skip or
    // fail. The mount hides whatever the folder held, so its owner and files have to be set up
    // afterwards.
    explicit SmallDisk(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // Detaching works even while something still has a file open there, where a plain unmount
        // would fail as busy.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

// Whether another account's file takes the upload is the server's to say,
// and it is asked before any content goes: none is sent to a file whose
// group bits look writable to a login outside that group.
TEST_F(ReplaceTest, AFileThatCannotBeWrittenIntoIsRefusedBeforeSending) {
    TempDir local;
    // At 3 MB the file is large enough that content sent before the refusal would show in the
    // progress messages.
    write_all(local / "big", random_text(3 * 1000 * 1000, 7));
    make_dir(base / "shared", 01777, Account{});
    make_file(base / "shared" / "f", OLD, 0664, other);
    std::vector<json> msgs;
    try {
        connected_session()->upload((local / "big").string(), (base / "shared" / "f").string(),
                                    [&](const json& m) { msgs.push_back(m); });
        ADD_FAILURE() << "the upload went through";
    } catch (const SSHError& e) {
        EXPECT_THAT(e.message, HasSubstr("Permission denied"));
    }
    for (const auto& m : msgs)
        if (m.value("type", "") == "transfer_progress") {
            // Progress may be announced at zero, but any higher count means content left before
            // the server refused.
            EXPECT_EQ(m["bytes_transferred"], 0) << m;
        }
    EXPECT_EQ(read_all(base / "shared" / "f"), OLD);
    EXPECT_EQ(names_in(base / "shared"), std::set<std::string>({"f"}));
}

TEST_F(ReplaceTest, AFullDiskLeavesTheOldFileAndNoSideFile) {
    // 3000000 bytes cannot fit on a disk of 1 MiB, which is 1048576 bytes.
    const std::string big = random_text(3 * 1000 * 1000, 5);
    TempDir local;
    write_all(local / "big", big);
    make_file(base / "big", big, 0644, login);

    // The server's side: an upload that does not fit.
    const fs::path remote_disk = base / "disk";
    SmallDisk server(remote_disk);
    if (!server.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (root with CAP_SYS_ADMIN needed): " << server.error();
    // This has to follow the mount, because the owner is set on the root of the new disk and not
    // on the folder beneath it.
    make_dir(remote_disk, 0755, login);
    make_file(remote_disk / "f", OLD, 0600, login);
    try {
        connected_session()->upload((local / "big").string(), (remote_disk / "f").string());
        ADD_FAILURE() << "the upload went through";
    } catch (const SSHError& e) {
        EXPECT_THAT(e.message, HasSubstr("the server's disk is full"));
    }
    EXPECT_EQ(read_all(remote_disk / "f"), OLD);
    EXPECT_EQ(file_mode(remote_disk / "f"), 0600u);
    EXPECT_EQ(names_in(remote_disk), std::set<std::string>({"f"}));

    // A small upload, whose copy is asked back in the flight of its writes:
    // the refused write leaves the session's channel in step for the next.
    make_file(remote_disk / "filler", random_text(600 * 1000, 6), 0600, login);
    write_all(local / "small", random_text(900 * 1000, 8));
    // This session is kept in a variable because the tiny upload further down must go over the
    // very same one.
    auto session = connected_session();
    try {
        session->upload((local / "small").string(), (remote_disk / "f").string());
        ADD_FAILURE() << "the small upload went through";
    } catch (const SSHError& e) {
        EXPECT_THAT(e.message, HasSubstr("the server's disk is full"));
    }
    EXPECT_EQ(read_all(remote_disk / "f"), OLD);
    EXPECT_EQ(names_in(remote_disk), std::set<std::string>({"f", "filler"}));
    fs::remove(remote_disk / "filler");
    write_all(local / "tiny", "tiny\n");
    // With the filler gone there is room again. A reply left unread by the failed upload would be
    // taken for an answer to this one, so its success shows that requests and replies still match.
    session->upload((local / "tiny").string(), (remote_disk / "f").string());
    EXPECT_EQ(read_all(remote_disk / "f"), "tiny\n");
    make_file(remote_disk / "f", OLD, 0600, login);

    // The local side: a download that does not fit.
    const fs::path local_disk = local / "disk";
    // Declared after `local`, it is destroyed before it, so the disk is unmounted before the
    // temporary folder around it goes.
    SmallDisk here(local_disk);
    // A failure and not a skip: the first mount worked, so this process is able to mount.
    ASSERT_TRUE(here.mounted()) << here.error();
    write_all(local_disk / "f", OLD);
    try {
        connected_session()->download((base / "big").string(), (local_disk / "f").string());
        ADD_FAILURE() << "the download went through";
    } catch (const SSHError& e) {
        // The local side reports the system's own text for a full disk, while an upload names the
        // server's disk. Root is bound by the size of a tmpfs too, so no child process is needed.
        EXPECT_THAT(e.message, HasSubstr("No space left on device"));
    }
    EXPECT_EQ(read_all(local_disk / "f"), OLD);
    EXPECT_EQ(names_in(local_disk), std::set<std::string>({"f"}));
}

}  // namespace
}  // namespace bf::testing
