#include "core/side_name.hpp"
#include "ssh_test_util.hpp"
#include "transfer/eol_policy.hpp"
#include "transfer/hostflavor.hpp"

#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// The texts of a transfer's warnings, a line each.
template <class Messages>
std::string warnings_in(const Messages& msgs) {
    std::string out;
    for (const auto& m : msgs)
        if (m["type"] == "warning") out += m["message"].template get<std::string>() + "\n";
    return out;
}

// Sets the modification time of `path` 31 minutes back: an upload's copy
// that long untouched is a leftover.
void make_stale(const std::string& path) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(31));
}

// Every name in a folder.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = connected_session();
        remote_dir = sshd().data_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(remote_dir);
        std::string chown = "chown " + sshd().user() + " '" + remote_dir + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(remote_dir); }

    // A file on the server side, owned by the test account.
    void write_remote(const std::string& path, const std::string& data) {
        write_all(path, data);
        std::string chown = "chown " + sshd().user() + " '" + path + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
    }

    static void expect_complete(const std::vector<json>& msgs, const std::string& data) {
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(),
                  json({{"type", "transfer_complete"}, {"verified", true}, {"checksum", sha256_hex(data)}, {"bytes", data.size()}}));
        for (auto& m : msgs) EXPECT_NE(m["type"], "warning") << m.dump();
        auto* p = find_type(msgs, "transfer_progress");
        if (!data.empty()) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((*p)["total_bytes"], data.size());
        }
    }

    std::unique_ptr<SSHSession> session;
    TempDir local;
    std::string remote_dir;
};

TEST_F(TransferTest, RoundTripsAreByteIdentical) {
    // Sizes around the request sizes (writes 32 KiB, reads up to 255 KiB)
    // and their multiples, an empty file, and one long enough for the server
    // to hash it in several steps while it arrives.
    const size_t sizes[] = {0, 1, 32 * 1024, 32 * 1024 * 16, 1500 * 1000 + 7, 255 * 1024 * 4, 20 * 1024 * 1024 + 3};
    unsigned seed = 1;
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string data = random_bytes(n, seed++);
        auto src = local / ("src" + std::to_string(n));
        auto back = local / ("back" + std::to_string(n));
        std::string remote = remote_dir + "/f" + std::to_string(n);
        write_all(src, data);
        auto up = session->upload(src.string(), remote);
        expect_complete(up, data);
        EXPECT_EQ(read_all(remote), data);
        auto down = session->download(remote, back.string());
        expect_complete(down, data);
        EXPECT_EQ(read_all(back), data);
        EXPECT_FALSE(fs::exists(back.string() + ".part"));
        if (n) {
            // The last progress report before completion says 100%.
            EXPECT_EQ(down[down.size() - 2]["type"], "transfer_progress");
            EXPECT_EQ(down[down.size() - 2]["percent"], 100.0);
        }
    }
}

TEST_F(TransferTest, UploadResumesFromTheTemporaryCopy) {
    std::string data = random_bytes(2 * 1000 * 1000, 42);
    auto src = local / "src";
    write_all(src, data);
    std::string remote = remote_dir + "/big";
    const std::string old = "the version before\n";
    write_remote(remote, old);
    const std::string temp = upload_temp_path(remote);
    const size_t have = 700 * 1000;
    write_remote(temp, data.substr(0, have));

    auto msgs = session->upload(src.string(), remote, /*resume=*/true);
    expect_complete(msgs, data);
    EXPECT_EQ(read_all(remote), data);
    EXPECT_FALSE(fs::exists(temp));
    // The first progress report already counts the part that was there.
    auto* p = find_type(msgs, "transfer_progress");
    ASSERT_NE(p, nullptr);
    EXPECT_GT((*p)["bytes_transferred"].get<std::uint64_t>(), have);

    // Without resume a copy left behind is never written into: it may be
    // that of an upload under way, so it stays until nothing has changed it
    // for half an hour; then the next upload removes it.
    write_remote(remote, old);
    write_remote(temp, std::string(have, 'x'));
    expect_complete(session->upload(src.string(), remote), data);
    EXPECT_EQ(read_all(remote), data);
    EXPECT_EQ(read_all(temp), std::string(have, 'x'));
    make_stale(temp);
    expect_complete(session->upload(src.string(), remote), data);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(names_in(remote_dir), std::set<std::string>({"big"}));

    // A copy longer than the file is started afresh as well.
    write_remote(temp, data + "tail");
    expect_complete(session->upload(src.string(), remote, /*resume=*/true), data);
    EXPECT_FALSE(fs::exists(temp));

    // A copy whose start differs from the file fails the checksum: it is
    // dropped, and the remote file stays as it was.
    write_remote(remote, old);
    write_remote(temp, std::string(have, 'x'));
    msgs = session->upload(src.string(), remote, /*resume=*/true);
    ASSERT_EQ(msgs.back()["type"], "transfer_complete");
    EXPECT_EQ(msgs.back()["verified"], false);
    EXPECT_EQ(msgs.back()["checksum"], sha256_hex(data));
    const std::string warnings = warnings_in(msgs);
    EXPECT_THAT(warnings, HasSubstr("Checksum mismatch after upload: local " + sha256_hex(data)));
    EXPECT_THAT(warnings, HasSubstr("The upload did not replace " + remote + ", which is unchanged."));
    EXPECT_EQ(read_all(remote), old);
    EXPECT_FALSE(fs::exists(temp));
}

