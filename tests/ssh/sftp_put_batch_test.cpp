// The steps of a batch of uploads against a stand-in SFTP server kept in
// memory, which can refuse any one request or go away at any point: each
// file ends in place whole, failed with its destination as it was, or left
// to the single-file upload.
#include "ssh/sftp_put_batch.hpp"
#include "core/side_name.hpp"
#include "ssh/link_window.hpp"
#include "support/standin_sftp_server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t LOGIN = STANDIN_LOGIN;
using Node = StandinNode;
using StandinServer = StandinSftpServer;

// What a client's listings showed.
struct Knowledge final : PutKnowledge {
    std::set<std::string> present, absent;
    std::vector<std::string> not_kept;
    bool seen_present(const std::string& p) const override { return present.count(p) > 0; }
    bool seen_absent(const std::string& p) const override { return absent.count(p) > 0; }
    bool single_link(const std::string& p) const override { return present.count(p) > 0; }
    void may_exist(const std::string&) override {}
    void note_not_kept(const std::string& a) override { not_kept.push_back(a); }
};

class PutBatchSteps : public ::testing::Test {
protected:
    // A batch of new files (the first half known absent from a listing, the
    // others asked) and one file there to replace.
    void SetUp() override {
        for (int i = 0; i < 6; ++i) add("new" + std::to_string(i), std::string(std::size_t(40000 + i), char('a' + i)));
        add("old", "the new content");
        server.files["/r/old"] = Node{"the old content", 0100604, LOGIN, 100, 5};
        know.present.insert("/r/old");
        for (int i = 0; i < 3; ++i) know.absent.insert("/r/new" + std::to_string(i));
    }
    void add(const std::string& name, const std::string& data) {
        write_all(local / name, data);
        ::chmod((local / name).c_str(), 0640);
        files.emplace_back((local / name).string(), "/r/" + name);
        contents["/r/" + name] = data;
        mtimes.push_back(1'000'000'000u + static_cast<std::uint32_t>(mtimes.size()));
    }
    PutBatch::Setup setup() const {
        PutBatch::Setup s;
        s.posix_rename = true;
        s.login_uid = LOGIN;
        s.now = 7;
        s.requests_per_lane = 4;  // replies are taken while the batch is still queuing
        s.byte_bound = 64 * 1024;
        s.tag = "tag";
        return s;
    }
    // How many requests the batch makes when nothing cuts it.
    std::size_t requests_of_a_whole_batch() {
        StandinServer whole;
        whole.files = server.files;
        PutBatch batch(know, whole, files, mtimes, sources, setup());
        batch.run();
        return whole.answered;
    }
    // No temporary file is left on the server.
    void expect_no_temps() const {
        for (const auto& [path, node] : server.files) EXPECT_TRUE(contents.count(path)) << path;
    }

    TempDir local;
    StandinServer server;
    Knowledge know;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::uint32_t> mtimes;
    std::map<std::string, std::string> contents;
    const std::vector<LocalSource> sources{};
};

TEST_F(PutBatchSteps, EveryFileArrivesWholeWithItsModeAndTime) {
    PutBatch batch(know, server, files, mtimes, sources, setup());
    batch.run();
    EXPECT_TRUE(batch.left_to_put().empty());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& remote = files[i].second;
        SCOPED_TRACE(remote);
        EXPECT_FALSE(batch.results()[i]);
        ASSERT_TRUE(server.files.count(remote));
        EXPECT_EQ(server.files[remote].data, contents[remote]);
        EXPECT_EQ(server.files[remote].mtime, mtimes[i]);
        // A replaced file keeps its mode; a new one takes the local file's.
        EXPECT_EQ(server.files[remote].mode & 07777, remote == "/r/old" ? 0604u : 0640u);
    }
    expect_no_temps();
}

