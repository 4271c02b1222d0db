#include "sync/sync_handler.hpp"

#include "core/protocol.hpp"
#include "core/side_name.hpp"
#include "ipc/sync_request.hpp"
#include "sync/local_tree.hpp"
#include "sync/local_writers.hpp"


#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace bf {

namespace {

// Threads writing the files of a download's batches. One keeps up with
// the connection, and costs less than several: writers making files in
// one folder at once contend for it in the kernel.
constexpr std::size_t LOCAL_WRITERS = 1;

json error_reply(const std::string& code, const std::string& message) {
    return json{{"type", "error"}, {"code", code}, {"message", message}};
}

// A reply of a run under way: a failure to send it fails the run.
DeferredReply run_reply(json message, const Logger& log) {
    DeferredReply reply(std::move(message));
    reply.instead_on_failure([&log](const std::exception& e) {
        log.exception(LOG_ERROR, std::string("sync failed: ") + e.what());
        return error_reply("SYNC_FAILED", std::string("Sync failed: ") + e.what());
    });
    return reply;
}

// Progress messages wait here while the executor reports one action after
// another, and go out together before anything that may take a while (the
// next file operation) and before the final reply: a sync of many small
// files then costs one write per batch instead of one per file. A client
// that has gone is ignored, as for a single message.
class ProgressQueue {
public:
    explicit ProgressQueue(Socket& sock) : sock_(sock) {}
    void add(json msg) { pending_.push_back(std::move(msg)); }
    void flush() {
        if (pending_.empty()) return;
        try {
            send_messages(sock_, pending_);
        } catch (const SocketError&) {
            // The client has gone; the run still finishes.
        }
        pending_.clear();
    }

private:
    Socket& sock_;
    std::vector<json> pending_;
};

// Closes the channel on every way out; a failing close changes nothing.
struct ChannelGuard {
    std::unique_ptr<RemoteFs> fs;
    ~ChannelGuard() {
        if (!fs) return;
        try {
            fs->close();
        } catch (...) {
        }
    }
};

// Removes the copies that uploads whose writer has ended left in the
// remote tree (a daemon killed mid-sync, a transfer cut with its
// connection): their names say whose they are, and each is a file of the
// login (the owner a file it creates there gets) with one link, as the
// listing shows it, unchanged by the server's clock for the bound its
// writer gives (leftover_age_bound: a day where the writer cannot be asked
// from here). Any other is left to its writer or owner.
void sweep_remote_side_files(RemoteFs& remote, const std::string& root,
                             const std::vector<ScanResult::SideFile>& found) {
    std::optional<RemoteFs::FolderFacts> facts;
    bool asked = false;
    for (const auto& f : found) {
        const auto slash = f.path.rfind('/');
        const std::optional<int> bound =
            leftover_age_bound(slash == std::string::npos ? f.path : f.path.substr(slash + 1));
        if (!bound) continue;
        if (!f.uid || f.links.value_or(1) != 1) continue;
        try {
            if (!asked) {
                asked = true;
                facts = remote.folder_facts(root);
            }
            if (!facts || !facts->uid || !facts->now || *f.uid != *facts->uid) continue;
            if (f.mtime + *bound > *facts->now) continue;
            remote.remove(join_path(root, f.path));
        } catch (const std::exception&) {
            // Gone already, or not ours to remove after all; a connection
            // that failed fails the work that follows.
        }
    }
}

}  // namespace

