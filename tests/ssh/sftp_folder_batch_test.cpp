// Listings, link targets and new folders in batches against a stand-in
// SFTP server kept in memory: a folder is listed only when its listing was
// read to its end, and any reply of the wrong kind or shape is the error of
// the one path it answers, with every handle closed.
#include "ssh/sftp_folder_batch.hpp"
#include "support/standin_sftp_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace bf::testing {
namespace {

// What the batch counted; past `bytes_bound` it stops as a client's bound
// does.
struct Budget final : ListingBudget {
    std::size_t entries = 0, bytes = 0;
    std::size_t bytes_bound = ~std::size_t{0};
    std::map<std::string, std::size_t> last_nth;  // of each folder
    void count_entry(const std::string& dir, std::size_t nth, const DirEntry&) override {
        ++entries;
        last_nth[dir] = nth;
    }
    void count_bytes(const std::string& dir, std::size_t n) override {
        bytes += n;
        if (bytes > bytes_bound) throw SftpStopped("past the bound at " + dir);
    }
};

std::set<std::string> names_of(const DirListing& l) {
    std::set<std::string> out;
    for (const auto& e : l.entries) out.insert(e.name);
    return out;
}

class FolderBatch : public ::testing::Test {
protected:
    // Folders of no entry, of one, and of more than two replies of names.
    void SetUp() override {
        server.files["/r/empty"] = standin_dir();
        server.files["/r/one"] = standin_dir();
        server.files["/r/one/a"] = StandinNode{"x"};
        server.files["/r/many"] = standin_dir();
        for (int i = 0; i < 250; ++i) server.files["/r/many/n" + std::to_string(i)] = StandinNode{"y"};
        server.files["/r/many/twice"] = StandinNode{"z", 0100644, STANDIN_LOGIN, 100, 0, 2};
    }
    StandinSftpServer fresh() const {
        StandinSftpServer s;
        s.files = server.files;
        return s;
    }
    std::set<std::string> want(const std::string& dir) const {
        std::set<std::string> out;
        for (const auto& [p, n] : server.files)
            if (p.rfind(dir + "/", 0) == 0 && p.find('/', dir.size() + 1) == std::string::npos)
                out.insert(p.substr(dir.size() + 1));
        return out;
    }

    StandinSftpServer server;
    const std::vector<std::string> dirs = {"/r/empty", "/r/one", "/r/many"};
};

TEST_F(FolderBatch, EveryFolderIsListedWholeAndItsHandleClosed) {
    for (std::size_t per_reply : {100u, 1u, 1000u}) {
        SCOPED_TRACE(per_reply);
        StandinSftpServer s = fresh();
        s.names_per_reply = per_reply;
        Budget budget;
        const FolderListings got = list_folders(s, dirs, 512, budget);
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            EXPECT_FALSE(got.listings[i].error) << *got.listings[i].error;
            EXPECT_EQ(names_of(got.listings[i]), want(dirs[i])) << dirs[i];
            // Against the bound of one folder, its own entries: a folder
            // of as many as the bound is listed.
            EXPECT_EQ(budget.last_nth[dirs[i]], want(dirs[i]).size()) << dirs[i];
        }
        EXPECT_EQ(got.multi_linked, std::vector<std::string>{"/r/many/twice"});
        EXPECT_EQ(budget.entries, 2 * dirs.size() + 1 + 251);  // "." and ".." too
        EXPECT_EQ(s.open_handles(), 0u);
    }
}