// However many requests may be in flight, the server never holds more of
// the batch's handles at once than the bound, and every file arrives.
TEST_F(PutBatchSteps, NoMoreHandlesAreOpenAtOnceThanTheBound) {
    for (int i = 3; i < 6; ++i) know.absent.insert("/r/new" + std::to_string(i));  // each opens at once
    for (std::size_t limit : {1u, 2u, 5u}) {
        SCOPED_TRACE("bound " + std::to_string(limit));
        StandinServer fresh;
        fresh.files = server.files;
        PutBatch::Setup s = setup();
        s.requests_per_lane = 1000;
        s.byte_bound = 1 << 30;
        s.handles_per_lane = limit;
        PutBatch batch(know, fresh, files, mtimes, sources, s);
        batch.run();
        EXPECT_LE(fresh.most_open, limit);
        EXPECT_GE(fresh.most_open, 1u);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_FALSE(batch.results()[i]) << files[i].second;
            EXPECT_EQ(fresh.files[files[i].second].data, contents[files[i].second]) << files[i].second;
        }
    }
}

// Where the server says how many handles it holds, the batch keeps within
// that instead of its own bound once the answer is in (its first flight
// keeps within its own); where it says nothing, or asking is not set,
// within its own. Every file arrives either way.
TEST_F(PutBatchSteps, TheServersAnnouncedHandlesBoundTheBatch) {
    for (int i = 3; i < 6; ++i) know.absent.insert("/r/new" + std::to_string(i));  // each opens at once
    for (int i = 0; i < 12; ++i) {
        add("many" + std::to_string(i), "content of many" + std::to_string(i));
        know.absent.insert("/r/many" + std::to_string(i));  // each opens at once
    }
    struct Case {
        const char* what;
        bool ask;
        std::optional<std::uint64_t> announced;
        std::size_t bound;
        std::size_t most_at_most, most_at_least;
    } cases[] = {
        {"more than the bound where the server holds more", true, 9, 2, 8, 3},
        {"the bound where the server says nothing", true, std::nullopt, 2, 2, 1},
        {"the bound where nothing is asked", false, 9, 2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinServer fresh;
        fresh.files = server.files;
        fresh.announced_handles = c.announced;
        PutBatch::Setup s = setup();
        s.requests_per_lane = 1000;
        s.byte_bound = 1 << 30;
        s.handles_per_lane = c.bound;
        s.ask_limits = c.ask;
        PutBatch batch(know, fresh, files, mtimes, sources, s);
        batch.run();
        EXPECT_LE(fresh.most_open, c.most_at_most);
        EXPECT_GE(fresh.most_open, c.most_at_least);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_FALSE(batch.results()[i]) << files[i].second;
            EXPECT_EQ(fresh.files[files[i].second].data, contents[files[i].second]) << files[i].second;
        }
    }
}