// Files of several pieces: the server checks each piece as it is written,
// and a copy that differs anywhere is reported with the server's digest of
// the whole copy, as for a file of one piece.
TEST_F(TransferTest, UploadsOfSeveralPiecesAreVerifiedWhole) {
    constexpr size_t MiB = 1 << 20;
    for (size_t size : {41 * MiB + 7}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, static_cast<unsigned>(size));
        const auto src = local / "src";
        write_all(src, data);
        const std::string remote = remote_dir + "/pieces";
        expect_complete(session->upload(src.string(), remote), data);
        EXPECT_EQ(sha256_hex(read_all(remote)), sha256_hex(data));

        // A copy left behind whose start differs, resumed: the pieces it
        // spoils fail, and the warning gives the whole copy's digest.
        const std::string old = "the version before\n";
        write_remote(remote, old);
        const std::string temp = upload_temp_path(remote);
        const std::string spoiled = std::string(20 * MiB, 'x');
        write_remote(temp, spoiled);
        auto msgs = session->upload(src.string(), remote, /*resume=*/true);
        ASSERT_EQ(msgs.back()["type"], "transfer_complete");
        EXPECT_EQ(msgs.back()["verified"], false);
        const std::string warnings = warnings_in(msgs);
        EXPECT_THAT(warnings, HasSubstr("Checksum mismatch after upload: local " + sha256_hex(data) + ", remote " +
                                        sha256_hex(spoiled + data.substr(spoiled.size())) + "."));
        EXPECT_EQ(read_all(remote), old);
        EXPECT_FALSE(fs::exists(temp));

        // A good copy left behind, resumed: the part already there counts.
        write_remote(temp, data.substr(0, 20 * MiB));
        expect_complete(session->upload(src.string(), remote, /*resume=*/true), data);
        EXPECT_EQ(sha256_hex(read_all(remote)), sha256_hex(data));
    }
}

// Files up to 1 MiB are checked by reading the copy back; what the rules of
// replacing need to know of the destination (its links) then comes from the
// folder's listing, or from a command where the folder cannot be listed.
TEST_F(TransferTest, SmallUploadsAreReadBackAndKeepTheRulesOfReplacing) {
    constexpr size_t MiB = 1 << 20;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{32768}, size_t{32769}, MiB, MiB + 1}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, static_cast<unsigned>(size) + 7);
        write_all(local / "src", data);
        const std::string remote = remote_dir + "/size" + std::to_string(size);
        expect_complete(session->upload((local / "src").string(), remote), data);
        EXPECT_EQ(read_all(remote), data);
    }

    auto inode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    };
    struct Case {
        const char* name;
        bool second_link;   // the destination has another name
        bool unlistable;    // its folder can be searched and written, not listed
        bool same_file;     // written in place (else a new file took its place)
        int crowd = 0;      // further names in the folder: past the first part of its listing
    };
    const Case cases[] = {
        {"own file, one link: replaced", false, false, false},
        {"own file, two links: written in place", true, false, true},
        {"two links in a folder that cannot be listed", true, true, true},
        {"one link in a folder that cannot be listed", false, true, false},
        {"two links among many names: written in place", true, false, true, 400},
        {"one link among many names: replaced", false, false, false, 400},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = remote_dir + "/case" + std::to_string(i);
        fs::create_directories(dir);
        ASSERT_EQ(std::system(("chown " + sshd().user() + " '" + dir + "'").c_str()), 0);
        const std::string remote = dir + "/app.conf", other = dir + "/other-name";
        write_remote(remote, "old\n");
        if (c.second_link) fs::create_hard_link(remote, other);
        std::set<std::string> names{"app.conf"};
        if (c.second_link) names.insert("other-name");
        for (int n = 0; n < c.crowd; ++n) {
            const std::string name = "n" + std::to_string(n);
            write_all(fs::path(dir) / name, "");
            names.insert(name);
        }
        const auto before = inode(remote);
        if (c.unlistable) fs::permissions(dir, fs::perms(0300));
        const std::string data = "new " + std::to_string(i++) + "\n";
        write_all(local / "src", data);
        expect_complete(session->upload((local / "src").string(), remote), data);
        fs::permissions(dir, fs::perms(0755));
        EXPECT_EQ(read_all(remote), data);
        EXPECT_EQ(inode(remote) == before, c.same_file);
        if (c.second_link) {
            EXPECT_EQ(read_all(other), data);
            EXPECT_EQ(fs::hard_link_count(remote), 2u);
        }
        EXPECT_EQ(names_in(dir), names);
    }

    // A copy left behind whose start differs, resumed: the copy read back is
    // what the warning gives, and the destination stays as it was.
    const std::string data = random_bytes(1000, 3);
    write_all(local / "src", data);
    const std::string remote = remote_dir + "/resumed";
    write_remote(remote, "old\n");
    const std::string spoiled(500, 'x');
    write_remote(upload_temp_path(remote), spoiled);
    auto msgs = session->upload((local / "src").string(), remote, /*resume=*/true);
    ASSERT_EQ(msgs.back()["type"], "transfer_complete");
    EXPECT_EQ(msgs.back()["verified"], false);
    const std::string warnings = warnings_in(msgs);
    EXPECT_THAT(warnings, HasSubstr("Checksum mismatch after upload: local " + sha256_hex(data) + ", remote " +
                                    sha256_hex(spoiled + data.substr(spoiled.size())) + "."));
    EXPECT_EQ(read_all(remote), "old\n");
    EXPECT_FALSE(fs::exists(upload_temp_path(remote)));
}

