// Listings from an SFTP server that never ends them, or answers without
// names (scripts/standin-sftp.py as the test server's sftp subsystem): each
// ends with a clear error at its bound, and the session serves the next
// request.
#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <functional>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;

TestSshd& odd_server() {
    static TestSshd server("openssh-oddsftp");
    if (!server.running()) server.start();
    return server;
}

std::unique_ptr<SSHSession> odd_session(const SftpLimits& limits) {
    auto s = std::make_unique<SSHSession>();
    s->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    s->connect(password_params(odd_server()));
    s->set_sftp_limits(limits);
    return s;
}

// What a listing of `dir` ended with: its entries' count or the error text.
struct Listed {
    std::size_t entries = 0;
    std::string error;
};

Listed batched(SftpClient& c, const std::vector<std::string>& dirs) {
    Listed out;
    try {
        for (const auto& l : c.listdirs(dirs)) {
            if (l.error && out.error.empty()) out.error = *l.error;
            out.entries += l.entries.size();
        }
    } catch (const SftpStopped& e) {
        out.error = e.what();
    }
    return out;
}

Listed single(SftpClient& c, const std::vector<std::string>& dirs) {
    Listed out;
    for (const auto& d : dirs) {
        try {
            out.entries += c.listdir(d).size();
        } catch (const std::exception& e) {
            out.error = e.what();
            break;
        }
    }
    return out;
}

struct OddCase {
    const char* name;
    std::vector<std::string> dirs;  // last components, under /odd
    SftpLimits limits;
    const char* error;  // what the listing ends with
};

class OddListing : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddListing, EndsWithAClearErrorAndTheSessionGoesOn) {
    const OddCase& c = GetParam();
    auto s = odd_session(c.limits);
    std::vector<std::string> dirs;
    for (const auto& d : c.dirs) dirs.push_back("/odd/" + d);
    for (auto* way : {&batched, &single}) {
        SCOPED_TRACE(way == &batched ? "listdirs" : "listdir");
        auto sftp = s->open_sftp();
        const Listed got = (*way)(*sftp, dirs);
        EXPECT_THAT(got.error, HasSubstr(c.error));
        // The entries kept stay within the bound the error names.
        EXPECT_LE(got.entries, std::min(c.limits.listing_entries * dirs.size(), c.limits.client_entries));
        sftp.reset();
        // The next client lists a well-behaved directory.
        auto next_client = s->open_sftp();
        const Listed next = batched(*next_client, {"/odd/plain"});
        EXPECT_EQ(next.error, "");
        EXPECT_EQ(next.entries, 1u);
    }
}

SftpLimits limits(std::size_t listing, std::size_t client, std::size_t bytes = 256u << 20) {
    SftpLimits l;
    l.listing_entries = listing;
    l.client_entries = client;
    l.client_bytes = bytes;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, OddListing,
    ::testing::Values(
        OddCase{"EndlessPastOneListing", {"endless"}, limits(5000, 1'000'000),
                "The listing of /odd/endless holds more than 5000 entries; it was stopped there."},
        OddCase{"EndlessPastTheClientsEntries", {"a/endless", "b/endless", "c/endless"}, limits(1'000'000, 7000),
                "The remote listings hold more than 7000 entries; listing was stopped at /odd/"},
        OddCase{"EndlessPastTheClientsBytes", {"endless"}, limits(1'000'000, 1'000'000, 1u << 20),
                "The remote listings hold more than 1 MiB; listing was stopped at /odd/endless."},
        OddCase{"EmptyReplies", {"empty-names"}, SftpLimits{}, "/odd/empty-names"}),
    [](const auto& info) { return std::string(info.param.name); });

