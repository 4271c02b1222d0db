// Against a server that refuses to set attributes (SETSTAT and FSETSTAT):
// a file that is replaced keeps its mode, a new one takes the source's, and
// the first sync of a connection does not fail for want of a modification
// time.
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

#include <filesystem>
#include <thread>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

// Each call connects a new session with its own in-memory host key store, so the rows share no
// connection and no known hosts.
std::unique_ptr<SSHSession> session_on(const TestSshd& server) {
    auto s = std::make_unique<SSHSession>();
    s->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    s->connect(password_params(server));
    return s;
}

// Runs the request handler against one end of a socket and collects what it sends. Just the last
// message is returned, the one that tells how the run ended; no messages at all give a null json.
json sync_upload(SSHSession& session, const fs::path& local, const std::string& remote_dir) {
    const std::vector<json> out = replies_of([&](Socket& daemon_side) {
        SessionSyncTarget target(session);
        run_sync_request(daemon_side, target,
                         SyncRequest.validate(json{
                             {"type", "sync"}, {"local_dir", local.string()}, {"remote_dir", remote_dir}, {"direction", "upload"}}),
                         "web", get_logger("brackenfold.daemon"))
            .send(daemon_side);
    });
    return out.empty() ? json() : out.back();
}

// One server serves the whole suite through the static pointer, so tests must keep apart by
// directory name.
class NoSetstat : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestSshd("openssh-nosetstat");
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The test process creates the files, but the server works on them as its login user, who has
    // to own them to replace them. It returns void because the ASSERT macros need that; lchown
    // acts on a link itself, not on its target.
    void own(const fs::path& p) {
        const passwd* pw = ::getpwnam(server_->user().c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
    }
    static TestSshd* server_;
};
TestSshd* NoSetstat::server_ = nullptr;

// Each row on a fresh connection: a 0644 file replaced by an upload or a
// sync stays 0644 (small and large), and a new one of 2 MB arrives 0644
// with the run ending well.
TEST_F(NoSetstat, ModesAreKeptAndANewLargeFileEndsWell) {
    struct Row {
        const char* name;
        bool sync;
        bool existing;
        std::size_t size;
    };
    const Row rows[] = {
        {"upload over a file", false, true, 1000},       {"upload over a large file", false, true, 2 << 20},
        {"upload of a new file", false, false, 2 << 20}, {"sync over a file", true, true, 1000},
        {"sync over a large file", true, true, 2 << 20}, {"sync of a new large file", true, false, 2 << 20},
        {"sync of a new file", true, false, 1000},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The process id keeps parallel runs apart and the index keeps rows apart: process 4242
        // gives "/nosetstat-4242-0", then "/nosetstat-4242-1".
        const std::string dir = "/nosetstat-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        // One directory under two names: the path this process uses to prepare and check it, and
        // below it the path the server knows.
        const fs::path remote_local = server_->data_dir_local() + dir;
        const std::string remote_dir = server_->data_dir() + dir;
        fs::create_directories(remote_local);
        own(remote_local);
        TempDir tmp;
        fs::create_directories(tmp / "tree");
        const fs::path local = tmp / "tree" / "page.html";
        write_all(local, std::string(r.size, 'n'));
        // Set outright, since the umask would otherwise decide the mode: under 077 the source
        // would be 0600 and the 0644 expected below would not hold.
        fs::permissions(local, fs::perms(0644));
        if (r.existing) {
            // Three bytes against 1000 or 2 MB: the sizes differ, so a sync has to replace the
            // file whatever the times say.
            write_all(remote_local / "page.html", "old");
            fs::permissions(remote_local / "page.html", fs::perms(0644));
            // Ownership changes last, as a chmod on another user's file needs privileges.
            own(remote_local / "page.html");
        }
        auto session = session_on(*server_);
        if (r.sync) {
            const json reply = sync_upload(*session, tmp / "tree", remote_dir);
            // A sync can complete and still list errors in its report, so the type alone does not
            // prove a good run.
            ASSERT_EQ(reply["type"], "sync_complete") << reply.dump();
            EXPECT_EQ(reply["report"]["errors"], json::array()) << reply.dump();
        } else {
            auto msgs = session->upload(local.string(), remote_dir + "/page.html");
            const json* done = find_type(msgs, "transfer_complete");
            ASSERT_NE(done, nullptr);
            EXPECT_TRUE((*done)["verified"].get<bool>());
        }
        EXPECT_EQ(read_all(remote_local / "page.html"), std::string(r.size, 'n'));
        EXPECT_EQ(file_mode(remote_local / "page.html"), 0644u);
        // A name holding ".brkpart" would be an upload's side file that was neither renamed into
        // place nor removed.
        for (const auto& e : fs::directory_iterator(remote_local))
            EXPECT_EQ(e.path().filename().string().find(".brkpart"), std::string::npos) << e.path();
        fs::remove_all(remote_local);
    }
}

}  // namespace
}  // namespace bf