std::vector<DirListing> remote_listdirs(RemoteFs& fs, const std::vector<std::string>& remote_paths) {
    std::vector<DirListing> out;
    try {
        out = fs.listdirs(remote_paths);
    } catch (const RemoteIOError& e) {
        // The channel failed: no directory of the batch could be listed.
        out.assign(remote_paths.size(), DirListing{{}, std::string(e.what())});
    }
    out.resize(remote_paths.size(), DirListing{{}, std::string("no listing")});
    for (auto& listing : out) {
        if (listing.error)
            listing.entries.clear();
        else
            std::erase_if(listing.entries, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
    }
    // Link targets, all in one batch (pointers taken once no vector grows).
    std::vector<std::string> link_paths;
    std::vector<std::pair<std::size_t, DirEntry*>> links;  // the listing, the entry
    for (std::size_t i = 0; i < out.size(); ++i)
        for (auto& e : out[i].entries)
            if (e.is_symlink()) {
                link_paths.push_back(remote_paths[i] + "/" + e.name);
                links.emplace_back(i, &e);
            }
    if (!links.empty()) {
        // A bound of the listings met here ends the sync, as in a listing.
        const std::vector<LinkRead> targets = fs.readlinks(link_paths);
        for (std::size_t k = 0; k < links.size() && k < targets.size(); ++k) {
            auto& [i, e] = links[k];
            if (targets[k].target) e->link_target = *targets[k].target;
            if (targets[k].error) out[i].entry_errors.push_back(*targets[k].error);
        }
    }
    return out;
}

DeferredReply run_sync_request(Socket& sock, SyncTarget& target, const RequestRecord& request,
                                const std::string& server_name, const Logger& log) {
    const SyncOptions o = sync_options(request);
    const std::string& local_dir = o.local_dir;
    const std::string& remote_dir = o.remote_dir;
    const std::string& direction = o.direction;
    const bool upload = o.upload();
    const bool del = o.del;
    const bool force = o.force;
    const bool dry_run = o.dry_run;
    const bool use_checksum = o.use_checksum();
    const std::vector<std::string>& excludes = o.excludes;
    const std::string& source_root = o.source_root();
    const std::string& dest_root = o.dest_root();

    log.info("sync start direction=" + direction + " local=" + local_dir + " remote=" + remote_dir +
             " dry_run=" + (dry_run ? "True" : "False"));
    const auto started = std::chrono::steady_clock::now();

    if (!target.transport_active())
        return DeferredReply(error_reply("NOT_CONNECTED", "SSH session is not connected."));

    ChannelGuard channel;
    ProgressQueue progress_queue(sock);
    try {
        channel.fs = target.open_remote();
        if (!channel.fs) throw SyncError("could not open an SFTP channel");
        RemoteFs& remote = *channel.fs;
        // Work for a client that has gone ends, and lets go of the server.
        const std::function<bool()> client_gone = [&sock] { return peer_hung_up(sock); };
        remote.stop_when(client_gone);

        // The local root is checked before anything goes to the server; the
        // walk below it runs while the server works on the listings.
        std::optional<LocalScan> local;
        try {
            // Digests are taken below, only of the files that need them.
            local.emplace(local_dir, excludes, false, !upload && !dry_run);
        } catch (const LocalDirNotFound& e) {
            return run_reply(error_reply("LOCAL_DIR_NOT_FOUND", e.what()), log);
        }
        // The local walk on a thread of its own: its disk work and the
        // server's round trips overlap whole.
        std::future<ScanResult> local_walk = std::async(std::launch::async, [&local] { return local->finish(); });
        ScanResult remote_scan;
        try {
            remote_scan = scan_remote_levels(
                [&remote](const std::vector<std::string>& ps) { return remote_listdirs(remote, ps); }, remote_dir,
                excludes);
        } catch (...) {
            // A failure of the local scan comes first, as when it ran whole
            // before the remote one.
            local_walk.get();
            throw;
        }
        ScanResult local_scan = local_walk.get();
        if (upload && !dry_run) sweep_remote_side_files(remote, remote_dir, remote_scan.side_files);

        std::vector<std::string> checksum_errors;
        if (use_checksum) {
            DigestsFn local_digests = [&](const std::vector<std::string>& paths) {
                return local_sha256_many(local_scan, paths);
            };
            DigestsFn remote_digests = [&](const std::vector<std::string>& paths) {
                return remote.sha256_many(remote_dir, paths);
            };
            checksum_errors = upload ? add_content_checksums(local_scan, remote_scan, local_digests, remote_digests)
                                     : add_content_checksums(remote_scan, local_scan, remote_digests, local_digests);
        }
        SyncPlan plan = upload ? compute_diff(local_scan, remote_scan, del, force, use_checksum)
                               : compute_diff(remote_scan, local_scan, del, force, use_checksum);
        plan.errors.insert(plan.errors.end(), checksum_errors.begin(), checksum_errors.end());

        SyncCallbacks cb;
        // A download writes below the root the scan holds, and checks what
        // it finds there against what the scan saw.
        auto folders = local_scan.held_root ? std::make_shared<LocalFolders>(local_scan.held_root, &local_scan)
                                            : std::make_shared<LocalFolders>(local_dir);
        LocalTree local_tree(folders);
        std::optional<LocalWriters> writers;  // downloads: started with the first batch
        if (upload) {
            cb.transfer_fn = [&remote](const FileCopy& f) { remote.put_copy(f); };
            cb.delete_fn = [&remote](const std::string& p) { remote.remove(p); };
            // A directory that could not be made is no error only when one
            // stands there now (made meanwhile): a server says no more than
            // "failure" for either.
            cb.mkdir_fn = [&remote](const std::string& p) {
                try {
                    remote.mkdir(p);
                } catch (const RemoteIOError&) {
                    const std::vector<DirListing> there = remote.listdirs({p});
                    if (there.empty() || there.front().error) throw;
                }
            };
            cb.rmdir_fn = [&remote](const std::string& p) { remote.rmdir(p); };
            cb.transfer_many_fn = [&remote](const FileCopies& files) { return remote.put_many(files); };
            cb.mkdir_many_fn = [&remote](const std::vector<std::string>& paths) {
                // As with mkdir_fn: a failure stands unless a directory does.
                std::vector<std::optional<std::string>> out = remote.mkdirs(paths);
                std::vector<std::size_t> failed;
                std::vector<std::string> check;
                for (std::size_t i = 0; i < out.size() && i < paths.size(); ++i)
                    if (out[i]) {
                        failed.push_back(i);
                        check.push_back(paths[i]);
                    }
                if (check.empty()) return out;
                std::vector<DirListing> there = remote.listdirs(check);
                for (std::size_t k = 0; k < failed.size() && k < there.size(); ++k)
                    if (!there[k].error) out[failed[k]].reset();
                return out;
            };
        } else {
            // The local tree flushes a file to disk before it replaces one,
            // as a single download does.
            cb.transfer_fn = [&remote, &local_tree](const FileCopy& f) {
                local_tree.write_file(
                    f.dst, [&](const std::string& tmp) { remote.get_copy(f, tmp); }, f.mtime, f.mode);
            };
            cb.transfer_many_fn = [&remote, &writers, &folders](const FileCopies& files) {
                if (!writers) writers.emplace(folders, LOCAL_WRITERS);
                std::vector<std::optional<std::string>> out;
                try {
                    out = remote.get_many(files, [&](std::size_t i, std::string&& content) {
                        writers->write(i, files[i].dst, std::move(content), files[i].mtime, files[i].mode,
                                       files[i].listed_free);
                    });
                } catch (...) {
                    writers->wait();  // none of this batch is left for the next
                    throw;
                }
                for (auto& [i, error] : writers->wait())
                    if (i < out.size() && !out[i]) out[i] = std::move(error);
                return out;
            };
            cb.mkdir_many_fn = [&local_tree](const std::vector<std::string>& paths) {
                std::vector<std::optional<std::string>> out(paths.size());
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    try {
                        local_tree.make_dirs(paths[i]);
                    } catch (const std::exception& e) {
                        out[i] = e.what();
                    }
                }
                return out;
            };
            cb.delete_fn = [&local_tree](const std::string& p) { local_tree.remove_file(p); };
            cb.mkdir_fn = [&local_tree](const std::string& p) { local_tree.make_dirs(p); };
            cb.rmdir_fn = [&local_tree](const std::string& p) {
                try {
                    local_tree.remove_dir(p);
                } catch (const std::system_error&) {
                    // Not empty (something excluded or kept), or gone already.
                }
            };
        }
        // Whatever progress is waiting goes out before the next operation.
        auto flushing = [&progress_queue, &client_gone](auto fn) {
            return [&progress_queue, &client_gone, fn](const auto&... args) {
                if (client_gone()) throw SyncStopped("the client went away");
                progress_queue.flush();
                return fn(args...);
            };
        };
        cb.transfer_fn = flushing(cb.transfer_fn);
        cb.delete_fn = flushing(cb.delete_fn);
        cb.mkdir_fn = flushing(cb.mkdir_fn);
        cb.rmdir_fn = flushing(cb.rmdir_fn);
        if (cb.transfer_many_fn) cb.transfer_many_fn = flushing(cb.transfer_many_fn);
        if (cb.mkdir_many_fn) cb.mkdir_many_fn = flushing(cb.mkdir_many_fn);
        ProgressFn progress = [&progress_queue](const std::string& action, const std::string& path,
                                                std::uint64_t done, std::uint64_t total) {
            progress_queue.add(json{{"type", "sync_progress"},
                                    {"action", action},
                                    {"path", path},
                                    {"bytes_done", done},
                                    {"bytes_total", total}});
        };

        ExecResult exec = execute_sync(plan, cb, source_root, dest_root, dry_run, progress);
        progress_queue.flush();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        SyncReport report = build_sync_result(plan, source_root, dest_root, server_name, direction,
                                              exec.total_bytes, elapsed, exec.errors, dry_run);
        if (upload)
            if (auto line = remote.attributes_not_kept()) report.warnings.push_back(*line);
        const std::string sent_line =
            "sync complete direction=" + direction + " added=" + std::to_string(report.added) +
            " updated=" + std::to_string(report.updated) + " deleted=" + std::to_string(report.deleted) +
            " errors=" + std::to_string(report.error_count()) +
            " duration_ms=" + std::to_string(static_cast<long long>(elapsed * 1000));
        DeferredReply reply = run_reply(json{{"type", "sync_complete"}, {"report", report.to_dict()}}, log);
        reply.once_sent([&log, sent_line] { log.info(sent_line); });
        return reply;
    } catch (const std::exception& e) {
        progress_queue.flush();
        const std::string what = e.what();
        log.exception(LOG_ERROR, "sync failed: " + what);
        return DeferredReply(error_reply("SYNC_FAILED", "Sync failed: " + what));
    }
}

}  // namespace bf
