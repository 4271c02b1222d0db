// OpenSSH's sftp-server behind a proxy that changes one kind of reply
// (scripts/standin-sftp.py --rules): a sync with --delete --force ends that
// item with an error that says what came, exits non-zero, and deletes or
// overwrites nothing it could not see whole; an upload leaves no copy of
// its own beside the files. A reply trickled a byte at a time ends at the
// answer limit.
#include "servers/servers.hpp"
#include "core/side_name.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct OddRow {
    const char* name;
    bool upload;
    const char* rule;   // the line of the proxy's rules
    const char* error;  // what the sync's output says
    // Below this folder of the destination (relative; "" the whole tree)
    // everything stays as it was.
    const char* kept_below;
    // The one file that fails (relative), which keeps its old content or
    // has its new one whole; none when a folder is at stake.
    const char* failing;
    int status;  // 1: the report lists errors; 2: the sync failed
};

void PrintTo(const OddRow& row, std::ostream* os) { *os << row.name; }

using Tree = std::map<std::string, std::string>;  // relative path -> content ("->target" for a link)

// Every file and link below `root`.
Tree tree_of(const fs::path& root) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = read_all(it->path());
    }
    return out;
}

void write_tree(const fs::path& root, const Tree& t) {
    for (const auto& [rel, content] : t) {
        fs::create_directories((root / rel).parent_path());
        if (content.rfind("->", 0) == 0) fs::create_symlink(content.substr(2), root / rel);
        else write_all(root / rel, content);
    }
}

void give_tree_to(const fs::path& root, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid), 0) << it->path();
}

// The source side, and the destination as it was: older content of other
// sizes, and files the source does not have (which --delete removes where
// the source was seen whole).
const Tree SOURCE = {{"a.txt", "new a"},          {"b.txt", "new content of b"}, {"new.txt", "a new file"},
                     {"ln", "->a.txt"},           {"sub/c.txt", "new c"},        {"sub/d.txt", "new d!"},
                     {"sub/deep/e.txt", "new e"}};
const Tree DEST = {{"a.txt", "old a, longer"},    {"b.txt", "old b"},         {"ln", "->a.txt"},
                   {"only-top.txt", "only here"}, {"sub/c.txt", "old c, long"}, {"sub/d.txt", "old d"},
                   {"sub/only-sub.txt", "only here too"}, {"sub/deep/e.txt", "old e, long"}};

class OddRepliesServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_.start();
        set_config_dir_for_tests(home_.path() / ".brackenfold");
        add_server({.name = "s0",
                    .host = server_.host(),
                    .port = server_.port(),
                    .username = server_.user(),
                    .password = server_.password(),
                    .identity_file = server_.get("SSHD_KEY_PLAIN")});
        // This daemon alone may wait less for a reply than two minutes.
        if (answer_limit_) ::setenv("BRACKENFOLD_SFTP_ANSWER_LIMIT", answer_limit_, 1);
        daemon_ = std::make_unique<DaemonProcess>(home_.path());
        daemon_->start();
        ::unsetenv("BRACKENFOLD_SFTP_ANSWER_LIMIT");
    }
    void TearDown() override {
        if (daemon_) daemon_->stop(30s);
        server_.stop();
    }
    fs::path data() const { return server_.data_dir_local(); }
    void set_rules(const std::string& rules) {
        write_all(data() / "sftp-rules", rules);
        ::chmod((data() / "sftp-rules").c_str(), 0644);
    }
    RunResult sync(bool upload, const fs::path& local, const std::string& remote) {
        return run_process({program_path("shipcrate"), "--client-id", "odd", "--server", "s0", "sync", "--direction",
                            upload ? "upload" : "download", "--delete", "--force", local.string(), remote},
                           daemon_->client_env(), 120s);
    }

    const char* answer_limit_ = nullptr;  // seconds; the default when none
    TempDir home_, work_;
    TestSshd server_{"openssh-proxysftp"};
    std::unique_ptr<DaemonProcess> daemon_;
};

