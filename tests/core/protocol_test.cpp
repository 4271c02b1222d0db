#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace bf {
namespace {

// A connected pair of Unix-domain stream sockets; the reading end has a
// time-out so a broken reader fails instead of hanging the run.
struct Pair {
    Socket reader;
    Socket writer;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        reader = Socket(fds[0]);
        writer = Socket(fds[1]);
        reader.set_timeout(Seconds(10));
        writer.set_timeout(Seconds(10));
    }
};

TEST(Protocol, RoundTripKeepsContentAndOrder) {
    Pair p;
    json msg = json::object();
    msg["type"] = "output";
    msg["data"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 line\nnext";
    msg["n"] = 1.0;
    send_message(p.writer, msg);
    auto got = recv_message(p.reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json_wire(*got), json_wire(msg));
}

TEST(Protocol, BytesThatAreNotUtf8ArriveExactly) {
    Pair p;
    send_message(p.writer, json{{"data", "a\xff" "b"}, {"path", "lat\xe9.txt"}, {"other", "lat\xef\xbf\xbd.txt"}});
    auto got = recv_message(p.reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["data"], "a\xff" "b");
    EXPECT_EQ((*got)["path"], "lat\xe9.txt");
    EXPECT_EQ((*got)["other"], "lat\xef\xbf\xbd.txt");
}

// Framing: whatever the write boundaries, the reader sees the same messages.
TEST(Protocol, FramingIndependentOfWriteBoundaries) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> want;  // wire form of each message
    };
    std::string big = "{\"d\":\"" + std::string(200000, 'z') + "\"}\n";
    std::vector<std::string> big_chunks;
    for (std::size_t i = 0; i < big.size(); i += 7001) big_chunks.push_back(big.substr(i, 7001));
    const Case cases[] = {
        {"two_in_one_write", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        {"split_bytewise", {"{", "\"a", "\"", ":", "1", "}", "\n"}, {"{\"a\":1}"}},
        {"split_across_two_messages", {"{\"a\":1}\n{\"b\"", ":2}\n{\"c\":3}", "\n"},
         {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}},
        {"crlf_and_blank_lines", {"\n  \n{\"a\":1}\r\n\r\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        {"large_in_many_writes", big_chunks, {big.substr(0, big.size() - 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::thread w([&] {
            for (const auto& chunk : c.writes) {
                p.writer.send_all(chunk);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            p.writer.close();
        });
        MessageReader reader(p.reader);
        for (const auto& want : c.want) {
            auto got = reader.next();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(json_wire(*got), want);
        }
        EXPECT_FALSE(reader.next().has_value());
        w.join();
    }
}

TEST(Protocol, BadLineRaisesAndConnectionStaysUsable) {
    auto nested = [](std::size_t levels) {
        return "{\"type\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    const std::string bad_lines[] = {
        "not json", "[1, 2]", "\"text\"", "42", "null", "{\"a\":", "{\"a\":\"\xff\"}", "{\"a\":1} trailing",
        // Nested past the depth limit: refused before a value is built.
        nested(MAX_JSON_DEPTH), nested(30000),
    };
    for (const auto& bad : bad_lines) {
        SCOPED_TRACE(bad);
        Pair p;
        p.writer.send_all(bad + "\n{\"ok\":true}\n");
        EXPECT_THROW(recv_message(p.reader), ProtocolError);
        auto got = recv_message(p.reader);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(json_wire(*got), "{\"ok\":true}");
    }
}

TEST(Protocol, OverlongLineIsSkippedWithoutBuffering) {
    constexpr std::size_t kMax = 1024;
    constexpr std::size_t kChunk = 65536;  // one read of the message layer
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t write_size;
    };
    const Case cases[] = {
        {"just_over_in_one_write", kMax + 1, 1 << 20},
        {"huge_in_small_writes", 8u << 20, 4096},
        {"huge_in_big_writes", 8u << 20, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::thread w([&] {
            std::string line(c.length, 'x');
            line[0] = '{';
            for (std::size_t i = 0; i < line.size(); i += c.write_size)
                p.writer.send_all(std::string_view(line).substr(i, c.write_size));
            p.writer.send_all("\n{\"after\":1}\n");
        });
        MessageReader reader(p.reader, kMax);
        EXPECT_THROW(reader.next(), ProtocolError);
        auto got = reader.next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(json_wire(*got), "{\"after\":1}");
        w.join();
        // The buffer never held much more than the cap plus one read (its
        // capacity is the high-water mark, with the usual growth slack).
        EXPECT_LE(p.reader.rbuf.capacity(), 2 * (kMax + kChunk));
    }
}

TEST(Protocol, LineAtTheCapIsAccepted) {
    constexpr std::size_t kMax = 1024;
    Pair p;
    std::string body = "{\"d\":\"" + std::string(kMax - 8, 'y') + "\"}";
    ASSERT_EQ(body.size(), kMax);
    p.writer.send_all(body + "\n");
    auto got = recv_message(p.reader, kMax);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["d"].get<std::string>().size(), kMax - 8);
}

TEST(Protocol, PeerCloseGivesNoValueAndDropsPartialLine) {
    Pair p;
    p.writer.send_all("{\"a\":1}\n{\"partial\":");
    p.writer.close();
    auto first = recv_message(p.reader);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(json_wire(*first), "{\"a\":1}");
    EXPECT_FALSE(recv_message(p.reader).has_value());
}

TEST(Protocol, SendToClosedPeerRaisesSocketError) {
    Pair p;
    p.reader.close();
    // Without MSG_NOSIGNAL this would kill the test program with SIGPIPE.
    EXPECT_THROW(
        {
            for (int i = 0; i < 4; ++i) send_message(p.writer, json{{"a", std::string(100000, 'q')}});
        },
        SocketError);
}