TEST(PutHandles, NearlyAsManyAsTheServerHoldsWithinTheMost) {
    struct Case {
        std::size_t bound;
        std::uint64_t announced;
        std::size_t want;
    } cases[] = {
        {512, 0, 512},                   // nothing said: the bound
        {512, 1019, 892},                // OpenSSH with 1,024 open files
        {512, 19995, PUT_HANDLES_MOST},  // many open files: the most
        {512, 100, 88},                  // fewer than the bound
        {512, 3, 3},
        {512, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(put_handles_per_lane(c.bound, c.announced), c.want);
    }
}

// A refusal in the middle of one file's chain: that file fails (or goes to
// the single-file upload), its destination as it was, the others in place.
TEST_F(PutBatchSteps, ARefusalMidChainEndsOnlyItsFile) {
    struct Case {
        const char* name;
        Refusal refusal;
        std::string file;   // the one whose chain is refused
        const char* error;  // its result; none: left to put(), or in place
        bool left_to_put;
        bool in_place = false;  // with the error all the same
    };
    // new0 is known absent from a listing, new3 is asked, old is there.
    const std::vector<Case> cases = {
        {"a write", {FXP_WRITE, "new0", 1, FX_FAILURE}, "/r/new0", "SFTP write failed: refused here", false},
        // The replacing copy takes the group, the mode, then the time.
        {"the mode of a replacing copy", {FXP_FSETSTAT, "old", 1, FX_FAILURE}, "/r/old",
         "Setting attributes failed: refused here", false},
        {"the mode, by the server's rule", {FXP_FSETSTAT, "old", 1, FX_PERMISSION_DENIED}, "/r/old", nullptr, true},
        // The time goes after the rename: the file is in place, with the
        // time of its writing, and failed so that it is sent again.
        {"the time", {FXP_SETSTAT, "new0", 0, FX_FAILURE}, "/r/new0",
         "Cannot set the modification time of /r/new0: refused here", false, true},
        {"the time, by the server's rule", {FXP_SETSTAT, "new3", 0, FX_PERMISSION_DENIED}, "/r/new3", nullptr, false,
         true},
        {"the close", {FXP_CLOSE, "new0", 0, FX_FAILURE}, "/r/new0", "Cannot close remote", false},
        {"the rename over a file", {FXP_EXTENDED, "old", 0, FX_FAILURE}, "/r/old", nullptr, true},
        // A server that offers the rename but cannot: the plain way.
        {"the rename of a new file", {FXP_EXTENDED, "new3", 0, FX_FAILURE}, "/r/new3", nullptr, false},
        // A name that appeared since the listing: asked, then the usual way.
        {"the plain rename of an unasked file", {FXP_RENAME, "new0", 0, FX_FAILURE}, "/r/new0", nullptr, false},
        {"the open of an unasked file", {FXP_OPEN, "new0", 0, FX_FAILURE}, "/r/new0", nullptr, false},
        {"the open of an asked file", {FXP_OPEN, "new3", 0, FX_FAILURE}, "/r/new3", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer fresh;
        fresh.files = server.files;
        fresh.refuse = c.refusal;
        PutBatch batch(know, fresh, files, mtimes, sources, setup());
        batch.run();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& remote = files[i].second;
            SCOPED_TRACE(remote);
            const auto& result = batch.results()[i];
            const bool left = std::count(batch.left_to_put().begin(), batch.left_to_put().end(), i) > 0;
            if (remote != c.file) {
                EXPECT_FALSE(result);
                EXPECT_FALSE(left);
                EXPECT_EQ(fresh.files[remote].data, contents[remote]);
                continue;
            }
            EXPECT_EQ(left, c.left_to_put);
            if (c.error) {
                ASSERT_TRUE(result);
                EXPECT_EQ(result->substr(0, std::string(c.error).size()), c.error);
            } else {
                EXPECT_FALSE(result);
            }
            if ((c.error || c.left_to_put) && !c.in_place) {
                // As it was, its time too: the old file, or none.
                if (server.files.count(remote)) {
                    EXPECT_EQ(fresh.files[remote].data, server.files[remote].data);
                    EXPECT_EQ(fresh.files[remote].mtime, server.files[remote].mtime);
                } else {
                    EXPECT_FALSE(fresh.files.count(remote));
                }
            } else {
                EXPECT_EQ(fresh.files[remote].data, contents[remote]);
                EXPECT_EQ(fresh.files[remote].mtime == mtimes[i], !c.in_place);
            }
        }
        for (const auto& [path, node] : fresh.files) EXPECT_TRUE(contents.count(path)) << path;
    }
}

// A reply of the wrong kind or shape to one request of one file's chain:
// that file fails with words that say what came, and no copy of its own is
// left beside it; the others arrive whole. A reply to an OPEN or a rename
// that says nothing usable may have done it: the copy is removed all the
// same, and after an OPEN the channel is not used again.
TEST_F(PutBatchSteps, AReplyOfTheWrongKindFailsOnlyItsFileAndLeavesNoCopy) {
    struct Case {
        const char* name;
        std::uint8_t request;
        std::string file;  // whose request is answered oddly
        std::uint8_t as;   // the reply's type; 0: the same type, cut short
        const char* error;
        bool dropped;
    };
    // new0 is known absent from a listing, new3 is asked, old is there.
    const std::vector<Case> cases = {
        {"LSTAT with HANDLE", FXP_LSTAT, "/r/new3", FXP_HANDLE,
         "Cannot look at remote /r/new3: the server answered LSTAT with HANDLE", false},
        {"LSTAT with ATTRS cut short", FXP_LSTAT, "/r/old", 0,
         "Cannot look at remote /r/old: the server answered LSTAT with a malformed ATTRS", false},
        {"OPEN with ATTRS", FXP_OPEN, "/r/new0", FXP_ATTRS,
         "Cannot write remote /r/new0: the server answered OPEN with ATTRS", true},
        {"OPEN with a HANDLE cut short", FXP_OPEN, "/r/old", 0,
         "Cannot write remote /r/old: the server answered OPEN with a malformed HANDLE", true},
        {"WRITE with DATA", FXP_WRITE, "/r/new3", FXP_DATA,
         "SFTP write failed: the server answered WRITE with DATA", false},
        {"FSETSTAT with NAME", FXP_FSETSTAT, "/r/old", FXP_NAME,
         "Setting attributes failed: the server answered FSETSTAT with NAME", false},
        {"CLOSE with a STATUS cut short", FXP_CLOSE, "/r/new0", 0,
         "Cannot close remote", false},
        {"a rename over a file with ATTRS", FXP_EXTENDED, "/r/old", FXP_ATTRS,
         "Cannot move the upload into place at /r/old: the server answered RENAME with ATTRS", false},
        {"a plain rename with HANDLE", FXP_RENAME, "/r/new0", FXP_HANDLE,
         "Cannot move the upload into place at /r/new0: the server answered RENAME with HANDLE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer fresh;
        fresh.files = server.files;
        fresh.tamper = [&](const StandinRequest& r, StandinReply& reply) {
            if (r.type != c.request || r.path.find(c.file.substr(3)) == std::string::npos) return;
            if (c.as) reply.type = c.as;
            else reply.body.resize(2);
        };
        PutBatch batch(know, fresh, files, mtimes, sources, setup());
        batch.run();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& remote = files[i].second;
            SCOPED_TRACE(remote);
            const auto& result = batch.results()[i];
            if (remote != c.file) {
                EXPECT_FALSE(result) << *result;
                EXPECT_EQ(fresh.files[remote].data, contents[remote]);
                continue;
            }
            ASSERT_TRUE(result);
            EXPECT_EQ(result->substr(0, std::string(c.error).size()), c.error) << *result;
            EXPECT_TRUE(batch.left_to_put().empty());
        }
        for (const auto& [path, node] : fresh.files) EXPECT_TRUE(contents.count(path)) << path;
        EXPECT_EQ(fresh.dropped, c.dropped);
        EXPECT_TRUE(fresh.open_handles() == 0 || fresh.dropped);
    }
}

// A file a listing showed has its copy opened before it is asked about
// again; what the answer says of it since decides, and the copy opened
// ahead never takes its place otherwise.
TEST_F(PutBatchSteps, AListedFileThatChangedSinceTakesTheWayItsStateSays) {
    struct Case {
        const char* name;
        std::optional<Node> now;  // /r/old as the server has it; none: gone
        bool left_to_put;
        std::uint32_t mode;  // of the file in place
    };
    const std::vector<Case> cases = {
        {"gone: a new file with the local mode", std::nullopt, false, 0640},
        {"another account's now: left to put()", Node{"the old content", 0100666, LOGIN + 1, 100, 5}, true, 0666},
        {"read-only now: left to put()", Node{"the old content", 0100444, LOGIN, 100, 5}, true, 0444},
        {"still the plain case: replaced, its mode kept", Node{"the old content", 0100604, LOGIN, 100, 5}, false,
         0604},
    };
    const std::size_t old = files.size() - 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer fresh;
        fresh.files = server.files;
        if (c.now) fresh.files["/r/old"] = *c.now;
        else fresh.files.erase("/r/old");
        PutBatch batch(know, fresh, files, mtimes, sources, setup());
        batch.run();
        EXPECT_FALSE(batch.results()[old]);
        const bool left = std::count(batch.left_to_put().begin(), batch.left_to_put().end(), old) > 0;
        EXPECT_EQ(left, c.left_to_put);
        ASSERT_TRUE(fresh.files.count("/r/old"));
        EXPECT_EQ(fresh.files["/r/old"].data, c.left_to_put ? "the old content" : contents["/r/old"]);
        EXPECT_EQ(fresh.files["/r/old"].mode & 07777, c.mode);
        for (const auto& [path, node] : fresh.files) EXPECT_TRUE(contents.count(path)) << path;
    }
}

