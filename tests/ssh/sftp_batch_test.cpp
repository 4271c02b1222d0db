// Batched SFTP work against the test server: many requests in flight must
// give exactly what the one-at-a-time calls give, path by path.
#include "core/side_name.hpp"
#include "ssh_test_util.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

class SftpBatch : public ::testing::Test {
protected:
    void SetUp() override {
        session = connected_session();
        remote = sshd().data_dir() + "/batch-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(remote);
        fs::create_directories(remote);
        std::string chown = "chown " + sshd().user() + " '" + remote + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
        sftp = session->open_sftp();
    }
    void TearDown() override { fs::remove_all(remote); }

    std::unique_ptr<SSHSession> session;
    std::unique_ptr<SftpClient> sftp;
    TempDir local;
    std::string remote;
};

TEST_F(SftpBatch, PutFilesWritesEveryFileAndReportsEachFailure) {
    // More files than are kept in flight, sizes around the write chunk.
    std::mt19937 rng(7);
    std::vector<std::size_t> sizes = {0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 100001, 300000};
    while (sizes.size() < 150) sizes.push_back(rng() % 5000);
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string data(sizes[i], '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const std::string name = "f" + std::to_string(i);
        write_all(local / name, data);
        fs::permissions(local / name, i % 2 ? fs::perms(0640) : fs::perms(0600));
        files.emplace_back((local / name).string(), remote + "/" + name);
        contents.push_back(data);
    }
    // Failures in the middle of the batch.
    const std::size_t missing_local = 40, missing_dir = 41;
    files[missing_local].first = (local / "absent").string();
    files[missing_dir].second = remote + "/no/such/dir/x";
    // Files that are there already are replaced as put() replaces them:
    // their mode stays, and a link is written through.
    const std::size_t existing = 50, linked = 51;
    write_all(files[existing].second, "old");
    ::chmod(files[existing].second.c_str(), 0604);
    write_all(remote + "/real", "old");
    fs::create_symlink("real", remote + "/link");
    files[linked].second = remote + "/link";
    std::string chown = "chown -h " + sshd().user() + " '" + remote + "'/*";
    ASSERT_EQ(std::system(chown.c_str()), 0);

    // Each copy takes the time it is given, the new and the replaced ones.
    std::vector<std::uint32_t> mtimes;
    for (std::size_t i = 0; i < files.size(); ++i) mtimes.push_back(static_cast<std::uint32_t>(1'000'000'000 + i));

    auto results = sftp->put_files(files, mtimes);
    ASSERT_EQ(results.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i == missing_local) {
            EXPECT_EQ(results[i], "Cannot open " + files[i].first + ": No such file or directory");
        } else if (i == missing_dir) {
            EXPECT_EQ(results[i], "Cannot open remote " + files[i].second + ": No such file");
        } else {
            ASSERT_FALSE(results[i]) << i << ": " << *results[i];
            const std::string where = i == linked ? remote + "/real" : files[i].second;
            EXPECT_EQ(read_all(where), contents[i]) << i;
            struct stat st {};
            ASSERT_EQ(::stat(where.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, i == existing ? 0604u : i == linked ? 0644u : i % 2 ? 0640u : 0600u) << i;
            EXPECT_EQ(st.st_mtime, static_cast<time_t>(mtimes[i])) << i;
        }
    }
    EXPECT_TRUE(fs::is_symlink(remote + "/link"));
    // Every file went into place whole: no temporary file is left, and
    // nothing is left owed on the channel (the next single call works).
    auto names = sftp->listdir(remote);
    EXPECT_EQ(names.size(), files.size() - 2 + 1);  // and "real"
    for (auto& e : names) EXPECT_EQ(e.name.find(".brkpart"), std::string::npos) << e.name;
}

// Files read whole with many requests in flight, sizes around the read
// sizes; a file that is gone or has changed size since its listing.
TEST_F(SftpBatch, GetFilesReadsEveryFileWhole) {
    std::mt19937 rng(11);
    std::vector<std::size_t> sizes = {0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 255 * 1024, 255 * 1024 + 7,
                                      256 * 1024, 700000};
    while (sizes.size() < 300) sizes.push_back(rng() % 5000);
    std::vector<std::string> paths, contents;
    std::vector<std::uint64_t> listed;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string data(sizes[i], '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        paths.push_back(remote + "/g" + std::to_string(i));
        write_all(paths.back(), data);
        contents.push_back(data);
        listed.push_back(sizes[i]);
    }
    const std::size_t gone = 3, shrunk = 4, grown = 5, unreadable = 6;
    fs::remove(paths[gone]);
    // A file that changed size since it was listed is not the file listed:
    // never delivered, neither cut short nor filled up.
    listed[shrunk] = sizes[shrunk] + 100;  // it held more when it was listed
    listed[grown] = 1000;                  // it held less
    ::chmod(paths[unreadable].c_str(), 0);
    std::map<std::size_t, std::string> got;
    auto results = sftp->get_files(paths, listed, [&](std::size_t i, std::string_view content) {
        EXPECT_FALSE(got.count(i)) << i;
        got[i] = std::string(content);
        if (i == 7) throw std::runtime_error("disk full");
    });
    ASSERT_EQ(results.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i == gone) {
            EXPECT_EQ(results[i], "Cannot open remote " + paths[i] + ": No such file");
        } else if (i == unreadable) {
            EXPECT_EQ(results[i], "Cannot open remote " + paths[i] + ": Permission denied");
        } else if (i == 7) {
            EXPECT_EQ(results[i], "disk full");
        } else if (i == shrunk || i == grown) {
            EXPECT_EQ(results[i], "Not reading remote " + paths[i] + ": it changed since it was listed (" +
                                      std::to_string(listed[i]) + " bytes then, " + std::to_string(sizes[i]) + " now)");
            EXPECT_FALSE(got.count(i)) << i;
        } else {
            ASSERT_FALSE(results[i]) << i << ": " << *results[i];
            EXPECT_EQ(got[i], contents[i]) << i;
        }
    }
    // Nothing is left owed on the channel: the next single call works.
    EXPECT_EQ(sftp->listdir(remote).size(), paths.size() - 1);
}

// A big batch is spread over further channels beside the session's; each
// file's requests stay on one of them, so every result is exact. A client
// that closes leaves them to the next one: the connection opens them once.
TEST_F(SftpBatch, BigBatchesSpreadOverFurtherChannelsWithExactResults) {
    const int port = client_port(*session);
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> remotes, dirs;
    std::vector<std::uint64_t> sizes;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "f" + std::to_string(i);
        write_all(local / name, std::string(static_cast<std::size_t>(i * 97), static_cast<char>('a' + i % 26)));
        files.emplace_back((local / name).string(), remote + "/" + name);
        remotes.push_back(remote + "/" + name);
        sizes.push_back(static_cast<std::uint64_t>(i * 97));
    }
    for (int d = 0; d < 40; ++d) dirs.push_back(remote + "/d" + std::to_string(d));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(sftp->mkdirs(dirs), std::vector<std::optional<std::string>>(dirs.size())) << round;
        for (const auto& d : dirs) EXPECT_TRUE(fs::is_directory(d));
        EXPECT_EQ(sftp->put_files(files), std::vector<std::optional<std::string>>(files.size())) << round;
        std::map<std::size_t, std::string> back;
        auto got = sftp->get_files(remotes, sizes, [&](std::size_t i, std::string_view c) { back[i] = c; });
        EXPECT_EQ(got, std::vector<std::optional<std::string>>(files.size())) << round;
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(back[i], read_all(files[i].first)) << i;
        auto listed = sftp->listdirs(dirs);
        for (const auto& l : listed) EXPECT_FALSE(l.error);
        sftp->close();
        for (const auto& f : files) fs::remove(f.second);
        for (const auto& d : dirs) fs::remove(d);
        sftp = session->open_sftp();
    }
    sftp->close();
    session->disconnect();
    // The shared channel and three further ones, for both clients.
    EXPECT_EQ(sftp_channels_of(port), 4);
}

