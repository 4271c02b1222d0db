// A local file that changes while it is uploaded is neither the old file
// nor the new one: the upload fails, the destination stays as it was and no
// copy is left beside it.
#include "ssh_test_util.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

TEST(ChangingSource, AFileThatShrinksOrGrowsDuringItsUploadFailsIt) {
    auto session = connected_session();
    const std::string remote_dir = sshd().data_dir() + "/changing-" + std::to_string(::getpid());
    fs::create_directories(remote_dir);
    ASSERT_EQ(std::system(("chown " + sshd().user() + " '" + remote_dir + "'").c_str()), 0);
    std::mt19937 rng(5);
    std::string data(8 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    struct Row {
        const char* name;
        bool had_old;   // the destination held a file before
        long new_size;  // what the file is cut or grown to once the upload is under way
        bool in_place;  // the destination's folder takes no copy (the login may not write it)
    };
    const Row rows[] = {{"shrinks", false, 3 << 20, false},
                        {"grows", true, (8 << 20) + 1000, false},
                        {"grows in place", true, (8 << 20) + 1000, true}};
    const std::string locked = remote_dir + "/locked";
    fs::create_directories(locked);  // root's
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        const fs::path local = tmp / "big.bin";
        write_all(local, data);
        const std::string remote = (r.in_place ? locked : remote_dir) + "/" + r.name + ".bin";
        if (r.had_old) {
            write_all(remote, "old");
            ASSERT_EQ(std::system(("chown " + sshd().user() + " '" + remote + "'").c_str()), 0);
        }
        bool changed = false;
        auto change = [&](const json& m) {
            if (changed || m.value("type", "") != "transfer_progress") return;
            changed = true;
            ASSERT_EQ(::truncate(local.c_str(), r.new_size), 0);
        };
        try {
            session->upload(local.string(), remote, change);
            ADD_FAILURE() << "the upload went through";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, "TRANSFER_FAILED");
            // Written in place, the old content is gone: the failure says so.
            const std::string why =
                r.in_place ? "The remote file " + remote + " was overwritten and is now partial: " + local.string() +
                                 " changed as it was read"
                           : "Not uploading " + local.string() + ": it changed as it was read";
            EXPECT_NE(e.message.find(why), std::string::npos) << e.message;
        }
        EXPECT_TRUE(changed);
        if (r.in_place) EXPECT_NE(read_all(remote), "old");
        else if (r.had_old) EXPECT_EQ(read_all(remote), "old");
        else EXPECT_FALSE(fs::exists(remote));
        for (const auto& e : fs::directory_iterator(remote_dir))
            EXPECT_EQ(e.path().filename().string().find(".brkpart"), std::string::npos) << e.path();
    }
    // The session goes on: the same file, left alone, goes through.
    TempDir tmp;
    write_all(tmp / "small", "steady");
    auto msgs = session->upload((tmp / "small").string(), remote_dir + "/small");
    ASSERT_NE(find_type(msgs, "transfer_complete"), nullptr);
    EXPECT_EQ(read_all(remote_dir + "/small"), "steady");
    fs::remove_all(remote_dir);
}

}  // namespace
}  // namespace bf::testing
