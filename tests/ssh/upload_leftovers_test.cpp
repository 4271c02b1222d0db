// Uploads cut again and again leave a copy each beside their destination;
// the next upload there, fresh or resumed, removes them, and only them.
#include "core/side_name.hpp"
#include "ssh_test_util.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> side_files_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (is_side_file_name(e.path().filename().string())) out.insert(e.path().filename().string());
    return out;
}

void age(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::last_write_time(p) - by); }

TEST(UploadLeftovers, CutUploadsToOnePathLeaveNothingAfterTheNextOne) {
    struct Row {
        const char* name;
        bool resume;
        std::chrono::seconds aged;  // how long the copies have not changed when it comes
    };
    // A fresh upload takes the fixed copy by the rule for it (unchanged for
    // half an hour); a resumed one continues it.
    const Row rows[] = {{"a fresh upload", false, std::chrono::minutes(31)},
                        {"a resumed upload", true, std::chrono::seconds(LEFTOVER_MIN_AGE_SECONDS + 60)}};
    std::mt19937 rng(3);
    std::string data(4 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const passwd* login = ::getpwnam(sshd().user().c_str());
    ASSERT_NE(login, nullptr);
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string dir = sshd().data_dir() + "/leftovers-" + std::to_string(::getpid()) + "-" +
                                std::to_string(index++);
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), login->pw_uid, login->pw_gid), 0);
        TempDir tmp;
        const fs::path src = tmp / "big.bin";
        write_all(src, data);
        const std::string remote = dir + "/big.bin";
        for (int cut = 0; cut < 4; ++cut) {
            auto session = connected_session();
            const pid_t server = connection_server_pid(*session);
            bool interrupted = false;
            auto cut_midway = [&](const json& m) {
                if (interrupted || m["type"] != "transfer_progress") return;
                if (m["bytes_transferred"].get<std::uint64_t>() < data.size() / 4) return;
                interrupted = true;
                kill_and_wait(server);
            };
            EXPECT_ANY_THROW(session->upload(src.string(), remote, cut_midway));
            ASSERT_TRUE(interrupted);
        }
        const std::set<std::string> cut_copies = side_files_in(dir);
        EXPECT_EQ(cut_copies.size(), 4u);
        for (const auto& n : cut_copies) age(dir + "/" + n, r.aged);
        // Copies of that form that are not those leftovers: a fresh one
        // (its writer may be mistaken), one linked to the user's file.
        const std::string fresh = side_file_name("big.bin", testing::ended_process_side_tag());
        write_all(dir + "/" + fresh, "just written");
        ASSERT_EQ(::chown((dir + "/" + fresh).c_str(), login->pw_uid, login->pw_gid), 0);
        const std::string linked = side_file_name("big.bin", testing::ended_process_side_tag());
        write_all(dir + "/notes.txt", "notes");
        ASSERT_EQ(::chown((dir + "/notes.txt").c_str(), login->pw_uid, login->pw_gid), 0);
        fs::create_hard_link(dir + "/notes.txt", dir + "/" + linked);
        age(dir + "/" + linked, r.aged);
        // Copies of a daemon killed in a container (a pid namespace gone
        // since), whose writer cannot be asked from here: one unchanged
        // for a day goes, one unchanged for hours stays.
        std::set<std::string> kept{fresh, linked};
        if (const auto container = ended_namespace_side_tag()) {
            const std::string of_a_day = dir + "/" + side_file_name("big.bin", *container);
            std::string other_copy = *container;
            other_copy.back() = other_copy.back() == '0' ? '1' : '0';  // another of its copies
            const std::string of_hours = side_file_name("big.bin", other_copy);
            for (const std::string& p : {of_a_day, dir + "/" + of_hours}) {
                write_all(p, "cut short in a container");
                ASSERT_EQ(::chown(p.c_str(), login->pw_uid, login->pw_gid), 0);
            }
            age(of_a_day, std::chrono::seconds(LEFTOVER_UNASKED_AGE_SECONDS + 60));
            age(dir + "/" + of_hours, std::chrono::seconds(LEFTOVER_UNASKED_AGE_SECONDS - 3600));
            kept.insert(of_hours);
        }

        auto session = connected_session();
        auto msgs = session->upload(src.string(), remote, r.resume);
        const json* done = find_type(msgs, "transfer_complete");
        ASSERT_NE(done, nullptr);
        EXPECT_TRUE((*done)["verified"].get<bool>());
        EXPECT_EQ(read_all(remote), data);
        EXPECT_EQ(side_files_in(dir), kept);
        EXPECT_EQ(read_all(dir + "/notes.txt"), "notes");
        fs::remove_all(dir);
    }
}

// The copy a cut single upload leaves for a resume expires: once it has
// not changed for a day by the server's clock, the next upload into its
// folder removes it, whatever name that upload has; a younger one stays.
TEST(UploadLeftovers, AResumableCopyExpiresForTheNextUploadIntoItsFolder) {
    std::mt19937 rng(5);
    std::string data(4 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const passwd* login = ::getpwnam(sshd().user().c_str());
    ASSERT_NE(login, nullptr);
    const std::string dir = sshd().data_dir() + "/expiry-" + std::to_string(::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), login->pw_uid, login->pw_gid), 0);
    TempDir tmp;
    for (const char* name : {"v1.bin", "v2.bin"}) {
        write_all(tmp / name, data);
        auto session = connected_session();
        const pid_t server = connection_server_pid(*session);
        bool interrupted = false;
        auto cut_midway = [&](const json& m) {
            if (interrupted || m["type"] != "transfer_progress") return;
            if (m["bytes_transferred"].get<std::uint64_t>() < data.size() / 4) return;
            interrupted = true;
            kill_and_wait(server);
        };
        EXPECT_ANY_THROW(session->upload((tmp / name).string(), dir + "/" + name, cut_midway));
        ASSERT_TRUE(interrupted);
    }
    const std::string expired = side_file_name("v1.bin"), young = side_file_name("v2.bin");
    ASSERT_EQ(side_files_in(dir), (std::set<std::string>{expired, young}));
    age(dir + "/" + expired, std::chrono::seconds(RESUMABLE_COPY_AGE_SECONDS + 60));
    age(dir + "/" + young, std::chrono::seconds(RESUMABLE_COPY_AGE_SECONDS - 3600));

    write_all(tmp / "v3.bin", "the next version");
    auto session = connected_session();
    const json* done = find_type(session->upload((tmp / "v3.bin").string(), dir + "/v3.bin"), "transfer_complete");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(read_all(dir + "/v3.bin"), "the next version");
    EXPECT_EQ(side_files_in(dir), std::set<std::string>{young});
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bf::testing