// The read calls made so far by each SFTP server process of the connection
// served by `conn` (each channel's server is a child of it, woken only by
// what comes on its channel).
std::map<pid_t, long> server_reads(pid_t conn) {
    std::map<pid_t, long> out;
    for (pid_t pid : child_pids(conn)) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        long value = 0;
        while (io >> key >> value)
            if (key == "syscr:") out[pid] = value;
    }
    return out;
}

// A few folders (a level of a tree) are listed side by side over the
// channels the connection has open already, each served by a server process
// of its own; with only its first channel open, none is opened for them (on
// a long link that costs more round trips than the listing). Either way
// every listing is whole.
TEST_F(SftpBatch, AFewFoldersAreListedOverTheChannelsOpenAlready) {
    std::vector<std::string> dirs;
    for (std::size_t d = 0; d < 6; ++d) {
        dirs.push_back(remote + "/d" + std::to_string(d));
        fs::create_directories(dirs.back());
        for (std::size_t i = 0; i < 150 + d; ++i) write_all(dirs.back() + "/f" + std::to_string(i), "x");
    }
    const pid_t conn = connection_server_pid(*session);
    auto list_whole = [&] {
        const auto listings = sftp->listdirs(dirs);
        ASSERT_EQ(listings.size(), dirs.size());
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            ASSERT_FALSE(listings[d].error) << *listings[d].error;
            std::set<std::string> names;
            for (const auto& e : listings[d].entries)
                if (e.name != "." && e.name != "..") names.insert(e.name);
            EXPECT_EQ(names.size(), 150 + d) << dirs[d];
        }
    };
    list_whole();
    EXPECT_EQ(server_reads(conn).size(), 1u) << "a channel was opened for a few folders";
    // A big batch opens further channels; the next client finds them open.
    std::vector<std::string> many;
    for (int d = 0; d < 40; ++d) {
        many.push_back(remote + "/m" + std::to_string(d));
        fs::create_directories(many.back());
    }
    for (const auto& l : sftp->listdirs(many)) EXPECT_FALSE(l.error) << *l.error;
    sftp->close();
    sftp = session->open_sftp();
    const auto before = server_reads(conn);
    ASSERT_EQ(before.size(), 4u);
    list_whole();
    const auto after = server_reads(conn);
    ASSERT_EQ(after.size(), 4u) << "a channel was opened for a few folders";
    for (const auto& [pid, reads] : before)
        EXPECT_GT(after.count(pid) ? after.at(pid) : 0, reads) << "the server process " << pid << " listed nothing";
}