// A peer that refuses the connection sends one error line and closes; a
// send that then fails reports the peer's message, not the broken pipe.
TEST(Protocol, SendAfterARefusalReportsThePeersMessage) {
    struct Case {
        const char* name;
        std::string parting;  // what the peer wrote before closing
        bool refusal;
    };
    const Case cases[] = {
        {"refusal line", json_wire(json{{"type", "error"}, {"code", ERR_TOO_MANY_CONNECTIONS}, {"message", "full up"}}) + "\n",
         true},
        {"other error line", json_wire(json{{"type", "error"}, {"code", "OTHER"}, {"message", "no"}}) + "\n", false},
        {"nothing", "", false},
        {"a cut line", "{\"type\":\"error\",\"code\":\"TOO_MANY", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (!c.parting.empty()) p.reader.send_all(c.parting);
        p.reader.close();
        try {
            for (int i = 0; i < 4; ++i) send_message(p.writer, json{{"type", "ping"}});
            ADD_FAILURE() << "sent to a closed peer";
        } catch (const ConnectionRefusedByPeer& e) {
            EXPECT_TRUE(c.refusal);
            EXPECT_STREQ(e.what(), "full up");
        } catch (const SocketError&) {
            EXPECT_FALSE(c.refusal);
        }
    }
}

// A line over the cap is put to the gate once, with its first cap bytes; a
// yes lets that line (and only it) run up to the general limit.
TEST(Protocol, LongLineGateDecidesOncePerLine) {
    constexpr std::size_t kCap = 100;
    const std::string open = "{\"pass\":true,\"d\":\"";
    const std::string shut = "{\"pass\":false,\"d\":\"";
    auto line = [](const std::string& head, std::size_t n) { return head + std::string(n, 'x') + "\"}\n"; };
    Pair p;
    std::vector<std::string> heads;
    MessageReader reader(p.reader, kCap);
    reader.set_long_line_gate([&](std::string_view head) {
        heads.emplace_back(head);
        return head.substr(0, open.size()) == open;
    });
    std::thread w([&] {
        p.writer.send_all(line(open, 300000));  // passes, in many reads
        p.writer.send_all(line(shut, 300));     // refused
        p.writer.send_all(line(open, 50));      // under the cap: never asked
        p.writer.send_all(line(shut, 5000));    // refused again: the yes was for one line
        p.writer.send_all("{\"last\":1}\n");
    });
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["d"].get_ref<const std::string&>().size(), 300000u);
    EXPECT_THROW(reader.next(), ProtocolError);
    auto third = reader.next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ((*third)["d"], std::string(50, 'x'));
    EXPECT_THROW(reader.next(), ProtocolError);
    auto last = reader.next();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(json_wire(*last), "{\"last\":1}");
    w.join();
    ASSERT_EQ(heads.size(), 3u);
    for (const auto& h : heads) EXPECT_EQ(h.size(), kCap);
}

// Many small messages in one write are taken one by one without moving the
// rest of the buffer each time; message_pending sees what is left.
TEST(Protocol, ManyMessagesInOneWrite) {
    constexpr int kCount = 20000;
    std::string all;
    for (int i = 0; i < kCount; ++i) all += "{\"i\":" + std::to_string(i) + "}\n";
    Pair p;
    std::thread w([&] { p.writer.send_all(all); });
    for (int i = 0; i < kCount; ++i) {
        auto got = recv_message(p.reader);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ((*got)["i"], i);
        if (i + 1 < kCount && !message_pending(p.reader)) {
            // The rest has not all arrived yet: what is buffered holds no
            // whole line.
            EXPECT_EQ(p.reader.rbuf.find('\n', p.reader.rpos), std::string::npos);
        }
    }
    EXPECT_FALSE(message_pending(p.reader));
    w.join();
}

TEST(Protocol, ReadTimeOutRaisesSocketTimeout) {
    Pair p;
    p.reader.set_timeout(Seconds(0.1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(recv_message(p.reader), SocketTimeout);
    // Nothing is ever sent here: returning at all is the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A message that arrives later is still read whole.
    p.writer.send_all("{\"a\":");
    EXPECT_THROW(recv_message(p.reader), SocketTimeout);
    p.writer.send_all("1}\n");
    auto got = recv_message(p.reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json_wire(*got), "{\"a\":1}");
}

TEST(Protocol, DeadlineEndsALineThatTricklesIn) {
    Pair p;
    p.reader.set_timeout(Seconds(-1));
    p.reader.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    // One byte after another, never a line end: only the deadline ends the read.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load()) {
            p.writer.send_all("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_THROW(recv_message(p.reader), SocketTimeout);
    stop = true;
    trickle.join();
    // Without the deadline the rest of the line is read whole.
    p.reader.set_deadline(std::nullopt);
    p.reader.set_timeout(Seconds(10));
    p.writer.send_all("\n{\"a\":1}\n");
    EXPECT_THROW(recv_message(p.reader), ProtocolError);  // the x... line
    EXPECT_EQ(json_wire(recv_message(p.reader).value()), "{\"a\":1}");
}

TEST(Protocol, HugeReadTimeOutWaitsForTheMessage) {
    for (double huge : {1e10, 1e308, std::numeric_limits<double>::infinity()}) {
        Pair p;
        p.reader.set_timeout(Seconds(huge));
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            p.writer.send_all("{\"a\":1}\n");
        });
        auto got = recv_message(p.reader);
        later.join();
        ASSERT_TRUE(got.has_value()) << huge;
        EXPECT_EQ(json_wire(*got), "{\"a\":1}");
    }
}

}  // namespace
}  // namespace bf
