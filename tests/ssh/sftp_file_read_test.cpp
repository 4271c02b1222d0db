// The single download's reader against a stand-in SFTP server kept in
// memory: the content arrives whole and in order, or the read ends with an
// error that says what came; it never ends early with what it has.
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_file_read.hpp"
#include "support/standin_sftp_server.hpp"

#include <gtest/gtest.h>

namespace bf::testing {
namespace {

constexpr std::uint32_t CHUNK = 1000;

std::string content_of(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>('a' + (k * 7 + k / 13) % 26);
    return data;
}

struct Outcome {
    std::string data;  // what the reader handed over, from the offset
    std::optional<std::uint64_t> end;
    std::string error;  // what it threw
    bool out_of_step = false;
};

// Opens `path` as the caller does, reads it, and closes what is left open.
Outcome read_file(StandinSftpServer& s, const std::string& path, std::optional<std::uint64_t> size,
                  std::uint64_t offset = 0, std::size_t requests = 4) {
    RequestQueue& q = s;
    std::optional<std::string> handle;
    std::string fields;
    put_string(fields, path);
    put_u32(fields, FXF_READ);
    put_u32(fields, 0);
    q.request(FXP_OPEN, fields, [&](std::uint8_t type, Fields& f) {
        if (type == FXP_HANDLE) handle = f.str();
    });
    s.drain();
    EXPECT_TRUE(handle);
    FileRead read;
    read.remote = path;
    read.offset = offset;
    read.size = size;
    read.chunk = CHUNK;
    read.depth = ReadDepth{requests, 4, 0};
    Outcome out;
    try {
        out.end = read_remote_file(s, handle, read, [&](const char* p, std::size_t n) { out.data.append(p, n); }, {});
    } catch (const ReplyOutOfStep& e) {
        out.error = e.what();
        out.out_of_step = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    if (out.end && handle) {
        q.request(FXP_CLOSE, string_field(*handle), [](std::uint8_t, Fields&) {});
        s.drain();
    }
    return out;
}

TEST(FileRead, TheWholeContentArrivesInOrderAndItsHandleIsClosed) {
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<std::uint64_t> told;  // the size the open found
        std::uint64_t offset = 0;
        std::size_t read_most = ~std::size_t{0};
        bool end_as_empty_data = false;  // not an EOF status
    } cases[] = {
        {"empty", 0, 0},
        {"under one read", 999, 999},
        {"one read exactly", CHUNK, CHUNK},
        {"one byte past a read", CHUNK + 1, CHUNK + 1},
        {"many reads, more than are in flight", 12345, 12345},
        {"size unknown: read to the end", 12345, std::nullopt},
        {"resumed at an offset", 12345, 12345, 4321},
        {"resumed at the end", 5000, 5000, 5000},
        {"every read answered short: each asks on", 12345, 12345, 0, 333},
        {"short reads, size unknown", 4000, std::nullopt, 0, 999},
        {"the end told by DATA of no bytes", 4500, 4500, 0, ~std::size_t{0}, true},
        {"the end told by DATA of no bytes, size unknown", 4500, std::nullopt, 0, ~std::size_t{0}, true},
        // The file changed since it was looked at: read to its end.
        {"longer than its size: opened again to read on", 12345, 3000},
        {"longer by less than a read", 3500, 3000},
        {"shorter than its size: its end is where the server says", 2500, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s;
        const std::string data = content_of(c.size);
        s.files["/r/f"] = StandinNode{data};
        s.read_most = c.read_most;
        std::size_t most_waiting = 0;  // requests the server held at once
        s.before = [&](const StandinRequest&) { most_waiting = std::max(most_waiting, s.in_flight() + 1); };
        if (c.end_as_empty_data)
            s.tamper = [](const StandinRequest& r, StandinReply& a) {
                if (r.type != FXP_READ || a.type != FXP_STATUS) return;
                a = StandinReply{FXP_DATA, {}};
                put_string(a.body, "");
            };
        const Outcome out = read_file(s, "/r/f", c.told, c.offset);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.end, data.size());
        EXPECT_TRUE(out.data == data.substr(static_cast<std::size_t>(c.offset)));
        EXPECT_EQ(s.open_handles(), 0u);
        EXPECT_FALSE(s.dropped);
        // Never more reads in flight than it keeps, and the close behind
        // them; one handle at a time.
        EXPECT_LE(most_waiting, 4u + 1);
        EXPECT_EQ(s.most_open, 1u);
    }
}

// Whatever comes instead of the next read's answer ends the read with what
// came, the lane dropped; what was handed over is the content up to there.
TEST(FileRead, AWrongAnswerEndsTheReadWithWhatCame) {
    const std::string data = content_of(9000);
    struct Case {
        const char* name;
        std::function<void(const StandinRequest&, StandinReply&)> tamper;
        const char* says;
        bool out_of_step = true;
    } cases[] = {
        {"a READ answered with NAME",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 2) a.type = FXP_NAME;
         },
         "the server answered READ with NAME"},
        {"a READ answered with a HANDLE",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 0) a.type = FXP_HANDLE;
         },
         "the server answered READ with HANDLE"},
        {"DATA padded past its length",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 1) a.body.append(10, '\0');
         },
         "the server answered READ with a malformed DATA"},
        {"DATA cut short of its length",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 1) a.body.resize(a.body.size() - 1);
         },
         "the server answered READ with a malformed DATA"},
        {"DATA of more bytes than the read asked",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type != FXP_READ || r.nth != 1) return;
             a.body.clear();
             put_string(a.body, std::string(CHUNK + 1, 'x'));
         },
         "the server answered READ with a malformed DATA"},
        {"DATA too short for its length",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 1) a.body = "ab";
         },
         "the server answered READ with a malformed DATA"},
        {"a read refused",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type != FXP_READ || r.nth != 3) return;
             a = StandinReply{};
             put_u32(a.body, FX_PERMISSION_DENIED);
             put_string(a.body, "no reading here");
             put_string(a.body, "");
         },
         "SFTP read failed: no reading here", false},
        {"a STATUS too short for its code",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_READ && r.nth == 3) a = StandinReply{FXP_STATUS, "ab"};
         },
         "SFTP read failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s;
        s.files["/r/f"] = StandinNode{data};
        s.tamper = c.tamper;
        const Outcome out = read_file(s, "/r/f", data.size());
        EXPECT_FALSE(out.end);
        EXPECT_NE(out.error.find(c.says), std::string::npos) << out.error;
        EXPECT_EQ(out.out_of_step, c.out_of_step);
        EXPECT_TRUE(s.dropped);
        EXPECT_LT(out.data.size(), data.size());
        EXPECT_TRUE(out.data == data.substr(0, out.data.size()));
    }
}