// Files there already, in a folder this client has listed: the plain case
// (the login's own file with one link) is replaced within the batch, every
// other one by the full rules, each taking the time it is given (another
// account's file written into keeps its time, which is reported).
TEST_F(SftpBatch, FilesThereAreReplacedByTheRulesOfReplacing) {
    struct Row {
        const char* name;
        unsigned mode;
        bool own;
        bool second_link;
        bool replaced;  // else refused, the old content stays
        bool timed;     // the copy has the given time
    } rows[] = {
        {"own", 0640, true, false, true, true},
        {"own-hardlinked", 0644, true, true, true, true},
        {"own-read-only", 0444, true, false, false, false},
        {"roots-shared", 0666, false, false, true, false},
        {"roots-private", 0644, false, false, false, false},
    };
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::uint32_t> mtimes;
    for (const auto& r : rows) {
        const std::string path = remote + "/" + r.name;
        write_all(path, "old content");
        ::chmod(path.c_str(), r.mode);
        if (r.own) {
            ASSERT_EQ(std::system(("chown " + sshd().user() + " '" + path + "'").c_str()), 0);
        }
        if (r.second_link) fs::create_hard_link(path, remote + "/" + r.name + ".other");
        write_all(local / r.name, std::string("new content of ") + r.name);
        files.emplace_back((local / r.name).string(), path);
        mtimes.push_back(1'500'000'000);
    }
    ASSERT_FALSE(sftp->listdirs({remote})[0].error);
    auto results = sftp->put_files(files, mtimes);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const std::string path = remote + "/" + r.name;
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << r.name;
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.name;
        EXPECT_EQ(st.st_uid == 0, !r.own) << r.name;
        if (r.replaced) {
            EXPECT_EQ(read_all(path), std::string("new content of ") + r.name);
            if (r.timed) {
                EXPECT_FALSE(results[i]) << r.name << ": " << *results[i];
                EXPECT_EQ(st.st_mtime, 1'500'000'000) << r.name;
            } else {
                EXPECT_EQ(results[i], "Cannot set the modification time of " + path + ": Permission denied");
            }
        } else {
            EXPECT_TRUE(results[i]) << r.name;
            EXPECT_EQ(read_all(path), "old content") << r.name;
        }
        if (r.second_link) {
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(read_all(path + ".other"), std::string("new content of ") + r.name);
        }
    }
    for (const auto& e : sftp->listdir(remote)) EXPECT_EQ(e.name.find(".brkpart"), std::string::npos) << e.name;
}

TEST_F(SftpBatch, ListingsAndLinkTargetsMatchTheSingleCalls) {
    fs::create_directories(remote + "/empty");
    fs::create_directories(remote + "/many");
    for (int i = 0; i < 250; ++i) write_all(remote + "/many/file-with-a-longer-name-" + std::to_string(i), "x");
    fs::create_directories(remote + "/mixed/sub");
    write_all(remote + "/mixed/data", "12345");
    fs::create_symlink("data", remote + "/mixed/link");
    fs::create_symlink("/nowhere", remote + "/mixed/dangling");

    const std::vector<std::string> dirs = {remote + "/many", remote + "/missing", remote + "/empty", remote + "/mixed"};
    auto listings = sftp->listdirs(dirs);
    ASSERT_EQ(listings.size(), dirs.size());
    EXPECT_EQ(listings[1].error, "Cannot list " + dirs[1] + ": No such file");
    EXPECT_TRUE(listings[1].entries.empty());
    for (std::size_t i : {0u, 2u, 3u}) {
        ASSERT_FALSE(listings[i].error) << *listings[i].error;
        std::map<std::string, DirEntry> got, want;
        for (auto& e : listings[i].entries) got[e.name] = e;
        for (auto& e : sftp->listdir(dirs[i])) want[e.name] = e;
        EXPECT_EQ(got.size(), listings[i].entries.size()) << "a name twice in " << dirs[i];
        ASSERT_EQ(got.size(), want.size()) << dirs[i];
        for (auto& [name, w] : want) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_EQ(got[name].mode, w.mode) << name;
            EXPECT_EQ(got[name].size, w.size) << name;
            EXPECT_EQ(got[name].mtime, w.mtime) << name;
        }
    }
    EXPECT_EQ(listings[0].entries.size(), 250u);

    auto targets = sftp->readlinks({remote + "/mixed/link", remote + "/mixed/data", remote + "/mixed/dangling",
                                    remote + "/mixed/gone"});
    const std::vector<std::optional<std::string>> want_targets = {"data", std::nullopt, "/nowhere", std::nullopt};
    ASSERT_EQ(targets.size(), want_targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].target, want_targets[i]) << i;
        EXPECT_FALSE(targets[i].error) << *targets[i].error;  // a refusal is no target, as the single call says
    }
    EXPECT_TRUE(sftp->listdirs({}).empty());
}