struct Interruption {
    const char* name;
    bool replaces;     // an older version is at the destination
    bool kill_server;  // the server's side of the connection dies; otherwise the client goes away
};

class InterruptedUploadTest : public TransferTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedUploadTest, LeavesTheRemoteFileAsItWasAndResumes) {
    const Interruption& c = GetParam();
    const std::string data = random_bytes(8 * 1000 * 1000, 11);
    const std::string old = random_bytes(1000 * 1000, 12);
    const auto src = local / "src";
    write_all(src, data);
    const std::string remote = remote_dir + "/app.bin";
    if (c.replaces) {
        write_remote(remote, old);
        fs::permissions(remote, fs::perms(0640));
    }
    const pid_t server = connection_server_pid(*session);

    bool interrupted = false;
    auto cut_at_30_percent = [&](const json& m) {
        if (interrupted || m["type"] != "transfer_progress") return;
        if (m["bytes_transferred"].get<std::uint64_t>() < data.size() * 3 / 10) return;
        interrupted = true;
        if (c.kill_server)
            kill_and_wait(server);
        else
            throw std::runtime_error("the client went away");
    };
    EXPECT_ANY_THROW(session->upload(src.string(), remote, cut_at_30_percent));
    ASSERT_TRUE(interrupted);
    if (c.replaces) {
        EXPECT_EQ(sha256_hex(read_all(remote)), sha256_hex(old));
        EXPECT_EQ(file_mode(remote), 0640u);
    } else {
        EXPECT_FALSE(fs::exists(remote)) << "nothing may appear under the final name";
    }
    const std::string temp = upload_temp_path(remote);
    ASSERT_TRUE(fs::exists(temp));
    const auto kept = fs::file_size(temp);
    EXPECT_LT(kept, data.size());

    auto again = connected_session();
    auto msgs = again->upload(src.string(), remote, /*resume=*/true);
    expect_complete(msgs, data);
    auto* p = find_type(msgs, "transfer_progress");
    ASSERT_NE(p, nullptr);
    EXPECT_GT((*p)["bytes_transferred"].get<std::uint64_t>(), kept);
    EXPECT_EQ(read_all(remote), data);
    if (c.replaces) {
        EXPECT_EQ(file_mode(remote), 0640u);
    }
    EXPECT_FALSE(fs::exists(temp));
}

INSTANTIATE_TEST_SUITE_P(Transfer, InterruptedUploadTest,
                         ::testing::Values(Interruption{"client_gone_over_old_file", true, false},
                                           Interruption{"server_killed_over_old_file", true, true},
                                           Interruption{"client_gone_new_file", false, false},
                                           Interruption{"server_killed_new_file", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, SyncPutCutMidwayLeavesTheRemoteFileAsItWas) {
    const std::string data = random_bytes(64 * 1000 * 1000, 21);
    const std::string old = "old content\n";
    write_all(local / "big", data);
    const std::string remote = remote_dir + "/big";
    write_remote(remote, old);
    const pid_t server = connection_server_pid(*session);
    auto sftp = session->open_sftp();

    // The copy being written: a side file beside the file.
    auto copies = [&] {
        std::vector<std::string> out;
        for (const auto& n : names_in(remote_dir))
            if (is_side_file_name(n)) out.push_back(n);
        return out;
    };
    // Cuts the connection once the copy has grown past its first megabyte.
    std::thread cutter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::error_code ec;
        for (bool grown = false; !grown && std::chrono::steady_clock::now() < deadline;) {
            for (const auto& n : copies()) grown = grown || fs::file_size(remote_dir + "/" + n, ec) >= 1000 * 1000;
            if (!grown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill_and_wait(server);
    });
    EXPECT_THROW(sftp->put((local / "big").string(), remote), SftpIOError);
    cutter.join();
    EXPECT_EQ(read_all(remote), old);

    // The cut copy stays, under a name of its own that this process has
    // given back: the next sync of the folder knows it for a leftover and
    // removes it. The fixed name, a resume's, was never taken.
    const std::vector<std::string> left = copies();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], side_file_name("big"));
    EXPECT_TRUE(side_file_writer_gone(left[0]));

    // A copy of ours at the fixed name, stale: the next upload removes it.
    const std::string temp = upload_temp_path(remote);
    write_remote(temp, data.substr(0, 1000));
    make_stale(temp);
    auto again = connected_session();
    again->open_sftp()->put((local / "big").string(), remote);
    EXPECT_EQ(sha256_hex(read_all(remote)), sha256_hex(data));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(names_in(remote_dir), std::set<std::string>({"big", left[0]}));
}

