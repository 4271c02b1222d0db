// Connections whose server process is killed under a command, next to
// healthy ones: each session closes only descriptors of its own, once, so
// that a number freed by a lost connection and taken by another file (an
// IPC client, another server's socket, a store file) stays that file's.
#include "ssh_test_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace bf::testing {
namespace {

// The descriptors open in this process.
std::set<int> open_descriptors() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) out.insert(fd);
    }
    ::closedir(d);
    return out;
}

// Files holding the lowest free descriptor numbers, each knowing which
// file it is: a number closed under it shows as gone or as another file.
class Sentinels {
public:
    Sentinels(const TempDir& dir, const std::string& name, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string path = (dir / (name + "-" + std::to_string(i))).string();
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            struct stat st{};
            if (fd >= 0 && ::fstat(fd, &st) == 0) held_.push_back({fd, st.st_ino});
        }
    }
    ~Sentinels() {
        for (auto [fd, ino] : held_)
            if (intact(fd, ino)) ::close(fd);
    }
    // The numbers whose file is no longer the one opened there.
    std::vector<int> broken() const {
        std::vector<int> out;
        for (auto [fd, ino] : held_)
            if (!intact(fd, ino)) out.push_back(fd);
        return out;
    }
    std::size_t size() const { return held_.size(); }

private:
    static bool intact(int fd, ino_t ino) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 && st.st_ino == ino && S_ISREG(st.st_mode);
    }
    std::vector<std::pair<int, ino_t>> held_;
};

// Runs `command` and says whether it ended in a lost connection.
bool lost_running(SSHSession& s, const std::string& command) {
    try {
        s.execute(command, ExecOptions{.realtime = false, .timeout = Seconds(30)});
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "CONN_LOST") << e.message;
        return true;
    }
    return false;
}

std::string output_of(SSHSession& s, const std::string& command) {
    auto msgs = s.execute(command, ExecOptions{.realtime = false, .timeout = Seconds(30)});
    const json* r = find_type(msgs, "result");
    return r ? (*r)["stdout"].get<std::string>() : "(no result)";
}

// A session whose server process is killed by its own command (kill -9
// $PPID), then a healthy session, the lost one (reconnecting) and the
// healthy one again, three rounds: every command works, the files that took
// the freed numbers meanwhile are never closed under them, and once both
// sessions are gone no descriptor of theirs is left open.
TEST(LostConnection, EachSessionClosesOnlyItsOwnDescriptorsOnce) {
    {
        // libssh and the crypto library open what they keep for good on
        // first use.
        auto warm = connected_session();
        warm->disconnect();
    }
    TempDir dir;
    const std::set<int> before = open_descriptors();
    {
        auto lost = connected_session();
        auto healthy = connected_session();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(lost_running(*lost, "kill -9 $PPID; sleep 5"));
            // The numbers the lost connection let go of, taken by files.
            Sentinels sentinels(dir, "round" + std::to_string(round), 4);
            ASSERT_EQ(sentinels.size(), 4u);
            EXPECT_EQ(output_of(*healthy, "echo healthy"), "healthy\n");
            EXPECT_EQ(output_of(*lost, "echo back"), "back\n");
            EXPECT_EQ(output_of(*healthy, "echo still"), "still\n");
            EXPECT_EQ(sentinels.broken(), std::vector<int>{}) << "closed under the file that held the number";
            lost->disconnect();
            EXPECT_EQ(sentinels.broken(), std::vector<int>{}) << "closed under the file that held the number";
            lost->connect(password_params());
        }
        lost->disconnect();
        healthy->disconnect();
    }
    std::set<int> left = open_descriptors();
    for (int fd : before) left.erase(fd);
    std::string named;
    for (int fd : left) {
        char target[256] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        named += std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
    }
    EXPECT_EQ(left, std::set<int>{}) << "descriptors the sessions left open:\n" << named;
}

}  // namespace
}  // namespace bf::testing