// Directories made in one batch are made as mkdir() makes them, and fail
// with its words; a new one is known empty to the next batch of files.
TEST_F(SftpBatch, DirectoriesAreMadeAsTheSingleCallMakesThem) {
    fs::create_directories(remote + "/there");
    const std::vector<std::string> dirs = {remote + "/new", remote + "/there", remote + "/no/parent", remote + "/new2"};
    std::vector<std::optional<std::string>> want;
    {
        auto single = session->open_sftp();
        for (const auto& d : {remote + "/probe", remote + "/there", remote + "/no/parent"}) {
            try {
                single->mkdir(d, 0750);
                want.push_back(std::nullopt);
            } catch (const SftpIOError& e) {
                want.push_back(std::string(e.what()));
            }
        }
        single->close();
    }
    auto results = sftp->mkdirs(dirs, 0750);
    ASSERT_EQ(results.size(), dirs.size());
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], want[1]);
    EXPECT_EQ(results[2], want[2]);
    EXPECT_EQ(results[3], std::nullopt);
    struct stat made {}, probe {};
    ASSERT_EQ(::stat(dirs[0].c_str(), &made), 0);
    ASSERT_EQ(::stat((remote + "/probe").c_str(), &probe), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode, probe.st_mode);
    EXPECT_EQ(made.st_uid, probe.st_uid);
    EXPECT_TRUE(sftp->mkdirs({}).empty());

    // Files into the new directory go the quick way and arrive.
    write_all(local / "f", "data");
    auto put = sftp->put_files({{(local / "f").string(), dirs[0] + "/f"}});
    EXPECT_EQ(put, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(read_all(dirs[0] + "/f"), "data");
}