TEST_F(TransferTest, ReplacementKeepsTheModeOfTheFileItReplaces) {
    struct Case {
        const char* name;
        std::optional<unsigned> old_mode;  // none: no file there yet
        bool old_owned_by_root;
        unsigned source_mode;
        unsigned expected;
    };
    const Case cases[] = {
        {"private file stays private", 0600, false, 0644, 0600},
        {"group-readable file keeps it", 0640, false, 0600, 0640},
        {"script stays executable", 0755, false, 0644, 0755},
        {"another owner's writable file keeps its mode", 0666, true, 0644, 0666},
        {"new file takes the source's mode", std::nullopt, false, 0600, 0600},
        {"new executable", std::nullopt, false, 0755, 0755},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = "content " + std::to_string(i) + "\n";
        const auto src = local / ("src" + std::to_string(i));
        write_all(src, data);
        fs::permissions(src, fs::perms(c.source_mode));
        const std::string remote = remote_dir + "/f" + std::to_string(i++);
        if (c.old_mode) {
            if (c.old_owned_by_root)
                write_all(remote, "old\n");
            else
                write_remote(remote, "old\n");
            fs::permissions(remote, fs::perms(*c.old_mode));
        }
        expect_complete(session->upload(src.string(), remote), data);
        EXPECT_EQ(read_all(remote), data);
        EXPECT_EQ(file_mode(remote), c.expected);
    }

    // Through a symbolic link: the link stays, the file it names is replaced.
    write_remote(remote_dir + "/v1.conf", "v1\n");
    fs::permissions(remote_dir + "/v1.conf", fs::perms(0640));
    fs::create_symlink("v1.conf", remote_dir + "/current.conf");
    std::string own_link = "chown -h " + sshd().user() + " '" + remote_dir + "/current.conf'";
    ASSERT_EQ(std::system(own_link.c_str()), 0);
    write_all(local / "v2.conf", "v2\n");
    expect_complete(session->upload((local / "v2.conf").string(), remote_dir + "/current.conf"), "v2\n");
    EXPECT_TRUE(fs::is_symlink(remote_dir + "/current.conf"));
    EXPECT_EQ(read_all(remote_dir + "/v1.conf"), "v2\n");
    EXPECT_EQ(file_mode(remote_dir + "/v1.conf"), 0640u);
}

TEST_F(TransferTest, APlantedTemporaryFileIsNeverWrittenInto) {
    const std::string data = "secret settings\n";
    write_all(local / "app.conf", data);

    // A folder everyone may write to, where names cannot be taken over (like
    // /tmp), and a folder of our own: a file planted at the copy's name is
    // left alone, and the upload goes through a name of its own.
    const std::string shared = remote_dir + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    for (const std::string& target : {shared + "/app.conf", remote_dir + "/app.conf"}) {
        write_all(upload_temp_path(target), "");
        fs::permissions(upload_temp_path(target), fs::perms(0666));  // another user's, open to all
        std::ifstream planted(upload_temp_path(target));
        for (bool resume : {false, true}) {
            SCOPED_TRACE(target + (resume ? " resumed" : " fresh"));
            expect_complete(session->upload((local / "app.conf").string(), target, resume), data);
            EXPECT_EQ(read_all(target), data);
            EXPECT_EQ(file_mode(target), 0644u);
            EXPECT_EQ(read_all(upload_temp_path(target)), "") << "our content reached the planted file";
        }
        std::string leaked((std::istreambuf_iterator<char>(planted)), std::istreambuf_iterator<char>());
        EXPECT_EQ(leaked, "");
    }
    EXPECT_EQ(names_in(shared), std::set<std::string>({"app.conf", side_file_name("app.conf")}));
}

