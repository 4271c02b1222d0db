// The steps of a batch of downloads against a stand-in SFTP server kept in
// memory: each file is handed over whole as it is on the server, or fails
// with an error that says why, and every handle opened is closed.
#include "ssh/sftp_get_batch.hpp"
#include "support/standin_sftp_server.hpp"

#include <gtest/gtest.h>

#include <map>

namespace bf::testing {
namespace {

class GetBatchSteps : public ::testing::Test {
protected:
    // Files around the read sizes, one empty.
    void SetUp() override {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32 * 1024 - 1}, std::size_t{32 * 1024},
                                 std::size_t{32 * 1024 + 1}, std::size_t{100000}}) {
            const std::string path = "/r/f" + std::to_string(paths.size());
            std::string data(size, '\0');
            for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>('a' + (k * 7 + paths.size()) % 26);
            server.files[path] = StandinNode{data, 0100644, STANDIN_LOGIN, 100, 5};
            paths.push_back(path);
            sizes.push_back(size);
        }
        server.files["/r/other"] = StandinNode{"another file", 0100644, STANDIN_LOGIN, 100, 5};
    }

    struct Outcome {
        std::vector<std::optional<std::string>> results;
        std::map<std::size_t, std::string> delivered;
    };
    Outcome run(StandinSftpServer& s, GetBatch::Setup setup = small_setup()) {
        Outcome out;
        GetBatch::Delivery deliver = [&](std::size_t i, std::string&& content) {
            EXPECT_FALSE(out.delivered.count(i)) << "delivered twice: " << paths[i];
            out.delivered[i] = std::move(content);
        };
        GetBatch batch(s, paths, sizes, deliver, setup);
        batch.run();
        out.results = batch.results();
        return out;
    }
    static GetBatch::Setup small_setup() {
        GetBatch::Setup s;
        s.requests_per_lane = 4;  // replies are taken while the batch is still queuing
        s.byte_bound = 64 * 1024;
        return s;
    }
    StandinSftpServer fresh() const {
        StandinSftpServer s;
        s.files = server.files;
        return s;
    }
    const std::string& content(std::size_t i) const { return server.files.at(paths[i]).data; }

    StandinSftpServer server;
    std::vector<std::string> paths;
    std::vector<std::uint64_t> sizes;
};

TEST_F(GetBatchSteps, EveryFileArrivesWholeAndEveryHandleIsClosed) {
    struct Case {
        const char* name;
        std::size_t read_most;
        std::optional<std::uint64_t> announced_read;  // limits@openssh.com
    } cases[] = {
        {"reads answered whole", ~std::size_t{0}, std::nullopt},
        {"every read answered short: the rest is asked", 1000, std::nullopt},
        {"the read size the server announces", ~std::size_t{0}, 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s = fresh();
        s.read_most = c.read_most;
        GetBatch::Setup setup = small_setup();
        if (c.announced_read) {
            s.announced_handles = 100;
            s.announced_read = *c.announced_read;
            setup.ask_limits = true;
        }
        const Outcome got = run(s, setup);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_FALSE(got.results[i]) << paths[i] << ": " << *got.results[i];
            ASSERT_TRUE(got.delivered.count(i)) << paths[i];
            EXPECT_EQ(got.delivered.at(i), content(i)) << paths[i];
        }
        EXPECT_EQ(s.open_handles(), 0u);
        // No read goes past the size: 100,000 bytes take four reads of
        // 32 KiB, two of 64 KiB.
        if (c.read_most == ~std::size_t{0}) {
            EXPECT_EQ(s.taken(FXP_READ), c.announced_read ? 1 + 1 + 1 + 1 + 2 : 1 + 1 + 1 + 2 + 4);
        }
    }
}