// Directories around the sizes at which the server splits its replies
// (and so where a flight of reads ends, and the next flight is one read or
// several) list whole.
TEST_F(SftpBatch, ListingsAroundReplySizesAreWhole) {
    const std::vector<int> sizes = {0, 1, 97, 98, 99, 100, 101, 197, 198, 199, 200, 201, 297, 298, 299, 300, 350, 598};
    std::vector<std::string> dirs;
    for (int n : sizes) {
        dirs.push_back(remote + "/n" + std::to_string(n));
        fs::create_directories(dirs.back());
        for (int i = 0; i < n; ++i) write_all(dirs.back() + "/" + std::to_string(i), "");
    }
    auto listings = sftp->listdirs(dirs);
    ASSERT_EQ(listings.size(), dirs.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        ASSERT_FALSE(listings[k].error) << *listings[k].error;
        std::set<std::string> names;
        for (auto& e : listings[k].entries) names.insert(e.name);
        EXPECT_EQ(names.size(), listings[k].entries.size()) << sizes[k];
        EXPECT_EQ(names.size(), static_cast<std::size_t>(sizes[k])) << sizes[k];
    }
    EXPECT_EQ(sftp->listdir(dirs.back()).size(), 598u);  // nothing left owed on the channel
}

// A batch holds only what is in flight: a file's content is let go once the
// file is in place, so a batch of large files never holds them all at once.
TEST_F(SftpBatch, ABatchHoldsOnlyWhatIsInFlight) {
    const std::size_t count = 320, size = 250 * 1024;  // 80 MB in all
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        write_all(local.path() / name, std::string(size, static_cast<char>('a' + i % 26)));
        files.emplace_back((local.path() / name).string(), remote + "/" + name);
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before_kb = status_kb(::getpid(), "VmHWM");
    const auto results = sftp->put_files(files, {});
    const long peak_kb = status_kb(::getpid(), "VmHWM");
    for (std::size_t i = 0; i < count; ++i) ASSERT_FALSE(results[i]) << i << ": " << *results[i];
    EXPECT_EQ(fs::file_size(remote + "/f" + std::to_string(count - 1)), size);
    if (kMemoryBoundsHold) {
        EXPECT_LT(peak_kb - before_kb, 40 * 1024) << "peak grew by " << peak_kb - before_kb << " kB";
    }
}