// Whatever the server answers to one folder's requests, that folder ends
// unlisted, with an error that says what came and no entries; the others
// are whole.
TEST_F(FolderBatch, AListingNotReadToItsEndIsThatFoldersError) {
    // The reply to the `nth` READDIR of /r/many (0 the first), as `change`
    // makes it.
    auto readdir = [](int nth, std::function<void(StandinReply&)> change) {
        return [=](const StandinRequest& r, StandinReply& reply) mutable {
            if (r.type == FXP_READDIR && r.path == "/r/many" && reply.type == FXP_NAME && nth-- == 0) change(reply);
        };
    };
    auto retyped = [](std::uint8_t type) { return [=](StandinReply& r) { r.type = type; }; };
    struct Case {
        const char* name;
        std::function<void(const StandinRequest&, StandinReply&)> tamper;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"names, then ATTRS", readdir(1, retyped(FXP_ATTRS)), "the server answered READDIR with ATTRS"},
        {"HANDLE at once", readdir(0, retyped(FXP_HANDLE)), "the server answered READDIR with HANDLE"},
        {"DATA", readdir(2, retyped(FXP_DATA)), "the server answered READDIR with DATA"},
        {"a type no server sends", readdir(1, retyped(77)), "the server answered READDIR with type 77"},
        {"a reply one byte short", readdir(1, [](StandinReply& r) { r.body.pop_back(); }),
         "the server answered READDIR with a malformed NAME"},
        {"more names said than sent", readdir(0, [](StandinReply& r) { r.body[3] = char(120); }),
         "the server answered READDIR with a malformed NAME"},
        {"a failure status", readdir(1, [](StandinReply& r) {
             r = {};
             put_u32(r.body, FX_FAILURE);
             put_string(r.body, "disk on fire");
             put_string(r.body, "");
         }),
         "disk on fire"},
        {"OPENDIR answered with ATTRS",
         [](const StandinRequest& r, StandinReply& reply) {
             if (r.type == FXP_OPENDIR && r.path == "/r/many") reply.type = FXP_ATTRS;
         },
         "the server answered OPENDIR with ATTRS"},
        {"OPENDIR answered with a handle cut short",
         [](const StandinRequest& r, StandinReply& reply) {
             if (r.type == FXP_OPENDIR && r.path == "/r/many") reply.body.resize(3);
         },
         "the server answered OPENDIR with a malformed HANDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinSftpServer s = fresh();
        s.tamper = c.tamper;
        Budget budget;
        const FolderListings got = list_folders(s, dirs, 512, budget);
        ASSERT_TRUE(got.listings[2].error);
        EXPECT_EQ(*got.listings[2].error, "Cannot list /r/many: " + std::string(c.error));
        EXPECT_TRUE(got.listings[2].entries.empty());
        for (std::size_t i : {0u, 1u}) {
            EXPECT_FALSE(got.listings[i].error) << *got.listings[i].error;
            EXPECT_EQ(names_of(got.listings[i]), want(dirs[i]));
        }
        // Closed, or the channel not used again (a reply to OPENDIR that
        // names no handle may still have opened one).
        EXPECT_TRUE(s.open_handles() == 0 || s.dropped) << s.open_handles();
        EXPECT_EQ(s.dropped, std::string(c.name).find("OPENDIR") != std::string::npos);
    }
}

TEST_F(FolderBatch, LinkTargetsAreReadOrAreTheirLinksError) {
    server.files["/r/l1"] = standin_link("one");
    server.files["/r/l2"] = standin_link(std::string(LINK_TARGET_MAX, 't'));
    server.files["/r/long"] = standin_link(std::string(LINK_TARGET_MAX + 1, 't'));
    server.files["/r/odd"] = standin_link("x");
    server.files["/r/short"] = standin_link("x");
    server.files["/r/empty-name"] = standin_link("x");
    StandinSftpServer s = fresh();
    s.tamper = [](const StandinRequest& r, StandinReply& reply) {
        if (r.path == "/r/odd") reply.type = FXP_ATTRS;
        if (r.path == "/r/short") reply.body.resize(reply.body.size() - 12);
        if (r.path == "/r/empty-name") {
            reply.body.clear();
            put_u32(reply.body, 0);
        }
    };
    Budget budget;
    const std::vector<std::string> paths = {"/r/l1", "/r/l2", "/r/one/a", "/r/gone", "/r/long",
                                            "/r/odd", "/r/short", "/r/empty-name"};
    const std::vector<LinkRead> got = read_links(s, paths, budget);
    ASSERT_EQ(got.size(), paths.size());
    struct Want {
        std::optional<std::string> target, error;
    };
    const std::vector<Want> want = {
        {"one", std::nullopt},
        {std::string(LINK_TARGET_MAX, 't'), std::nullopt},
        // Refused (no link, no such file): no target, as the single call says.
        {std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt},
        {std::nullopt, "Cannot read link /r/long: its target is longer than 4096 bytes"},
        {std::nullopt, "Cannot read link /r/odd: the server answered READLINK with ATTRS"},
        {std::nullopt, "Cannot read link /r/short: the server answered READLINK with a malformed NAME"},
        {std::nullopt, "Cannot read link /r/empty-name: the server sent a link reply without a target"},
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(got[i].target, want[i].target);
        EXPECT_EQ(got[i].error, want[i].error);
    }
    // The targets kept count against the listings' bytes; past the bound
    // the batch ends.
    EXPECT_EQ(budget.bytes, 3 + LINK_TARGET_MAX);
    StandinSftpServer again = fresh();
    Budget small;
    small.bytes_bound = 100;
    EXPECT_THROW(read_links(again, paths, small), SftpStopped);
}

TEST_F(FolderBatch, FoldersAreMadeOrSayWhyNot) {
    StandinSftpServer s = fresh();
    s.tamper = [](const StandinRequest& r, StandinReply& reply) {
        if (r.path == "/r/odd") reply.type = FXP_NAME;
        if (r.path == "/r/short") reply.body.resize(2);
    };
    const std::vector<std::string> paths = {"/r/new", "/r/one", "/r/odd", "/r/short"};
    const auto got = make_folders(s, paths, 0755);
    EXPECT_EQ(got[0], std::nullopt);
    EXPECT_TRUE(s.files.count("/r/new"));
    EXPECT_EQ(got[1], "Cannot make directory /r/one: File already exists");
    EXPECT_EQ(got[2], "Cannot make directory /r/odd: the server answered MKDIR with NAME");
    EXPECT_EQ(got[3], "Cannot make directory /r/short: the server answered MKDIR with a malformed STATUS");
}

}  // namespace
}  // namespace bf::testing
