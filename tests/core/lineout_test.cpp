// write_whole and write_lines: one write per text or per line, and what
// threads print at the same time never mixes.
#include "core/lineout.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace bf;

namespace {

// A packet socket pair: every write on [0] arrives as one record on [1].
struct Packets {
    int sv[2]{-1, -1};
    Packets() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    }
    ~Packets() {
        for (int fd : sv)
            if (fd >= 0) ::close(fd);
    }
    // Closes the writing end and returns every record written to it.
    std::vector<std::string> drain() {
        ::close(sv[0]);
        sv[0] = -1;
        std::vector<std::string> out;
        std::string buf(1 << 16, '\0');
        for (ssize_t n; (n = ::recv(sv[1], buf.data(), buf.size(), 0)) > 0;) out.emplace_back(buf.data(), n);
        return out;
    }
};

TEST(LineOutput, OneWritePerTextOrPerLine) {
    struct Case {
        std::string text;
        std::vector<std::string> whole, lines;
    };
    for (const Case& c : std::vector<Case>{
             {"", {}, {}},
             {"one\n", {"one\n"}, {"one\n"}},
             {"one\ntwo\n", {"one\ntwo\n"}, {"one\n", "two\n"}},
             {"one\n\nlast without end", {"one\n\nlast without end"}, {"one\n", "\n", "last without end"}},
             {"cr\rstays\r\n", {"cr\rstays\r\n"}, {"cr\rstays\r\n"}},
         }) {
        Packets whole, lines;
        EXPECT_EQ(write_whole(whole.sv[0], c.text), 0);
        EXPECT_EQ(write_lines(lines.sv[0], c.text), 0);
        EXPECT_EQ(whole.drain(), c.whole) << c.text;
        EXPECT_EQ(lines.drain(), c.lines) << c.text;
    }
}

TEST(LineOutput, ThreadsPrintingAtOnceNeverMixTheirLines) {
    constexpr int kThreads = 16, kRounds = 200;
    Packets p;
    std::thread reader;
    std::vector<std::string> got;
    // Drains while the writers run: the socket buffer is small.
    reader = std::thread([&] {
        std::string buf(1 << 16, '\0');
        for (ssize_t n; (n = ::recv(p.sv[1], buf.data(), buf.size(), 0)) > 0;) got.emplace_back(buf.data(), n);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            const std::string tag(100, static_cast<char>('a' + t));
            for (int r = 0; r < kRounds; ++r) write_lines(p.sv[0], tag + " first\n" + tag + " second\n");
        });
    for (auto& w : writers) w.join();
    ::shutdown(p.sv[0], SHUT_WR);
    reader.join();
    std::map<std::string, int> count;
    for (const auto& w : got) ++count[w];
    ASSERT_EQ(count.size(), 2u * kThreads);
    for (const auto& [line, n] : count) {
        EXPECT_EQ(n, kRounds) << line;
        EXPECT_TRUE(line == std::string(100, line[0]) + " first\n" || line == std::string(100, line[0]) + " second\n")
            << line;
    }
}

TEST(LineOutput, AFailedWriteReportsItsError) {
    ::signal(SIGPIPE, SIG_IGN);  // as the programs do at start
    Packets p;
    ::close(p.sv[1]);
    p.sv[1] = -1;
    EXPECT_EQ(write_lines(p.sv[0], "x\n"), EPIPE);
    EXPECT_EQ(write_whole(p.sv[0], "x\n"), EPIPE);
}

}  // namespace
