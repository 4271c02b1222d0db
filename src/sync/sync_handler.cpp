#include "sync/sync_handler.hpp"

#include "core/protocol.hpp"
#include "core/side_name.hpp"
#include "ipc/sync_request.hpp"
#include "sync/download_actions.hpp"
#include "sync/upload_actions.hpp"


#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>

namespace bf {

namespace {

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
// that has gone is ignored, as for a single message. What waits is bounded:
// a run that does nothing that waits (a dry run) reports on its way.
class ProgressQueue {
public:
    explicit ProgressQueue(Socket& sock) : sock_(sock) {}
    // `size`: about what the message takes (its path's length).
    void add(json msg, std::size_t size) {
        pending_.push_back(std::move(msg));
        pending_bytes_ += size + MESSAGE_COST;
        if (pending_bytes_ > PENDING_BYTES) flush();
    }
    void flush() {
        if (pending_.empty()) return;
        try {
            send_messages(sock_, pending_);
        } catch (const SocketError&) {
            // The client has gone; the run still finishes.
        }
        pending_.clear();
        pending_bytes_ = 0;
    }

private:
    // A message's keys and values beside its path, in its json and on the
    // wire.
    static constexpr std::size_t MESSAGE_COST = 512;
    static constexpr std::size_t PENDING_BYTES = 4u << 20;
    Socket& sock_;
    std::vector<json> pending_;
    std::size_t pending_bytes_ = 0;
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


// Both trees as the scans found them.
struct Scans {
    ScanResult local;
    ScanResult remote;
};

// The scan step: the local walk below the root `local` has checked runs on
// a thread of its own while the server answers the remote listings, so
// that its disk work and the server's round trips overlap whole.
Scans scan(LocalScan& local, RemoteFs& remote, const SyncOptions& o, const std::shared_ptr<SyncMemory>& memory) {
    std::future<ScanResult> local_walk = std::async(std::launch::async, [&local] { return local.finish(); });
    Scans out;
    try {
        out.remote = scan_remote_levels(
            [&remote](const std::vector<std::string>& ps) { return remote_listdirs(remote, ps); }, o.remote_dir,
            o.excludes, {}, memory);
    } catch (...) {
        // A failure of the local scan comes first, as when it ran whole
        // before the remote one.
        local_walk.get();
        throw;
    }
    out.local = local_walk.get();
    return out;
}

// The checksum step, where asked: digests of the files whose sizes and
// times alone would not tell; what could not be hashed, as errors.
std::vector<std::string> add_checksums(Scans& scans, RemoteFs& remote, const SyncOptions& o) {
    if (!o.use_checksum()) return {};
    DigestsFn local_digests = [&scans](const std::vector<RelPath>& paths) {
        return local_sha256_many(scans.local, paths);
    };
    DigestsFn remote_digests = [&remote, &o](const std::vector<RelPath>& paths) {
        return remote.sha256_many(o.remote_dir, paths);
    };
    return o.upload() ? add_content_checksums(scans.local, scans.remote, local_digests, remote_digests)
                      : add_content_checksums(scans.remote, scans.local, remote_digests, local_digests);
}

// The execute step: the plan carried out by the callbacks of its direction,
// the progress waiting in `progress` sent before each operation.
ExecResult execute(SyncPlan& plan, const Scans& scans, RemoteFs& remote, const SyncOptions& o,
                   ProgressQueue& progress, const std::function<bool()>& client_gone) {
    std::optional<DownloadActions> download;
    SyncCallbacks cb;
    if (o.upload()) {
        cb = upload_actions(remote);
    } else {
        download.emplace(remote, scans.local, o.local_dir);
        cb = download->callbacks();
    }
    // Whatever progress is waiting goes out before the next operation.
    auto flushing = [&progress, &client_gone](auto fn) {
        return [&progress, &client_gone, fn](const auto&... args) {
            if (client_gone()) throw SyncStopped("the client went away");
            progress.flush();
            return fn(args...);
        };
    };
    cb.transfer_fn = flushing(cb.transfer_fn);
    cb.delete_fn = flushing(cb.delete_fn);
    cb.mkdir_fn = flushing(cb.mkdir_fn);
    cb.rmdir_fn = flushing(cb.rmdir_fn);
    if (cb.transfer_many_fn) cb.transfer_many_fn = flushing(cb.transfer_many_fn);
    if (cb.mkdir_many_fn) cb.mkdir_many_fn = flushing(cb.mkdir_many_fn);
    ProgressFn on_progress = [&progress](const std::string& action, const std::string& path, std::uint64_t done,
                                         std::uint64_t total) {
        progress.add(json{{"type", "sync_progress"},
                          {"action", action},
                          {"path", path},
                          {"bytes_done", done},
                          {"bytes_total", total}},
                     path.size());
    };
    ExecResult exec = execute_sync(plan, cb, o.source_root(), o.dest_root(), o.dry_run, on_progress);
    progress.flush();
    return exec;
}

// The report step: the "sync_complete" reply, and the line logged once it
// is out.
DeferredReply report(const SyncPlan& plan, const ExecResult& exec, const RemoteFs& remote, const SyncOptions& o,
                     const std::string& server_name, double elapsed, const SyncMemory& memory, const Logger& log) {
    SyncReport result = build_sync_result(plan, o.source_root(), o.dest_root(), server_name, o.direction,
                                          exec.total_bytes, elapsed, exec.errors, o.dry_run, exec.errors_not_kept);
    if (o.upload())
        if (auto line = remote.attributes_not_kept()) result.warnings.push_back(*line);
    const std::string sent_line =
        "sync complete direction=" + o.direction + " added=" + std::to_string(result.added) +
        " updated=" + std::to_string(result.updated) + " deleted=" + std::to_string(result.deleted) +
        " errors=" + std::to_string(result.error_count()) +
        " duration_ms=" + std::to_string(static_cast<long long>(elapsed * 1000)) +
        " counted_bytes=" + std::to_string(memory.used());
    DeferredReply reply = run_reply(json{{"type", "sync_complete"}, {"report", result.to_dict()}}, log);
    reply.once_sent([&log, sent_line] { log.info(sent_line); });
    return reply;
}

}  // namespace

DeferredReply run_sync_request(Socket& sock, SyncTarget& target, const RequestRecord& request,
                               const std::string& server_name, const Logger& log) {
    const SyncOptions o = sync_options(request);
    log.info("sync start direction=" + o.direction + " local=" + o.local_dir + " remote=" + o.remote_dir +
             " dry_run=" + (o.dry_run ? "True" : "False"));
    const auto started = std::chrono::steady_clock::now();

    if (!target.transport_active())
        return DeferredReply(error_reply("NOT_CONNECTED", "SSH session is not connected."));

    ChannelGuard channel;
    ProgressQueue progress(sock);
    try {
        channel.fs = target.open_remote();
        if (!channel.fs) throw SyncError("could not open an SFTP channel");
        RemoteFs& remote = *channel.fs;
        // Work for a client that has gone ends, and lets go of the server.
        const std::function<bool()> client_gone = [&sock] { return peer_hung_up(sock); };
        remote.stop_when(client_gone);

        // The local root is checked before anything goes to the server.
        // Both scans, the plan and its errors count here.
        const auto memory = std::make_shared<SyncMemory>(target.memory_bound());
        std::optional<LocalScan> local;
        try {
            // Digests are taken below, only of the files that need them.
            local.emplace(o.local_dir, o.excludes, false, !o.upload() && !o.dry_run, memory);
        } catch (const LocalDirNotFound& e) {
            return run_reply(error_reply("LOCAL_DIR_NOT_FOUND", e.what()), log);
        }
        Scans scans = scan(*local, remote, o, memory);
        if (o.upload() && !o.dry_run) sweep_remote_side_files(remote, o.remote_dir, scans.remote.side_files);
        std::vector<std::string> checksum_errors = add_checksums(scans, remote, o);
        SyncPlan plan = o.upload() ? compute_diff(scans.local, scans.remote, o.del, o.force, o.use_checksum())
                                   : compute_diff(scans.remote, scans.local, o.del, o.force, o.use_checksum());
        plan.errors.insert(plan.errors.end(), std::make_move_iterator(checksum_errors.begin()),
                           std::make_move_iterator(checksum_errors.end()));
        const ExecResult exec = execute(plan, scans, remote, o, progress, client_gone);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return report(plan, exec, remote, o, server_name, elapsed, *memory, log);
    } catch (const std::exception& e) {
        progress.flush();
        const std::string what = e.what();
        log.exception(LOG_ERROR, "sync failed: " + what);
        return DeferredReply(error_reply("SYNC_FAILED", "Sync failed: " + what));
    }
}

}  // namespace bf