// The copies keep the time of their writing until each is in place: the
// file's time is set on its name in the flight of its rename, right after
// it, so that no round trip is added.
TEST_F(PutBatchSteps, NoCopyTakesItsSourcesTimeBeforeItIsInPlace) {
    const std::set<std::uint32_t> source_times(mtimes.begin(), mtimes.end());
    StandinServer fresh;
    fresh.files = server.files;
    std::vector<StandinRequest> taken;
    fresh.before = [&](const StandinRequest& r) {
        taken.push_back(r);
        for (const auto& [path, node] : fresh.files)
            if (is_side_file_name(path.substr(path.rfind('/') + 1))) {
                EXPECT_FALSE(source_times.count(node.mtime)) << path << " before request " << taken.size();
            }
    };
    PutBatch batch(know, fresh, files, mtimes, sources, setup());
    batch.run();
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_FALSE(batch.results()[i]) << *batch.results()[i];
        EXPECT_EQ(fresh.files[files[i].second].mtime, mtimes[i]);
    }
    int renames = 0;
    for (std::size_t k = 0; k < taken.size(); ++k) {
        if (taken[k].type != FXP_RENAME && taken[k].type != FXP_EXTENDED) continue;
        ++renames;
        ASSERT_LT(k + 1, taken.size());
        EXPECT_EQ(taken[k + 1].type, FXP_SETSTAT);
        Fields rename(taken[k].fields);
        if (taken[k].type == FXP_EXTENDED) rename.str();
        rename.str();
        EXPECT_EQ(taken[k + 1].path, rename.str());
    }
    EXPECT_EQ(renames, static_cast<int>(files.size()));
    EXPECT_EQ(fresh.taken(FXP_FSETSTAT), 2);  // the replacing copy's group and mode alone
}