class OddReplies : public OddRepliesServer, public ::testing::WithParamInterface<OddRow> {};
// A daemon that waits 4 s for an SFTP reply.
class OddRepliesShortLimit : public OddRepliesServer {
protected:
    OddRepliesShortLimit() { answer_limit_ = "4"; }
    RunResult download(const std::string& remote, const fs::path& local) {
        return run_process({program_path("shipcrate"), "--client-id", "odd", "--server", "s0", "download", remote,
                            local.string()},
                           daemon_->client_env(), 120s);
    }
};

TEST_P(OddReplies, TheItemFailsClearlyAndNothingUnseenIsTouched) {
    const OddRow& row = GetParam();
    const fs::path local = work_.path() / "tree", remote_local = data() / "tree";
    const fs::path dest = row.upload ? remote_local : local;
    write_tree(row.upload ? local : remote_local, SOURCE);
    write_tree(dest, DEST);
    give_tree_to(remote_local, server_.user());
    set_rules(std::string(row.rule) + "\n");

    const RunResult r = sync(row.upload, local, server_.data_dir() + "/tree");
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE((r.out + r.err).find(row.error), std::string::npos);
    EXPECT_NE(read_all(data() / "standin-sftp.log").find("applied"), std::string::npos);

    const Tree now = tree_of(dest);
    const std::string below = row.kept_below;
    for (const auto& [rel, content] : DEST) {
        SCOPED_TRACE(rel);
        const bool unseen = row.status == 2 || (!below.empty() && rel.rfind(below + "/", 0) == 0);
        if (unseen || rel == "ln") {
            ASSERT_TRUE(now.count(rel));
            EXPECT_EQ(now.at(rel), content);
        } else if (row.failing && rel == row.failing) {
            ASSERT_TRUE(now.count(rel));
            EXPECT_TRUE(now.at(rel) == content || now.at(rel) == SOURCE.at(rel)) << now.at(rel);
        } else if (SOURCE.count(rel)) {
            EXPECT_EQ(now.count(rel) ? now.at(rel) : "(gone)", SOURCE.at(rel));
        } else {
            EXPECT_FALSE(now.count(rel));  // the source was seen whole there: deleted
        }
    }
    for (const auto& [rel, content] : now) {
        EXPECT_FALSE(is_side_file_name(fs::path(rel).filename().string())) << rel;
        EXPECT_TRUE(DEST.count(rel) || SOURCE.count(rel)) << rel;
    }
}

const OddRow ROWS[] = {
    {"ListingOfAFolderRetyped", false, "READDIR retype ATTRS tree/sub",
     "Cannot list remote directory 'sub': Cannot list /", "sub", nullptr, 1},
    {"ListingOfTheRootRetyped", false, "READDIR retype ATTRS", "the server answered READDIR with ATTRS", "", nullptr,
     2},
    {"ListingOfADeepFolderAnsweredWithAHandle", false, "READDIR retype HANDLE tree/sub/deep",
     "the server answered READDIR with HANDLE", "sub/deep", nullptr, 1},
    // Out of step: the SFTP reply was wrong, the connection was not lost.
    {"ListingAnsweredWithTheIdOfNoRequest", false, "READDIR misnumber",
     "The server's SFTP reply was wrong (a reply to request ", "", nullptr, 2},
    {"LinkTargetRetyped", false, "READLINK retype ATTRS", "Cannot read link /", "", nullptr, 1},
    {"LinkTargetTooLong", false, "READLINK target 100000", "its target is longer than 4096 bytes", "", nullptr, 1},
    {"OpenRetyped", false, "OPEN retype ATTRS b.txt", "the server answered OPEN with ATTRS", "", "b.txt", 1},
    {"ReadRetyped", false, "READ retype NAME b.txt", "the server answered READ with NAME", "", "b.txt", 1},
    {"FstatRetyped", false, "FSTAT retype DATA b.txt", "the server answered FSTAT with DATA", "", "b.txt", 1},
    {"WriteRetyped", true, "WRITE retype DATA b.txt", "the server answered WRITE with DATA", "", "b.txt", 1},
    {"RenameOverAFileRetyped", true, "EXTENDED retype ATTRS b.txt", "the server answered RENAME with ATTRS", "",
     "b.txt", 1},
    {"RenameOfANewFileRetyped", true, "RENAME retype HANDLE new.txt", "the server answered RENAME with HANDLE", "",
     "new.txt", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, OddReplies, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<OddRow>& info) { return std::string(info.param.name); });