// One file's chain goes wrong: that file fails with words that say how (or,
// for an end of file before the size, is handed over as far as it goes),
// the others arrive whole, and no handle stays open.
TEST_F(GetBatchSteps, WhatGoesWrongInOneChainEndsOnlyItsFile) {
    const std::size_t one = 5;  // /r/f5, 100,000 bytes
    auto retype = [](std::uint8_t request, std::uint8_t as, int nth = 0) {
        return [=](const StandinRequest& r, StandinReply& reply) {
            if (r.type == request && r.path == "/r/f5" && r.nth >= nth) {
                reply.type = as;
                if (as == FXP_HANDLE || as == FXP_DATA) reply.body.resize(2);  // too short for a string
            }
        };
    };
    struct Case {
        const char* name;
        std::function<void(StandinSftpServer&)> set_up;
        const char* error;                        // the file's result, as it starts; none: handed over
        std::optional<std::size_t> delivered_as;  // the bytes handed over
    };
    const std::vector<Case> cases = {
        {"OPEN refused", [](StandinSftpServer& s) { s.refuse = Refusal{FXP_OPEN, "/r/f5", 0, FX_PERMISSION_DENIED}; },
         "Cannot open remote /r/f5: Permission denied", std::nullopt},
        {"OPEN answered with ATTRS",
         [&](StandinSftpServer& s) { s.tamper = retype(FXP_OPEN, FXP_ATTRS); },
         "Cannot open remote /r/f5: the server answered OPEN with ATTRS", std::nullopt},
        {"OPEN answered with a malformed HANDLE",
         [&](StandinSftpServer& s) { s.tamper = retype(FXP_OPEN, FXP_HANDLE); },
         "Cannot open remote /r/f5: the server answered OPEN with a malformed HANDLE", std::nullopt},
        {"READ answered with NAME", [&](StandinSftpServer& s) { s.tamper = retype(FXP_READ, FXP_NAME, 2); },
         "Cannot read remote /r/f5: the server answered READ with NAME", std::nullopt},
        {"READ answered with a malformed DATA",
         [&](StandinSftpServer& s) { s.tamper = retype(FXP_READ, FXP_DATA); },
         "Cannot read remote /r/f5: the server answered READ with a malformed DATA", std::nullopt},
        {"READ answered with more than was asked",
         [](StandinSftpServer& s) {
             s.tamper = [](const StandinRequest& r, StandinReply& reply) {
                 if (r.type == FXP_READ && r.path == "/r/f5" && reply.type == FXP_DATA) {
                     reply.body.clear();
                     put_string(reply.body, std::string(40 * 1024, 'x'));
                 }
             };
         },
         "Cannot read remote /r/f5: the server sent 40960 bytes for a read of", std::nullopt},
        {"READ refused", [](StandinSftpServer& s) { s.refuse = Refusal{FXP_READ, "/r/f5", 1, FX_FAILURE}; },
         "Cannot read remote /r/f5: Failure", std::nullopt},
        {"FSTAT answered with DATA", [&](StandinSftpServer& s) { s.tamper = retype(FXP_FSTAT, FXP_DATA); },
         "Cannot look at remote /r/f5: the server answered FSTAT with DATA", std::nullopt},
        {"FSTAT refused", [](StandinSftpServer& s) { s.refuse = Refusal{FXP_FSTAT, "/r/f5", 0, FX_FAILURE}; },
         "Not reading remote /r/f5: it could not be looked at once opened", std::nullopt},
        {"LSTAT answered with HANDLE", [&](StandinSftpServer& s) { s.tamper = retype(FXP_LSTAT, FXP_HANDLE); },
         "Cannot look at remote /r/f5: the server answered LSTAT with HANDLE", std::nullopt},
        {"a link put in its place between LSTAT and OPEN",
         [](StandinSftpServer& s) {
             s.before = [&s](const StandinRequest& r) {
                 if (r.type == FXP_OPEN && r.path == "/r/f5") s.files["/r/f5"] = standin_link("other");
             };
         },
         "Not reading remote /r/f5: it was replaced by a symbolic link since it was listed", std::nullopt},
        {"an end of file before the size: the content ends there",
         [](StandinSftpServer& s) {
             s.tamper = [](const StandinRequest& r, StandinReply& reply) {
                 Fields f(r.fields);
                 f.view();
                 if (r.type == FXP_READ && r.path == "/r/f5" && f.u64() >= 64 * 1024) {
                     reply = {};
                     put_u32(reply.body, FX_EOF);
                     put_string(reply.body, "");
                     put_string(reply.body, "");
                 }
             };
         },
         nullptr, std::size_t{64 * 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s = fresh();
        c.set_up(s);
        const Outcome got = run(s);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            if (i != one) {
                EXPECT_FALSE(got.results[i]);
                EXPECT_EQ(got.delivered.count(i) ? got.delivered.at(i) : "(none)", content(i));
                continue;
            }
            if (c.error) {
                ASSERT_TRUE(got.results[i]);
                EXPECT_EQ(got.results[i]->substr(0, std::string(c.error).size()), c.error) << *got.results[i];
                EXPECT_FALSE(got.delivered.count(i));
            } else {
                EXPECT_FALSE(got.results[i]) << *got.results[i];
                ASSERT_TRUE(got.delivered.count(i));
                EXPECT_EQ(got.delivered.at(i), content(i).substr(0, *c.delivered_as));
            }
        }
        // A reply to OPEN that names no handle may still have opened one:
        // the channel is not used again.
        EXPECT_TRUE(s.open_handles() == 0 || s.dropped) << s.open_handles();
    }
}

// The connection going at any point: the files handed over before are
// whole and done, every other one fails with the connection's end.
TEST_F(GetBatchSteps, ACutAtAnyPointFailsExactlyTheFilesNotHandedOver) {
    std::size_t requests = 0;
    {
        StandinSftpServer whole = fresh();
        run(whole);
        requests = whole.answered;
    }
    ASSERT_GT(requests, 20u);
    for (std::size_t cut = 0; cut < requests; ++cut) {
        SCOPED_TRACE("cut before request " + std::to_string(cut));
        StandinSftpServer s = fresh();
        s.cut_at = cut;
        const Outcome got = run(s);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            if (got.delivered.count(i)) {
                EXPECT_EQ(got.delivered.at(i), content(i));
                EXPECT_FALSE(got.results[i]);
            } else {
                EXPECT_EQ(got.results[i], "SSH connection lost: test cut");
            }
        }
    }
}

// A server that answers in another order than asked (and short): each
// reply still goes to its own file's place.
TEST_F(GetBatchSteps, AnsweredOutOfOrderTheFilesAreStillWhole) {
    StandinSftpServer s = fresh();
    s.read_most = 5000;
    std::size_t turn = 0;
    s.pick = [&](std::size_t waiting) { return (turn++ * 7) % waiting; };  // any order
    const Outcome got = run(s);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(got.results[i]) << paths[i] << ": " << *got.results[i];
        EXPECT_EQ(got.delivered.count(i) ? got.delivered.at(i) : "(none)", content(i)) << paths[i];
    }
    EXPECT_EQ(s.open_handles(), 0u);
}

}  // namespace
}  // namespace bf::testing