// A rename that fails had its time go to what is at the name now: that
// file gets back the time it was asked with, or the time of now, never the
// time of this upload's source.
TEST_F(PutBatchSteps, AFileAtTheNameOfAFailedRenameKeepsNoTimeOfTheSource) {
    struct Case {
        const char* name;
        std::string file;
        std::uint8_t rename;  // the rename refused, or before which a file appears
        bool appears;
        std::uint32_t time;   // of the file at the name afterwards
        bool left_to_put;
    };
    const std::vector<Case> cases = {
        // Listed as absent: the plain rename, refused as a file is there now.
        {"appeared since the listing", "/r/new0", FXP_RENAME, true, 7, true},
        // The replaced file, as asked.
        {"the rename over the file it replaces refused", "/r/old", FXP_EXTENDED, false, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinServer fresh;
        fresh.files = server.files;
        if (c.appears) {
            fresh.before = [&](const StandinRequest& r) {
                if (r.type == c.rename && r.path.find(c.file.substr(3)) != std::string::npos)
                    fresh.files[c.file] = Node{"someone else's", 0100644, LOGIN, 100, 42};
            };
        } else {
            fresh.refuse = Refusal{c.rename, c.file.substr(3), 0, FX_FAILURE};
        }
        PutBatch batch(know, fresh, files, mtimes, sources, setup());
        batch.run();
        const std::size_t i = static_cast<std::size_t>(
            std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.second == c.file; }) - files.begin());
        EXPECT_FALSE(batch.results()[i]);
        EXPECT_EQ(std::count(batch.left_to_put().begin(), batch.left_to_put().end(), i) > 0, c.left_to_put);
        ASSERT_TRUE(fresh.files.count(c.file));
        EXPECT_NE(fresh.files[c.file].data, contents[c.file]);
        EXPECT_EQ(fresh.files[c.file].mtime, c.time);
        for (const auto& [path, node] : fresh.files) EXPECT_TRUE(contents.count(path)) << path;
    }
}

