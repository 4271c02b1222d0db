#pragma once
// A "server" that is a local directory: remote paths are local paths. Lets
// tests run whole syncs without SSH, and inject what a hostile or broken
// server might send.
#include "core/protocol.hpp"
#include "sync/sync_handler.hpp"
#include "support/test_support.hpp"
#include "sync_replies.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace bf::testing {

class DirRemoteFs : public RemoteFs {
public:
    // Extra listing entries per directory path, as a server might send them.
    std::map<std::string, std::vector<DirEntry>> injected;
    // Directory paths whose listing fails.
    std::set<std::string> unlistable;
    // Remote paths whose put fails.
    std::set<std::string> failing_puts;
    // Directory paths whose listing loses the whole channel.
    std::set<std::string> lost_at;
    int* closes = nullptr;
    std::vector<std::string>* listed = nullptr;
    // Who the login is, and paths listed with another owner (none: the
    // server tells no owner) than the file's.
    std::optional<std::uint32_t> login = ::getuid();
    std::map<std::string, std::optional<std::uint32_t>> listed_owner;
    std::optional<std::uint32_t> login_uid() override { return login; }
    // The owner of a file the login makes, where it is not what login_uid()
    // says (a lying `id`).
    std::optional<std::uint32_t> made_owner;
    // A file made and removed in `dir`: the server's clock; its owner is
    // made_owner, else `login` (none: the server tells none).
    std::optional<FolderFacts> folder_facts(const std::string& dir) override {
        const fs::path probe = fs::path(dir) / ".probe-of-the-fake";
        write_all(probe, "");
        struct stat st{};
        ::stat(probe.c_str(), &st);
        fs::remove(probe);
        return FolderFacts{made_owner ? made_owner : login, static_cast<double>(st.st_mtime)};
    }

    std::vector<DirEntry> listdir(const std::string& path) override {
        if (listed) listed->push_back(path);
        if (lost_at.count(path)) throw std::runtime_error("channel lost");
        if (unlistable.count(path)) throw RemoteIOError("Permission denied");
        std::error_code ec;
        std::vector<DirEntry> out;
        out.push_back({".", 040755, 0, 0});
        out.push_back({"..", 040755, 0, 0});
        fs::directory_iterator it(path, ec);
        if (ec) throw RemoteIOError("No such file");
        for (auto& de : it) {
            struct stat st{};
            if (::lstat(de.path().c_str(), &st) != 0) continue;
            DirEntry e{de.path().filename().string(), static_cast<std::uint32_t>(st.st_mode),
                          static_cast<std::uint64_t>(st.st_size), static_cast<double>(st.st_mtime)};
            const auto owner = listed_owner.find(de.path().string());
            e.uid = owner == listed_owner.end() ? std::optional<std::uint32_t>(st.st_uid) : owner->second;
            if (S_ISREG(st.st_mode)) e.links = static_cast<std::uint32_t>(st.st_nlink);
            out.push_back(std::move(e));
        }
        auto inj = injected.find(path);
        if (inj != injected.end()) out.insert(out.end(), inj->second.begin(), inj->second.end());
        return out;
    }
    std::optional<std::string> readlink(const std::string& path) override {
        std::error_code ec;
        auto t = fs::read_symlink(path, ec);
        if (ec) return std::nullopt;
        return t.string();
    }
    void put(const std::string& local, const std::string& remote, double mtime) override {
        if (failing_puts.count(remote)) throw std::runtime_error("Permission denied");
        copy(local, remote);
        const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(mtime), 0}};  // whole seconds, as SFTP
        ::utimensat(AT_FDCWD, remote.c_str(), times, 0);
    }
    // The server hashes with its own tool; without one (no_checksums) it cannot.
    bool no_checksums = false;
    std::vector<std::optional<std::string>> sha256_many(const std::string& root,
                                                        const std::vector<RelPath>& paths) override {
        if (no_checksums) return RemoteFs::sha256_many(root, paths);
        return local_sha256_many(root, paths);
    }
    void get(const std::string& remote, const std::string& local, bool) override { copy(remote, local); }
    // Remote paths whose read fails.
    std::set<std::string> failing_gets;
    std::vector<std::optional<std::string>> get_many(const FileCopies& files, const Delivery& deliver) override {
        std::vector<std::optional<std::string>> out(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            try {
                if (failing_gets.count(files[i].src())) throw std::runtime_error("Permission denied");
                deliver(i, read_file_or_throw(files[i].src()));
            } catch (const std::exception& e) {
                out[i] = e.what();
            }
        }
        return out;
    }
    void remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) throw std::runtime_error("No such file");
    }
    void mkdir(const std::string& path) override {
        if (::mkdir(path.c_str(), 0755) != 0) throw RemoteIOError("Failure");
    }
    void rmdir(const std::string& path) override {
        if (::rmdir(path.c_str()) != 0) throw std::runtime_error("Failure");
    }
    void close() override {
        if (closes) ++*closes;
    }

private:
    static void copy(const std::string& from, const std::string& to) {
        auto data = read_file_or_throw(from);
        // Like a real SFTP write: opens the path as given, following links.
        FILE* f = std::fopen(to.c_str(), "wb");
        if (!f) throw std::runtime_error("Cannot open " + to);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    static std::string read_file_or_throw(const std::string& p) {
        if (!fs::is_regular_file(p)) throw std::runtime_error("No such file: " + p);
        return read_all(p);
    }
};

class FakeTarget : public SyncTarget {
public:
    bool active = true;
    int opens = 0;
    int closes = 0;
    // Every directory path listed, in order.
    std::vector<std::string> listed;
    bool fail_open = false;
    // Set up each opened channel.
    std::function<void(DirRemoteFs&)> setup;

    // What one sync may make of its trees.
    std::size_t bound = SYNC_MEMORY_BOUND;

    bool transport_active() override { return active; }
    std::size_t memory_bound() const override { return bound; }
    std::unique_ptr<RemoteFs> open_remote() override {
        ++opens;
        if (fail_open) throw std::runtime_error("channel refused");
        auto fs = std::make_unique<DirRemoteFs>();
        fs->closes = &closes;
        fs->listed = &listed;
        if (setup) setup(*fs);
        return fs;
    }
};

// Runs one request over a socket pair and returns every reply.
inline std::vector<json> run_request(SyncTarget& target, const json& request, const std::string& server = "web") {
    return testing::replies_of([&](Socket& daemon_side) {
        run_sync_request(daemon_side, target, SyncRequest.validate(request), server, get_logger("brackenfold.daemon"))
            .send(daemon_side);
    });
}

inline void set_mtime(const fs::path& p, std::int64_t secs) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

// Every path below root with its kind and content: "d dir", "f name=content", "l link->target".
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "/";
        else
            out[rel] = read_all(it->path());
    }
    return out;
}

}  // namespace bf::testing