// A server that answers a later read first is refused, not misread: what
// it sent would land at the wrong place.
TEST(FileRead, AnswersOutOfOrderAreRefused) {
    const std::string data = content_of(9000);
    StandinSftpServer s;
    s.files["/r/f"] = StandinNode{data};
    int picks = 0;
    s.pick = [&](std::size_t waiting) { return ++picks == 4 && waiting > 1 ? 1 : 0; };
    const Outcome out = read_file(s, "/r/f", data.size());
    EXPECT_FALSE(out.end);
    EXPECT_TRUE(out.out_of_step);
    EXPECT_NE(out.error.find("out of order"), std::string::npos) << out.error;
    EXPECT_TRUE(s.dropped);
    EXPECT_TRUE(out.data == data.substr(0, out.data.size()));
}

// The connection going at any request ends the read with it: never a
// success with what had arrived.
TEST(FileRead, ACutAtAnyPointEndsTheReadWithTheCut) {
    const std::string data = content_of(9000);
    for (std::size_t at = 1; at < 14; ++at) {  // past the OPEN, to the CLOSE
        SCOPED_TRACE(at);
        StandinSftpServer s;
        s.files["/r/f"] = StandinNode{data};
        s.cut_at = at;
        const Outcome out = read_file(s, "/r/f", data.size());
        if (out.end) {
            // Every read was answered before the cut: the content is whole.
            EXPECT_TRUE(out.data == data);
            continue;
        }
        EXPECT_NE(out.error.find("SSH connection lost"), std::string::npos) << out.error;
        EXPECT_TRUE(s.dropped);
        EXPECT_TRUE(out.data == data.substr(0, out.data.size()));
    }
}

// A file found longer than its size at the open is opened again to read on:
// only while it is a regular file still, and the open must give a handle.
TEST(FileRead, OpeningAgainToReadOnIsCheckedLikeTheFirstOpen) {
    const std::string data = content_of(6000);
    struct Case {
        const char* name;
        std::function<void(const StandinRequest&, StandinReply&)> tamper;
        const char* says;
    } cases[] = {
        {"no longer there",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type != FXP_STAT) return;
             a = StandinReply{};
             put_u32(a.body, FX_NO_SUCH_FILE);
             put_string(a.body, "gone");
             put_string(a.body, "");
         },
         "Cannot open remote /r/f again: No such file"},
        {"a folder now",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type != FXP_STAT) return;
             a.body.clear();
             put_u32(a.body, ATTR_PERMISSIONS);
             put_u32(a.body, 0040755);
         },
         "Cannot open remote /r/f again: it is no longer a regular file"},
        {"STAT answered with DATA",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_STAT) a.type = FXP_DATA;
         },
         "Cannot open remote /r/f again: the server answered STAT with DATA"},
        {"the open answered with ATTRS",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_OPEN && r.nth == 1) a.type = FXP_ATTRS;
         },
         "Cannot open remote /r/f again: the server answered OPEN with ATTRS"},
        {"a handle that cannot be read",
         [](const StandinRequest& r, StandinReply& a) {
             if (r.type == FXP_OPEN && r.nth == 1) a.body = "ab";
         },
         "Cannot open remote /r/f again: the server answered OPEN with a malformed HANDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s;
        s.files["/r/f"] = StandinNode{data};
        s.tamper = c.tamper;
        const Outcome out = read_file(s, "/r/f", 2000);
        EXPECT_FALSE(out.end);
        EXPECT_NE(out.error.find(c.says), std::string::npos) << out.error;
        EXPECT_TRUE(s.dropped);
        EXPECT_TRUE(out.data == data.substr(0, out.data.size()));
    }
}

}  // namespace
}  // namespace bf::testing