// The connection going at any point, before a request is carried out or
// after it and before its answer: a destination is as it was or holds the
// whole new content, never a part of it. A rename whose answer the cut took
// is looked at on a connection made since; then the batch's results name as
// failed exactly the files not in place, each with the connection's end.
// One in place may lack its time only when the connection went between its
// rename and the time.
TEST_F(PutBatchSteps, ACutAtAnyPointLeavesEachDestinationAsItWasOrWholeAndSaysWhich) {
    const std::size_t requests = requests_of_a_whole_batch();
    ASSERT_GT(requests, 20u);
    for (const bool carried_out : {false, true}) {
        std::size_t unsettled_in_place = 0;
        for (std::size_t cut = 0; cut < requests; ++cut) {
            SCOPED_TRACE(std::string(carried_out ? "cut after request " : "cut before request ") + std::to_string(cut));
            StandinServer fresh;
            fresh.files = server.files;
            (carried_out ? fresh.cut_after : fresh.cut_at) = cut;
            StandinRequest last;  // the last carried out
            fresh.before = [&](const StandinRequest& r) { last = r; };
            PutBatch batch(know, fresh, files, mtimes, sources, setup());
            batch.run();
            EXPECT_TRUE(batch.left_to_put().empty());
            StandinServer again;
            again.files = fresh.files;
            settle_unsettled(again, batch.unsettled(), batch.results());
            EXPECT_EQ(again.answered, 2 * batch.unsettled().size());  // a look at each name, nothing more
            EXPECT_EQ(again.files, fresh.files);
            for (std::size_t i = 0; i < files.size(); ++i) {
                const std::string& remote = files[i].second;
                SCOPED_TRACE(remote);
                const std::string& data = contents.at(remote);
                auto it = fresh.files.find(remote);
                auto before = server.files.find(remote);
                const bool in_place = it != fresh.files.end() && it->second.data == data;
                if (it == fresh.files.end()) {
                    EXPECT_EQ(before, server.files.end());
                } else if (!in_place) {
                    ASSERT_NE(before, server.files.end());
                    EXPECT_EQ(it->second.data, before->second.data);
                    EXPECT_EQ(it->second.mode, before->second.mode);
                    EXPECT_EQ(it->second.mtime, before->second.mtime);
                }
                const auto& result = batch.results()[i];
                EXPECT_EQ(result.has_value(), !in_place);
                if (in_place && it->second.mtime != mtimes[i]) {
                    EXPECT_TRUE(last.type == FXP_RENAME || last.type == FXP_EXTENDED) << int(last.type);
                    EXPECT_NE(last.path.find(remote.substr(3)), std::string::npos) << last.path;
                }
                if (result) {
                    EXPECT_EQ(*result, "SSH connection lost: test cut");
                }
            }
            for (const auto& u : batch.unsettled()) unsettled_in_place += batch.results()[u.index] ? 0 : 1;
        }
        // Cut after a rename was carried out: files in place that only the
        // look afterwards could tell.
        if (carried_out) {
            EXPECT_GT(unsettled_in_place, 0u);
        }
    }
}

