#pragma once
// The remote side of a directory sync, reduced to the few file operations
// the sync needs, so the planner and the request handler can be exercised
// without a server. The daemon's implementation sits on an SFTP channel.
#include "sync/sync_manager.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

// An I/O failure of one remote operation (missing, not a directory, no
// permission, exists ...).
class RemoteIOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RemoteFs {
public:
    virtual ~RemoteFs() = default;
    // Every entry with its attributes, in one request; throws RemoteIOError.
    virtual std::vector<DirEntry> listdir(const std::string& path) = 0;
    // The link's target, or no value when it cannot be read.
    virtual std::optional<std::string> readlink(const std::string& path) = 0;
    // Gives the copy the modification time `mtime` (seconds since the epoch).
    virtual void put(const std::string& local_path, const std::string& remote_path, double mtime) = 0;
    // An upload's file as the scan saw it (FileCopy::src() below src_root);
    // one that is no longer that file is refused.
    virtual void put_copy(const FileCopy& f) { put(f.src(), f.dst(), f.mtime); }
    // A download's file as the listing showed it (a regular file of
    // FileCopy::size bytes); one that is no longer that file is refused.
    virtual void get_copy(const FileCopy& f, const std::string& local_path) { get(f.src(), local_path, false); }
    // `durable`: the local copy is on disk before this returns.
    virtual void get(const std::string& remote_path, const std::string& local_path, bool durable) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void mkdir(const std::string& path) = 0;  // throws RemoteIOError (e.g. it exists)
    virtual void rmdir(const std::string& path) = 0;
    virtual void close() = 0;
    // The line saying which attributes of the uploads so far the server
    // would not set (a server that sets none), or no value.
    virtual std::optional<std::string> attributes_not_kept() const { return std::nullopt; }
    // The uid of the login, or no value when it cannot be told.
    virtual std::optional<std::uint32_t> login_uid() { return std::nullopt; }
    // Asked while the remote work waits on the server; true ends that work
    // (its requester went away).
    virtual void stop_when(std::function<bool()> requester_gone) { (void)requester_gone; }
    // What a file the login creates in `dir` shows (it is removed at once):
    // its owner, and the server's clock. No value when none can be made
    // there; the members none when the server does not tell.
    struct FolderFacts {
        std::optional<std::uint32_t> uid;
        std::optional<double> now;
    };
    virtual std::optional<FolderFacts> folder_facts(const std::string& /*dir*/) { return std::nullopt; }

    // Many of the same operation at once, results in argument order. A
    // server that takes many requests in flight overrides these; here they
    // are done one by one.
    virtual std::vector<DirListing> listdirs(const std::vector<std::string>& paths) {
        std::vector<DirListing> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                out[i].entries = listdir(paths[i]);
            } catch (const RemoteIOError& e) {
                out[i].error = e.what();
            }
        }
        return out;
    }
    virtual std::vector<LinkRead> readlinks(const std::vector<std::string>& paths) {
        std::vector<LinkRead> out;
        for (const auto& p : paths) {
            try {
                out.push_back({readlink(p), std::nullopt});
            } catch (const std::exception&) {
                out.emplace_back();
            }
        }
        return out;
    }
    // The error text of each directory that could not be made; parents go
    // in an earlier call than their children.
    virtual std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& paths) {
        std::vector<std::optional<std::string>> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                mkdir(paths[i]);
            } catch (const RemoteIOError& e) {
                out[i] = e.what();
            }
        }
        return out;
    }
    // Each file (local source, remote destination) as put() writes it; the
    // error text of each file that failed.
    virtual std::vector<std::optional<std::string>> put_many(const FileCopies& files) {
        std::vector<std::optional<std::string>> out;
        for (const auto& f : files) {
            try {
                put_copy(f);
                out.emplace_back();
            } catch (const std::exception& e) {
                out.emplace_back(e.what());
            }
        }
        return out;
    }
    // Reads each file (remote source; its size from the listing) whole and
    // hands its content to deliver(i, content) once it is in, in any order;
    // the error text of each file that could not be read or delivered. The
    // content is the callee's to keep (moved from).
    using Delivery = std::function<void(std::size_t index, std::string&& content)>;
    virtual std::vector<std::optional<std::string>> get_many(const FileCopies& files, const Delivery& deliver) = 0;
    // The SHA-256 (lower-case hex) of files below `root`, named by their
    // relative paths, in argument order; no value for a file that could not
    // be hashed. Throws RemoteIOError when the server cannot hash at all.
    virtual std::vector<std::optional<std::string>> sha256_many(const std::string& /*root*/,
                                                                const std::vector<RelPath>& /*rel_paths*/) {
        throw RemoteIOError("the server offers no checksums");
    }
};

}  // namespace bf