// A listing reply that comes a byte every half second never counts as an
// answer: the wait ends at the answer limit from the request, not from the
// last byte.
TEST_F(OddRepliesShortLimit, AReplyTrickledInEndsAtTheAnswerLimit) {
    const fs::path local = work_.path() / "tree", remote_local = data() / "tree";
    write_tree(remote_local, SOURCE);
    write_tree(local, DEST);
    give_tree_to(remote_local, server_.user());
    set_rules("READDIR trickle 0.5\n");
    const RunResult r = sync(false, local, server_.data_dir() + "/tree");
    SCOPED_TRACE(r.out + r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("The server stopped answering SFTP requests (nothing for 4 seconds)"), std::string::npos);
    EXPECT_EQ(tree_of(local), DEST);
}

// A single download whose start is answered oddly says what came: not
// that the file is missing, not that the connection went, not that the
// login shell printed text. The session then downloads as before.
TEST_F(OddRepliesShortLimit, ASingleDownloadNamesWhatCame) {
    write_all(data() / "f.bin", std::string(100000, 'f'));
    ::chmod((data() / "f.bin").c_str(), 0644);
    struct Row {
        const char* rule;
        const char* says;
        const char* never;
    };
    const Row rows[] = {
        {"INIT retype STATUS",
         "The server's SFTP program answered the start of SFTP with STATUS (refused here) instead of its version",
         "login shell"},
        {"STAT retype HANDLE", "the server answered STAT with HANDLE", "Remote file not found"},
        {"OPEN retype ATTRS", "the server answered OPEN with ATTRS", "Remote file not found"},
        {"OPEN pad 2000000", "more than the 1 MiB a reply may have", "SSH connection lost"},
        {"STAT pad 2000000", "more than the 1 MiB a reply may have", "Remote file not found"},
        {"STAT withhold", "The server stopped answering SFTP requests (nothing for 4 seconds)", "Remote file not found"},
        {"READ misnumber", "The server's SFTP reply was wrong (a reply to request ", "SSH connection lost"},
        {"READ pad 10", "The server's SFTP reply was wrong (the server answered READ with a malformed DATA)",
         "SSH connection lost"},
        // A read's answer has the answer limit from its request, however
        // its bytes trickle in.
        {"READ trickle 0.5", "The server stopped answering SFTP requests (nothing for 4 seconds)",
         "SSH connection lost"},
        // An answer libssh waits for has the answer limit too.
        {"OPEN withhold", "The server stopped answering SFTP requests (nothing for 4 seconds)", "SSH connection lost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        set_rules(std::string(row.rule) + "\n");
        const fs::path local = work_.path() / "f.bin";
        const RunResult r = download(server_.data_dir() + "/f.bin", local);
        SCOPED_TRACE(r.out + r.err);
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find(row.says), std::string::npos);
        EXPECT_EQ((r.out + r.err).find(row.never), std::string::npos);
        EXPECT_FALSE(fs::exists(local));
        set_rules("");
        const RunResult again = download(server_.data_dir() + "/f.bin", local);
        EXPECT_EQ(again.status, 0) << again.out + again.err;
        EXPECT_TRUE(read_all(local) == std::string(100000, 'f'));
        fs::remove(local);
    }
}

