// Syncs over a real SFTP channel in which a file is swapped for a symbolic
// link between the scan and its transfer, on either side: the link is never
// followed, the file is skipped with a message and the other files arrive.
#include "ssh/ssh_session.hpp"
#include "ssh/ssh_test_util.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"
#include "sync/sftp_remote.hpp"
#include "sync/sync_handler.hpp"
#include "sync_replies.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

// The session's remote side, with `before_transfer` run once, right before
// the first file is read: the moment between scan and read.
class PausingRemote : public RemoteFs {
public:
    PausingRemote(std::unique_ptr<RemoteFs> inner, std::function<void()> hook)
        : in_(std::move(inner)), hook_(std::move(hook)) {}
    std::vector<DirEntry> listdir(const std::string& p) override { return in_->listdir(p); }
    std::optional<std::string> readlink(const std::string& p) override { return in_->readlink(p); }
    void put(const std::string& l, const std::string& r, double m) override {
        pause();
        in_->put(l, r, m);
    }
    void put_copy(const FileCopy& f) override {
        pause();
        in_->put_copy(f);
    }
    void get(const std::string& r, const std::string& l, bool d) override {
        pause();
        in_->get(r, l, d);
    }
    void get_copy(const FileCopy& f, const std::string& l) override {
        pause();
        in_->get_copy(f, l);
    }
    void remove(const std::string& p) override { in_->remove(p); }
    void mkdir(const std::string& p) override { in_->mkdir(p); }
    void rmdir(const std::string& p) override { in_->rmdir(p); }
    void close() override { in_->close(); }
    std::optional<std::string> attributes_not_kept() const override { return in_->attributes_not_kept(); }
    std::optional<std::uint32_t> login_uid() override { return in_->login_uid(); }
    std::vector<DirListing> listdirs(const std::vector<std::string>& p) override { return in_->listdirs(p); }
    std::vector<LinkRead> readlinks(const std::vector<std::string>& p) override {
        return in_->readlinks(p);
    }
    std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& p) override { return in_->mkdirs(p); }
    std::vector<std::optional<std::string>> put_many(const FileCopies& f) override {
        pause();
        return in_->put_many(f);
    }
    std::vector<std::optional<std::string>> get_many(const FileCopies& f, const Delivery& d) override {
        pause();
        return in_->get_many(f, d);
    }

private:
    void pause() {
        if (hook_) std::exchange(hook_, {})();
    }
    std::unique_ptr<RemoteFs> in_;
    std::function<void()> hook_;
};

class PausingTarget : public SyncTarget {
public:
    PausingTarget(SSHSession& s, std::function<void()> hook) : inner_(s), hook_(std::move(hook)) {}
    bool transport_active() override { return inner_.transport_active(); }
    std::unique_ptr<RemoteFs> open_remote() override {
        return std::make_unique<PausingRemote>(inner_.open_remote(), hook_);
    }

private:
    SessionSyncTarget inner_;
    std::function<void()> hook_;
};

json run_sync(SyncTarget& target, const json& request) {
    const std::vector<json> out = replies_of([&](Socket& daemon_side) {
        run_sync_request(daemon_side, target, SyncRequest.validate(request), "web", get_logger("brackenfold.daemon"))
            .send();
    });
    return out.empty() ? json() : out.back();
}

void chown_to_login(const fs::path& p) {
    const passwd* pw = ::getpwnam(sshd().user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// Per direction and size (a batch's small file, a large file on its own):
// the file the scan saw is replaced by a link to a private file outside the
// tree before it is read.
TEST(SwappedFiles, AFileSwappedForALinkAfterTheScanIsSkippedWithAMessage) {
    auto& d = sshd();
    struct Row {
        const char* direction;
        std::size_t size;
    };
    const Row rows[] = {{"download", 1000}, {"download", 300 * 1024}, {"upload", 1000}, {"upload", 300 * 1024}};
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.direction) + " of " + std::to_string(r.size) + " bytes");
        const bool upload = std::string(r.direction) == "upload";
        TempDir tmp;
        const std::string name = "/swap-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        const std::string remote_dir = d.data_dir() + name;
        const fs::path remote_local = d.data_dir_local() + name;
        const fs::path local = tmp / "tree";
        const fs::path src = upload ? local : remote_local;
        const fs::path dst = upload ? remote_local : local;
        fs::create_directories(src / "sub");
        fs::create_directories(dst);
        write_all(src / "ok.txt", "fine");
        write_all(src / "sub" / "victim", std::string(r.size, 'v'));
        // What the login may read and the tree must never carry.
        const fs::path secret = (upload ? tmp.path() : fs::path(d.data_dir_local())) / ("secret-" + std::to_string(index));
        write_all(secret, std::string(r.size, 's'));
        fs::permissions(secret, fs::perms(0600));
        if (!upload) {
            for (const auto& p : {remote_local, remote_local / "sub", remote_local / "ok.txt",
                                  remote_local / "sub" / "victim", secret})
                chown_to_login(p);
        } else {
            chown_to_login(remote_local);
        }
        auto session = connected_session();
        PausingTarget target(*session, [&] {
            fs::remove(src / "sub" / "victim");
            fs::create_symlink(secret, src / "sub" / "victim");
            if (!upload) chown_to_login(src / "sub" / "victim");
        });
        const json request{{"type", "sync"},
                           {"local_dir", local.string()},
                           {"remote_dir", remote_dir},
                           {"direction", r.direction}};
        const json reply = run_sync(target, request);
        ASSERT_EQ(reply["type"], "sync_complete") << reply.dump();
        const std::string victim = (upload ? local.string() : remote_dir) + "/sub/victim";
        const std::string why = upload ? "Not reading " + victim + ": it was replaced by a symbolic link since it was scanned"
                                       : "Not reading remote " + victim +
                                             ": it was replaced by a symbolic link since it was listed";
        ASSERT_EQ(reply["report"]["errors"].size(), 1u) << reply.dump();
        EXPECT_NE(reply["report"]["errors"][0].get<std::string>().find(why), std::string::npos) << reply.dump();
        EXPECT_EQ(read_all(dst / "ok.txt"), "fine");
        EXPECT_FALSE(fs::exists(dst / "sub" / "victim"));
        for (const auto& e : fs::recursive_directory_iterator(dst))
            EXPECT_EQ(e.path().filename().string().find(".brkpart"), std::string::npos) << e.path();
        fs::remove_all(remote_local);
        fs::remove(secret);
    }
}

}  // namespace
}  // namespace bf