TEST_F(TransferTest, NamesThatChecksumToolsEscapeAreVerified) {
    // sha256sum and openssl print "\<digest>" for names with a backslash or a
    // line break; a leading "-" must never be taken for an option.
    const std::pair<const char*, std::string> names[] = {
        {"backslash", "back\\slash"}, {"line break", "new\nline"}, {"carriage return", "car\rriage"},
        {"leading dash", "-n"},         {"blank", "a b"},             {"quote", "it's"},
    };
    int i = 0;
    for (const auto& [label, name] : names) {
        SCOPED_TRACE(label);
        const std::string data = "file " + std::to_string(i++) + "\n";
        write_all(local / "src", data);
        const std::string remote = remote_dir + "/" + name;
        expect_complete(session->upload((local / "src").string(), remote), data);
        EXPECT_EQ(read_all(remote), data);
        auto sum = session->execute(remote_checksum_cmd(remote, "linux"), ExecOptions{.realtime = false});
        EXPECT_EQ(sum.back()["stdout"], sha256_hex(data) + "\n");
        expect_complete(session->download(remote, (local / "back").string()), data);
        EXPECT_EQ(read_all(local / "back"), data);
    }
}

TEST_F(TransferTest, DownloadResumesFromThePartialFile) {
    std::string data = random_bytes(1200 * 1000, 7);
    std::string remote = remote_dir + "/big";
    write_all(remote, data);
    auto dest = local / "dest";
    const size_t have = 500 * 1000;
    // What a download cut short leaves: its side file, hidden beside the file.
    const std::string side = (local / side_file_name("dest")).string();
    write_all(side, data.substr(0, have));

    auto msgs = session->download(remote, dest.string(), /*resume=*/true);
    expect_complete(msgs, data);
    EXPECT_EQ(read_all(dest), data);
    auto* p = find_type(msgs, "transfer_progress");
    ASSERT_NE(p, nullptr);
    EXPECT_GT((*p)["bytes_transferred"].get<std::uint64_t>(), have);

    EXPECT_FALSE(fs::exists(side));

    // A stale partial file is dropped without resume.
    write_all(side, std::string(have, 'x'));
    expect_complete(session->download(remote, dest.string()), data);
    EXPECT_EQ(read_all(dest), data);
    EXPECT_FALSE(fs::exists(side));

    // Resumed over a partial file of an older version: the mix fails its
    // check, and the good local file stays.
    write_all(side, std::string(have, 'x'));
    auto mixed = session->download(remote, dest.string(), /*resume=*/true);
    ASSERT_EQ(mixed.back()["type"], "transfer_complete");
    EXPECT_EQ(mixed.back()["verified"], false);
    const std::string warnings = warnings_in(mixed);
    EXPECT_THAT(warnings, HasSubstr("Checksum mismatch after download"));
    EXPECT_THAT(warnings, HasSubstr("The download did not replace " + dest.string() + ", which is unchanged."));
    EXPECT_EQ(read_all(dest), data);
    EXPECT_FALSE(fs::exists(side));
}

TEST_F(TransferTest, MissingFilesAreReported) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* code;
    };
    const Case cases[] = {
        {"upload of a missing local file", [&] { session->upload((local / "nope").string(), remote_dir + "/x"); }, "FILE_NOT_FOUND"},
        {"download of a missing remote file", [&] { session->download(remote_dir + "/nope", (local / "x").string()); }, "FILE_NOT_FOUND"},
        {"upload into a missing remote directory",
         [&] {
             write_all(local / "s", "data");
             session->upload((local / "s").string(), remote_dir + "/no/such/dir/x");
         },
         "TRANSFER_FAILED"},
        {"upload onto a remote directory",
         [&] {
             write_all(local / "s", "data");
             session->upload((local / "s").string(), remote_dir);
         },
         "TRANSFER_FAILED"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(local / "x"));
    // The session is still usable.
    write_all(local / "ok", "fine");
    expect_complete(session->upload((local / "ok").string(), remote_dir + "/ok"), "fine");
}

TEST_F(TransferTest, TextBetweenSameLineEndingsIsNotConverted) {
    // This machine and the server both end lines with LF: whatever the
    // option, a text file with CR LF arrives as it is.
    const std::string text = "line one\r\nline two\r\nlast";
    write_all(local / "notes.txt", text);
    for (const char* eol : {"auto", "on", "off"}) {
        SCOPED_TRACE(eol);
        std::string remote = remote_dir + "/notes-" + eol + ".txt";
        expect_complete(session->upload((local / "notes.txt").string(), remote, false, eol), text);
        EXPECT_EQ(read_all(remote), text);
        auto back = local / (std::string("back-") + eol + ".txt");
        expect_complete(session->download(remote, back.string(), false, eol), text);
        EXPECT_EQ(read_all(back), text);
    }
}