// What the daemon's resident memory has peaked at so far (VmHWM).
std::uint64_t peak_of(pid_t pid) {
    const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// What the README allows the daemon to grow by for what a server sends
// beyond what it was asked for: each reply is at most 1 MiB, a checksum
// command's output at most what the digests of its files take.
constexpr std::uint64_t GROWTH_MOST = 32u << 20;

// Replies padded far past the 1 MiB a reply may have, link targets of a
// megabyte each, and a checksum tool that prints without end: each ends
// its item with an error that says so, and the daemon's peak memory stays
// within GROWTH_MOST of what an ordinary transfer and sync took it to.
TEST_F(OddRepliesShortLimit, WhatAServerSendsBeyondABoundLeavesTheDaemonsPeak) {
    write_all(data() / "f.bin", std::string(100000, 'f'));
    ::chmod((data() / "f.bin").c_str(), 0644);
    const fs::path remote_local = data() / "tree", local = work_.path() / "tree";
    Tree remote_tree, local_tree;
    for (int i = 0; i < 300; ++i) remote_tree["links/l" + std::to_string(i)] = "->../files/f0";
    for (int i = 0; i < 50; ++i) {
        // Of one size on both sides, so that only their digests tell them apart.
        remote_tree["files/f" + std::to_string(i)] = "remote content " + std::to_string(i % 10);
        local_tree["files/f" + std::to_string(i)] = "local  content " + std::to_string(i % 10);
    }
    write_tree(remote_local, remote_tree);
    give_tree_to(remote_local, server_.user());
    const fs::path fetched = work_.path() / "f.bin";
    auto download_f = [&] { return download(server_.data_dir() + "/f.bin", fetched); };
    auto sync_links = [&] {
        fs::remove_all(local);
        write_tree(local, local_tree);
        return sync(false, local, server_.data_dir() + "/tree");
    };
    auto sync_by_digest = [&] {
        fs::remove_all(local);
        write_tree(local, local_tree);
        return run_process({program_path("shipcrate"), "--client-id", "odd", "--server", "s0", "sync", "--direction",
                            "download", "--checksum", local.string() + "/files", server_.data_dir() + "/tree/files"},
                           daemon_->client_env(), 120s);
    };
    // The ordinary work first: what the daemon holds for it is its floor.
    ASSERT_EQ(download_f().status, 0);
    ASSERT_EQ(sync_links().status, 0);
    ASSERT_EQ(sync_by_digest().status, 0);
    fs::remove(fetched);

    const fs::path fake_tool = fs::path(server_.dir()) / "bin" / "sha256sum";
    struct Row {
        const char* rule;
        std::function<RunResult()> run;
        const char* says;
        bool endless_tool;
    };
    const Row rows[] = {
        {"STAT pad 250000000", download_f, "more than the 1 MiB a reply may have", false},
        // The channel the row before closed is opened afresh: INIT again.
        {"INIT pad 250000000", download_f,
         "The server's SFTP program answered the start of SFTP with a reply said to be 250", false},
        {"OPEN pad 250000000", download_f, "more than the 1 MiB a reply may have", false},
        {"READ pad 250000000", download_f, "more than the 1 MiB a reply may have", false},
        {"READLINK target 1000000", sync_links, "its target is longer than 4096 bytes", false},
        {"", sync_by_digest, "the server's checksum command printed more than the ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rule) + (row.endless_tool ? "an endless sha256sum" : ""));
        set_rules(std::string(row.rule) + "\n");
        if (row.endless_tool) {
            write_all(fake_tool, "#!/bin/sh\nexec yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                                 "  f0\n");
            ::chmod(fake_tool.c_str(), 0755);
        }
        const std::uint64_t before = peak_of(daemon_->pid());
        const RunResult r = row.run();
        const std::uint64_t after = peak_of(daemon_->pid());
        fs::remove(fake_tool);
        SCOPED_TRACE(r.out + r.err);
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find(row.says), std::string::npos);
        // A peak read while the memory was at its height may be read a
        // little lower later: only growth counts.
        if (kMemoryBoundsHold) {
            EXPECT_LE(std::max(after, before) - before, GROWTH_MOST)
                << "peak " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
        }
        EXPECT_FALSE(fs::exists(fetched));
    }
}

}  // namespace