TEST_F(SftpBatch, NamesThatAppearAfterTheListingAreHandledAsWithoutIt) {
    // A directory listed by the client, one it made, and one where names
    // cannot be taken over (like /tmp), listed too.
    const std::string listed = remote + "/listed", made = remote + "/made", shared = remote + "/shared";
    fs::create_directory(listed);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    std::string chown = "chown " + sshd().user() + " '" + listed + "'";
    ASSERT_EQ(std::system(chown.c_str()), 0);
    for (const auto& l : sftp->listdirs({listed, shared})) ASSERT_FALSE(l.error) << *l.error;
    sftp->mkdir(made);

    struct Case {
        const char* name;
        std::string remote;
        std::function<void(const std::string&)> meanwhile;  // done to the remote path after the listing
        std::optional<std::string> error;
    };
    // Created by other means: replaced as the single upload replaces a
    // file, its mode kept.
    auto appears = [](const std::string& path) {
        write_all(path, "written by someone else\n");
        ::chmod(path.c_str(), 0604);
        std::string own = "chown " + sshd().user() + " '" + path + "'";
        ASSERT_EQ(std::system(own.c_str()), 0);
    };
    // Another account's temporary file at the upload's name, open to all,
    // which the account cannot remove.
    auto planted = [](const std::string& path) {
        write_all(upload_temp_path(path), "");
        fs::permissions(upload_temp_path(path), fs::perms(0666));
    };
    const std::vector<Case> cases = {
        {"new in a listed directory", listed + "/new", nullptr, std::nullopt},
        {"appeared in a listed directory", listed + "/appeared", appears, std::nullopt},
        {"new in a made directory", made + "/new", nullptr, std::nullopt},
        {"appeared in a made directory", made + "/appeared", appears, std::nullopt},
        {"new in a shared directory", shared + "/new", nullptr, std::nullopt},
        // The upload takes a temporary name of its own beside it.
        {"temporary name planted in a shared directory", shared + "/planted", planted, std::nullopt},
    };
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        contents.push_back("content of file " + std::to_string(i) + "\n");
        write_all(local / std::to_string(i), contents.back());
        fs::permissions(local / std::to_string(i), fs::perms(0640));
        files.emplace_back((local / std::to_string(i)).string(), cases[i].remote);
        if (cases[i].meanwhile) cases[i].meanwhile(cases[i].remote);
    }

    auto results = sftp->put_files(files);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(results[i], c.error);
        if (c.error) {
            EXPECT_FALSE(fs::exists(c.remote));
            EXPECT_EQ(read_all(upload_temp_path(c.remote)), "") << "our content reached the planted file";
            continue;
        }
        EXPECT_EQ(read_all(c.remote), contents[i]);
        if (c.remote == shared + "/planted") {
            EXPECT_EQ(file_mode(c.remote), 0640u);
            EXPECT_EQ(read_all(upload_temp_path(c.remote)), "") << "our content reached the planted file";
            EXPECT_EQ(sftp->listdir(shared).size(), 3u);  // new, planted and its planted temporary file
            continue;
        }
        EXPECT_EQ(file_mode(c.remote), c.meanwhile ? 0604u : 0640u);
        EXPECT_FALSE(fs::exists(upload_temp_path(c.remote)));
    }
    // Nothing is left owed on the channel.
    EXPECT_EQ(sftp->listdir(made).size(), 2u);
}

// A first upload of files dated long ago: their copies keep the time of
// their writing until each is in place, so that none looks like an old
// leftover to a sweep while it is written. The kernel tells every change
// of attributes in the folder, with the name it was made at; a new file's
// copy takes its mode at its creation, so no copy's attributes change.
TEST_F(SftpBatch, NoCopyTakesItsOldTimeBeforeItIsInPlace) {
    constexpr std::uint32_t DATED_2020 = 1'590'969'600;
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "in a listed folder" : "asked about each name");
        const std::string dir = remote + (listed ? "/listed" : "/asked");
        sftp->mkdir(dir);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_ATTRIB), 0);
        if (listed) {
            ASSERT_FALSE(sftp->listdirs({dir})[0].error);
        }
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::uint32_t> mtimes;
        for (int i = 0; i < 200; ++i) {
            const std::string name = "f" + std::to_string(i);
            write_all(local / name, std::string(std::size_t(100 + i * 37), 'x'));
            files.emplace_back((local / name).string(), dir + "/" + name);
            mtimes.push_back(DATED_2020 + static_cast<std::uint32_t>(i));
        }
        const auto results = sftp->put_files(files, mtimes);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_FALSE(results[i]) << *results[i];
            struct stat st{};
            ASSERT_EQ(::stat(files[i].second.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, mtimes[i]) << files[i].second;
        }
        std::set<std::string> copies_changed, files_timed;
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                EXPECT_FALSE(ev->mask & IN_Q_OVERFLOW);
                if (ev->len > 0) (is_side_file_name(ev->name) ? copies_changed : files_timed).insert(ev->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        ::close(watch);
        EXPECT_TRUE(copies_changed.empty()) << *copies_changed.begin();
        EXPECT_EQ(files_timed.size(), files.size());
    }
}

TEST_F(SftpBatch, AClosedChannelFailsTheWholeBatch) {
    sftp->close();
    EXPECT_THROW(sftp->listdirs({remote}), SftpIOError);
    EXPECT_THROW(sftp->readlinks({remote}), SftpIOError);
    EXPECT_THROW(sftp->put_files({{"/etc/hostname", remote + "/h"}}), SftpIOError);
}

}  // namespace
}  // namespace bf::testing