// A server that does the plain rename as a link and an unlink of the copy
// (OpenSSH's), cut between the two, holds the file under both names: a look
// cannot tell it from another file of its size, so the error says that it
// may be in place. (posix-rename is one step: its copy beside a file of its
// size is one not moved, as the cut table shows for the replaced file.)
TEST_F(PutBatchSteps, ACopyLeftBesideAFileOfItsSizeMayBeInPlace) {
    const std::size_t requests = requests_of_a_whole_batch();
    std::size_t seen = 0;
    for (std::size_t cut = 0; cut < requests; ++cut) {
        StandinServer fresh;
        fresh.files = server.files;
        fresh.cut_after = cut;
        PutBatch batch(know, fresh, files, mtimes, sources, setup());
        batch.run();
        for (const UnsettledPut& u : batch.unsettled()) {
            auto it = fresh.files.find(u.path);
            if (!u.plain || it == fresh.files.end() || it->second.data != contents.at(u.path) || fresh.files.count(u.temp))
                continue;
            SCOPED_TRACE("cut after request " + std::to_string(cut) + ", " + u.path);
            ++seen;
            StandinServer again;
            again.files = fresh.files;
            again.files[u.temp] = it->second;  // the copy's name, not yet unlinked
            auto results = batch.results();
            settle_unsettled(again, {u}, results);
            ASSERT_TRUE(results[u.index]);
            EXPECT_EQ(*results[u.index], "SSH connection lost: test cut (its rename was sent, so it may be in place: "
                                         "the connection went before the answer)");
            // The copy given another size is no file of the rename: not in place.
            again.files[u.temp].data += "x";
            results = batch.results();
            settle_unsettled(again, {u}, results);
            EXPECT_EQ(results[u.index], std::optional<std::string>("SSH connection lost: test cut"));
        }
    }
    EXPECT_GT(seen, 0u);
}

// A batch keeps in flight, in the files of the requests of a round trip,
// at least the bytes the link carries in one; a short link keeps what it
// always did, and no link more than the most requests of a lane.
TEST(PutBatchWindow, RequestsCoverTheRoundTripsBytesWithinTheirBounds) {
    enum Want { FLOOR, COVERS, MOST };
    struct Case {
        double rtt_ms;
        std::size_t lanes;
        std::uint64_t file_bytes;
        Want want;
    } cases[] = {
        {0, 4, 2000, FLOOR},          // not measured
        {0.05, 4, 2000, FLOOR},       // loopback
        {20, 4, 2000, COVERS},        // small files over 20 ms
        {10, 2, 2000, COVERS},        // fewer lanes carry more each
        {20, 2, 2000, MOST},          // and over 20 ms, up to the most
        {20, 1, 2000, MOST},          // one alone: up to the most
        {100, 4, 2000, MOST},         // over 100 ms: the most
        {20, 4, 0, MOST},             // empty files: their chains alone
        {20, 4, 256 * 1024, FLOOR},   // large files: the round trip's count does
        {20, 0, 10000, COVERS},       // no lanes counted as one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rtt_ms << " ms, " << c.lanes << " lanes, " << c.file_bytes << " B");
        const std::size_t got = put_requests_per_lane(c.rtt_ms, c.lanes, c.file_bytes);
        const std::size_t floor = requests_per_lane(c.rtt_ms);
        EXPECT_GE(got, floor);
        EXPECT_LE(got, std::max(floor, MAX_IN_FLIGHT_LINK));
        if (c.want == FLOOR) {
            EXPECT_EQ(got, floor);
        } else if (c.want == MOST) {
            EXPECT_EQ(got, MAX_IN_FLIGHT_LINK);
        } else {
            // Five requests a file: the files a round trip answers on every
            // lane, whose data is most of what crosses the link (the rest
            // is the requests' names and headers).
            const double moved = static_cast<double>(got) / 5 * static_cast<double>(std::max<std::size_t>(c.lanes, 1)) *
                                 static_cast<double>(c.file_bytes);
            EXPECT_GT(got, floor);
            EXPECT_GE(moved, 1.5 * static_cast<double>(link_bytes_in_flight(c.rtt_ms, 0)));
            EXPECT_LE(moved, 2.0 * static_cast<double>(link_bytes_in_flight(c.rtt_ms, 0)));
        }
    }
}

}  // namespace
}  // namespace bf::testing