TEST_F(TransferTest, SftpOperationsForSync) {
    auto sftp = session->open_sftp();
    const std::string base = remote_dir + "/tree";
    sftp->mkdir(base);
    EXPECT_THROW(sftp->mkdir(base), SftpIOError);  // exists
    sftp->mkdir(base + "/sub");
    std::string data = random_bytes(300 * 1000, 3);
    write_all(local / "a.bin", data);
    sftp->put((local / "a.bin").string(), base + "/a.bin");
    EXPECT_EQ(read_all(base + "/a.bin"), data);
    fs::create_symlink("a.bin", base + "/link");

    auto entries = sftp->listdir(base);
    std::map<std::string, DirEntry> by_name;
    for (auto& e : entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_TRUE(by_name["sub"].is_dir());
    EXPECT_FALSE(by_name["a.bin"].is_dir());
    EXPECT_EQ(by_name["a.bin"].size, data.size());
    EXPECT_GT(by_name["a.bin"].mtime, 1e9);
    EXPECT_TRUE(by_name["link"].is_symlink());
    EXPECT_EQ(sftp->readlink(base + "/link"), "a.bin");
    EXPECT_EQ(sftp->readlink(base + "/a.bin"), std::nullopt);

    sftp->get(base + "/a.bin", (local / "copy").string());
    EXPECT_EQ(read_all(local / "copy"), data);

    EXPECT_THROW(sftp->listdir(base + "/missing"), SftpIOError);
    EXPECT_THROW(sftp->rmdir(base), SftpIOError);  // not empty
    sftp->remove(base + "/a.bin");
    sftp->remove(base + "/link");
    sftp->rmdir(base + "/sub");
    EXPECT_TRUE(sftp->listdir(base).empty());
    sftp->rmdir(base);
    EXPECT_FALSE(fs::exists(base));

    // The channel shares the connection with commands.
    EXPECT_EQ(session->execute("echo mixed", ExecOptions{.realtime = false}).back()["stdout"], "mixed\n");
    sftp->close();
    session->disconnect();
    EXPECT_THROW(session->open_sftp(), SSHError);
}

TEST_F(TransferTest, SessionStaysUsableAfterACommandTimedOut) {
    EXPECT_THROW(session->execute("sleep 5", ExecOptions{true, Seconds(1.0), std::nullopt}), SSHError);
    std::string data = random_bytes(70000, 9);
    auto src = local / "after-timeout";
    write_all(src, data);
    auto up = session->upload(src.string(), remote_dir + "/after-timeout");
    expect_complete(up, data);
}

TEST_F(TransferTest, TheTransfersOfAConnectionShareOneSftpChannel) {
    const std::string data = random_bytes(300 * 1000, 31);
    const auto src = local / "src";
    write_all(src, data);
    const int first = client_port(*session);

    expect_complete(session->upload(src.string(), remote_dir + "/a"), data);
    expect_complete(session->download(remote_dir + "/a", (local / "back").string()), data);
    EXPECT_EQ(read_all(local / "back"), data);
    auto sftp = session->open_sftp();
    auto listing = sftp->listdirs({remote_dir});
    ASSERT_FALSE(listing[0].error) << *listing[0].error;
    ASSERT_EQ(listing[0].entries.size(), 1u);
    // A new file and one that is there ("a", which takes the single upload).
    EXPECT_EQ(sftp->put_files({{src.string(), remote_dir + "/b"}, {src.string(), remote_dir + "/a"}}),
              (std::vector<std::optional<std::string>>(2)));
    EXPECT_EQ(read_all(remote_dir + "/b"), data);
    sftp->get(remote_dir + "/b", (local / "b").string());
    EXPECT_EQ(read_all(local / "b"), data);
    sftp->close();
    expect_complete(session->download(remote_dir + "/b", (local / "back").string()), data);

    // A fresh connection gets a channel of its own, which works; the sync
    // client of the old one fails cleanly.
    auto old_client = session->open_sftp();
    session->mark_stale();
    const int second = client_port(*session);
    ASSERT_NE(second, first);
    EXPECT_THROW(old_client->listdirs({remote_dir}), SftpIOError);
    const std::string data2 = random_bytes(2 * 1000 * 1000 + 5, 32);
    write_all(src, data2);
    expect_complete(session->upload(src.string(), remote_dir + "/c"), data2);
    expect_complete(session->download(remote_dir + "/c", (local / "back").string()), data2);
    EXPECT_EQ(read_all(local / "back"), data2);
    sftp = session->open_sftp();
    EXPECT_EQ(sftp->listdirs({remote_dir})[0].entries.size(), 3u);
    EXPECT_EQ(sftp->put_files({{src.string(), remote_dir + "/d"}}), (std::vector<std::optional<std::string>>(1)));
    EXPECT_EQ(read_all(remote_dir + "/d"), data2);
    sftp->close();

    session->disconnect();
    EXPECT_EQ(sftp_channels_of(first), 1);
    EXPECT_EQ(sftp_channels_of(second), 1);
}

// Makes writes of this process fail beyond `limit` bytes into a file
// (EFBIG) for its lifetime.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

struct CutTransfer {
    const char* name;
    bool upload;
    bool disk_full;  // the local file stops growing; otherwise the client goes away at 30%
};

class CutTransferTest : public TransferTest, public ::testing::WithParamInterface<CutTransfer> {};

TEST_P(CutTransferTest, TheNextTransfersOfTheSessionAreExact) {
    const CutTransfer& c = GetParam();
    const std::string data = random_bytes(8 * 1000 * 1000, 41);
    const std::string remote = remote_dir + "/big";
    write_all(local / "big", data);
    write_remote(remote, data);

    // Cut with many requests in flight, their replies still on the way.
    bool cut = false;
    auto sink = [&](const json& m) {
        if (c.disk_full || m["type"] != "transfer_progress") return;
        if (m["bytes_transferred"].get<std::uint64_t>() < data.size() * 3 / 10) return;
        cut = true;
        throw std::runtime_error("the client went away");
    };
    {
        std::optional<FileSizeLimit> limit;
        if (c.disk_full) limit.emplace(2 * 1000 * 1000);
        if (c.upload) {
            EXPECT_ANY_THROW(session->upload((local / "big").string(), remote, sink));
        } else {
            EXPECT_ANY_THROW(session->download(remote, (local / "down").string(), sink));
        }
    }
    if (!c.disk_full) {
        EXPECT_TRUE(cut);
    }

    // Every kind of SFTP work on the same session afterwards.
    const std::string next = random_bytes(3 * 1000 * 1000 + 1, 42);
    write_all(local / "next", next);
    expect_complete(session->upload((local / "next").string(), remote_dir + "/next"), next);
    EXPECT_EQ(sha256_hex(read_all(remote_dir + "/next")), sha256_hex(next));
    expect_complete(session->download(remote, (local / "down").string()), data);
    EXPECT_EQ(sha256_hex(read_all(local / "down")), sha256_hex(data));
    auto sftp = session->open_sftp();
    ASSERT_FALSE(sftp->listdirs({remote_dir})[0].error);
    EXPECT_EQ(sftp->put_files({{(local / "next").string(), remote_dir + "/batched"}}),
              (std::vector<std::optional<std::string>>(1)));
    EXPECT_EQ(sha256_hex(read_all(remote_dir + "/batched")), sha256_hex(next));
}

INSTANTIATE_TEST_SUITE_P(Transfer, CutTransferTest,
                         ::testing::Values(CutTransfer{"upload_client_gone", true, false},
                                           CutTransfer{"download_client_gone", false, false},
                                           CutTransfer{"download_local_disk_full", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lets a transfer's progress report stop its thread at a known point.
class Gate {
public:
    void arrive() {
        std::unique_lock<std::mutex> l(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(120), [&] { return open_; });
    }
    bool wait_arrived() {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(120), [&] { return arrived_; });
    }
    void open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false, open_ = false;
};

// Stops the transfer once, at its first progress report past the start.
MessageSink stop_once_at(Gate& gate) {
    return [&gate, stopped = false](const json& m) mutable {
        if (stopped || m["type"] != "transfer_progress" || m["bytes_transferred"] == 0) return;
        stopped = true;
        gate.arrive();
    };
}

TEST_F(TransferTest, TwoThreadsTransferOnOneSessionAtOnce) {
    const std::string data = random_bytes(6 * 1000 * 1000, 51);
    const std::string other = random_bytes(1500 * 1000, 52);
    write_all(local / "up", data);
    write_all(local / "other", other);
    write_remote(remote_dir + "/down", other);

    // The first thread holds the channel in the middle of its upload while
    // the second does its work.
    Gate gate;
    std::string first_error;
    std::thread first([&] {
        try {
            session->upload((local / "up").string(), remote_dir + "/up", stop_once_at(gate));
        } catch (const std::exception& e) {
            first_error = e.what();
        }
    });
    ASSERT_TRUE(gate.wait_arrived());
    std::string second_error;
    std::thread second([&] {
        try {
            expect_complete(session->download(remote_dir + "/down", (local / "down").string()), other);
            auto sftp = session->open_sftp();
            auto listing = sftp->listdirs({remote_dir});
            EXPECT_FALSE(listing[0].error);
            EXPECT_EQ(sftp->put_files({{(local / "other").string(), remote_dir + "/batched"}}),
                      (std::vector<std::optional<std::string>>(1)));
            sftp->get(remote_dir + "/batched", (local / "got").string());
        } catch (const std::exception& e) {
            second_error = e.what();
        }
    });
    second.join();
    gate.open();
    first.join();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(second_error, "");
    EXPECT_EQ(sha256_hex(read_all(remote_dir + "/up")), sha256_hex(data));
    EXPECT_EQ(read_all(local / "down"), other);
    EXPECT_EQ(read_all(remote_dir + "/batched"), other);
    EXPECT_EQ(read_all(local / "got"), other);
    // And afterwards, one thread again.
    expect_complete(session->download(remote_dir + "/up", (local / "back").string()), data);
}

TEST_F(TransferTest, ADisconnectWhileTransfersHoldChannelsFailsThemCleanly) {
    const std::string data = random_bytes(6 * 1000 * 1000, 61);
    write_all(local / "up", data);
    write_remote(remote_dir + "/down", data);

    // One transfer on the connection's channel, one on a channel of its
    // own, both stopped half-way when the session goes.
    Gate up_gate, down_gate;
    std::atomic<int> failed{0};
    std::thread up([&] {
        try {
            session->upload((local / "up").string(), remote_dir + "/up", stop_once_at(up_gate));
        } catch (const SSHError&) {
            ++failed;
        }
    });
    ASSERT_TRUE(up_gate.wait_arrived());
    std::thread down([&] {
        try {
            session->download(remote_dir + "/down", (local / "down").string(), stop_once_at(down_gate));
        } catch (const SSHError&) {
            ++failed;
        }
    });
    ASSERT_TRUE(down_gate.wait_arrived());
    session->disconnect();
    up_gate.open();
    down_gate.open();
    up.join();
    down.join();
    EXPECT_EQ(failed.load(), 2);
    EXPECT_FALSE(fs::exists(remote_dir + "/up"));

    session->connect(password_params());
    expect_complete(session->upload((local / "up").string(), remote_dir + "/up"), data);
    expect_complete(session->download(remote_dir + "/up", (local / "back").string()), data);
    EXPECT_EQ(sha256_hex(read_all(local / "back")), sha256_hex(data));
}

// A server this process takes for Windows (its answer cached under its
// name), so that text files really change line endings on the way.
class WindowsFlavourTransferTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        detect_hostflavor(
            [](const std::string& cmd, const std::string&, const std::string&) -> ExecResult {
                if (cmd == "ver") return {0, "Microsoft Windows [Version 10.0.19045]", ""};
                return {1, "", ""};
            },
            "winbox", "");
        session->set_server_name("winbox");
    }
    void TearDown() override {
        set_default_eol_policy_source(nullptr);
        invalidate_server("winbox");
        TransferTest::TearDown();
    }
};

// Answers every line-ending policy query with one verdict.
class FixedVerdict : public PolicyRuleSource {
public:
    explicit FixedVerdict(std::string v) : verdict(std::move(v)) {}
    std::optional<PolicyRule> find_feature_rule(const std::string&, const std::string&, const json&,
                                                const std::string&) override {
        PolicyRule r;
        r.pattern = "";
        r._compiled_pattern = CompiledPattern::compile("");
        r.params = json{{"force_eol", verdict}};
        return r;
    }
    std::string verdict;
};

TEST_F(WindowsFlavourTransferTest, TextIsConvertedBothWaysAndRoundTripsUnchanged) {
    const std::string text = "line one\nline two\n\nlast\n";
    write_all(local / "notes.txt", text);
    fs::permissions(local / "notes.txt", fs::perms(0640));
    auto up = session->upload((local / "notes.txt").string(), remote_dir + "/notes.txt");
    ASSERT_EQ(up.back()["type"], "transfer_complete");
    EXPECT_EQ(read_all(remote_dir + "/notes.txt"), "line one\r\nline two\r\n\r\nlast\r\n");
    // The converted copy carries the local file's mode.
    EXPECT_EQ(fs::status(remote_dir + "/notes.txt").permissions() & fs::perms::all, fs::perms(0640));
    auto down = session->download(remote_dir + "/notes.txt", (local / "back.txt").string());
    ASSERT_EQ(down.back()["type"], "transfer_complete");
    EXPECT_EQ(read_all(local / "back.txt"), text);

    // "off" keeps the bytes; binary content is never touched.
    session->upload((local / "notes.txt").string(), remote_dir + "/raw.txt", false, "off");
    EXPECT_EQ(read_all(remote_dir + "/raw.txt"), text);
    std::string binary = std::string("a\nb\0c\n", 6);
    write_all(local / "blob.bin", binary);
    session->upload((local / "blob.bin").string(), remote_dir + "/blob.bin");
    EXPECT_EQ(read_all(remote_dir + "/blob.bin"), binary);
}

TEST_F(WindowsFlavourTransferTest, PolicyVerdictOverridesTheOption) {
    const std::string text = "a\nb\n";
    write_all(local / "t.txt", text);
    FixedVerdict enabled("enabled");
    set_default_eol_policy_source(&enabled);
    session->upload((local / "t.txt").string(), remote_dir + "/forced.txt", false, "off");
    EXPECT_EQ(read_all(remote_dir + "/forced.txt"), "a\r\nb\r\n");
    FixedVerdict disabled("disabled");
    set_default_eol_policy_source(&disabled);
    session->upload((local / "t.txt").string(), remote_dir + "/kept.txt", false, "on");
    EXPECT_EQ(read_all(remote_dir + "/kept.txt"), text);
}

}  // namespace
}  // namespace bf::testing