// Work whose requester has gone stops while the server is still answering.
TEST(OddListingStop, AListingStopsWhenItsRequesterGoes) {
    auto s = odd_session(SftpLimits{});
    auto sftp = s->open_sftp();
    std::atomic<int> asked{0};
    // Gone from the second question on: the listing was under way.
    sftp->stop_when([&asked] { return ++asked > 1; });
    for (const std::string dir : {"/odd/endless", "/odd/endless-slow"}) {
        asked = 0;
        try {
            sftp->listdirs({dir});
            ADD_FAILURE() << dir << " listed to an end";
        } catch (const SftpStopped& e) {
            EXPECT_THAT(e.what(), HasSubstr("its requester went away")) << dir;
        }
    }
    sftp->stop_when({});
    EXPECT_EQ(batched(*sftp, {"/odd/plain"}).entries, 1u);
}

// A listing's handle is closed without waiting for the answer, which a
// later flight on the channel takes. A close that fails changes nothing
// (the listing was whole); a server that ends there fails the next work
// of the client with an error, and the session serves the next client.
TEST(OddSftpCloses, AnOwedCloseIsTakenLaterWhateverItsAnswer) {
    struct Case {
        const char* name;
        const char* dir;
        bool channel_survives;
    } cases[] = {
        {"an owed close that fails", "close-fails", true},
        {"a cut with the close owed", "close-cut", false},
    };
    auto s = odd_session(SftpLimits{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sftp = s->open_sftp();
        const Listed first = batched(*sftp, {std::string("/odd/") + c.dir});
        EXPECT_EQ(first.error, "");
        EXPECT_EQ(first.entries, 1u);
        if (c.channel_survives) {
            // The next batch and a single call, each reading its replies.
            EXPECT_EQ(batched(*sftp, {"/odd/plain", std::string("/odd/") + c.dir}).entries, 2u);
            EXPECT_EQ(single(*sftp, {"/odd/plain"}).entries, 1u);
            EXPECT_EQ(batched(*sftp, {"/odd/plain"}).entries, 1u);
        } else {
            EXPECT_THROW(sftp->listdir("/odd/plain"), SftpIOError);
        }
        sftp->close();
        auto next_client = s->open_sftp();
        EXPECT_EQ(batched(*next_client, {"/odd/plain"}).entries, 1u);
        EXPECT_EQ(single(*next_client, {"/odd/plain"}).entries, 1u);
    }
}

// A server that holds only so many handles lists every directory of a big
// batch when the client keeps within them on each channel (closes not yet
// answered included); beyond, it refuses some.
TEST(OddSftpCloses, ABatchKeepsWithinTheHandlesOfEachServer) {
    std::vector<std::string> dirs;
    for (int i = 0; i < 60; ++i) dirs.push_back("/odd/few-handles-" + std::to_string(i));
    for (std::size_t bound : {4u, 64u}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        SftpLimits l;
        l.handles_per_lane = bound;
        auto s = odd_session(l);
        auto sftp = s->open_sftp();
        const auto listings = sftp->listdirs(dirs);
        std::size_t refused = 0;
        for (const auto& listing : listings) {
            if (listing.error) ++refused;
            else EXPECT_EQ(listing.entries.size(), 1u);
        }
        if (bound <= 4) EXPECT_EQ(refused, 0u);
        else EXPECT_GT(refused, 0u);
    }
}

// A file found longer or shorter than its size said (it changed while it
// was read) is read to its end, though its close went out in the flight of
// the read that was to find the end there.
TEST(OddFiles, AFileThatChangedSizeWhileReadIsReadToItsEnd) {
    auto s = odd_session(SftpLimits{});
    TempDir local;
    std::string content;  // as scripts/standin-sftp.py serves it
    while (content.size() < 3000) content += "0123456789abcdef";
    content.resize(3000);
    for (const std::string name : {"grown", "shrunk"}) {
        SCOPED_TRACE(name);
        const std::string dest = (local / name).string();
        const auto msgs = s->download("/odd/" + name, dest);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back()["type"], "transfer_complete");
        EXPECT_EQ(msgs.back()["bytes"], content.size());
        EXPECT_EQ(read_all(dest), content);
    }
    EXPECT_EQ(batched(*s->open_sftp(), {"/odd/plain"}).entries, 1u);
}

}  // namespace
}  // namespace bf::testing
