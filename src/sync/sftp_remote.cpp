/*
 * Carries the sync's file operations over to an SFTP client. Single calls are mostly handed
 * straight on, while the batch calls first spread the copies into parallel lists, one index per
 * file. Some calls turn the client's I/O error into the RemoteIOError that the sync knows; the
 * others let it through. Hashing goes another way: it runs commands on the session, batch by
 * batch, and puts the digests back in the order of the paths asked for.
 */
#include "sync/sftp_remote.hpp"

#include "sync/remote_digests.hpp"

namespace bf {

namespace {

// How long one batch of remote hashing may take.
constexpr Seconds DIGEST_TIMEOUT{1800};

// A modification time as SFTP carries it: whole seconds, unsigned 32 bits.
std::uint32_t sftp_time(double t) {
    // Written as a negation so that NaN gives 0 too. Both bounds come before the cast, which is
    // undefined for a value out of range; 1700000000.9 becomes 1700000000.
    if (!(t > 0)) return 0;
    if (t >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(t);
}

// An upload's source (at `path`) as the local scan saw it, below the scan's
// root.
LocalSource scanned_source(const FileCopy& f, std::string path) {
    LocalSource src(std::move(path));
    // The folder and the stamp travel with the path, so the client has what the scan saw; a plain
    // put() has neither to give.
    src.root = f.src_dir;
    src.scanned = f.src_stamp;
    return src;
}
LocalSource scanned_source(const FileCopy& f) { return scanned_source(f, f.src()); }

}  // namespace

std::vector<DirEntry> SftpRemoteFs::listdir(const std::string& path) {
    try {
        return client_->listdir(path);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

std::optional<std::string> SftpRemoteFs::readlink(const std::string& path) { return client_->readlink(path); }

void SftpRemoteFs::put(const std::string& local_path, const std::string& remote_path, double mtime) {
    client_->put(local_path, remote_path, sftp_time(mtime));
}

void SftpRemoteFs::get_copy(const FileCopy& f, const std::string& local_path) {
    // Written to `local_path`, not to the copy's own destination. The size is the one the plan
    // recorded, and the false asks for no durable write.
    client_->get(f.src(), local_path, false, f.size);
}

void SftpRemoteFs::put_copy(const FileCopy& f) { client_->put(scanned_source(f), f.dst(), sftp_time(f.mtime)); }

std::optional<std::string> SftpRemoteFs::attributes_not_kept() const { return client_->attributes_not_kept(); }

std::optional<std::uint32_t> SftpRemoteFs::login_uid() { return client_->login_uid(); }

std::optional<RemoteFs::FolderFacts> SftpRemoteFs::folder_facts(const std::string& dir) {
    const auto made = client_->probe_folder(dir);
    if (!made) return std::nullopt;
    FolderFacts out;
    out.uid = made->uid;
    // Without a time from the probe, `now` keeps its default; without a probe result there are no
    // facts at all.
    if (made->mtime) out.now = *made->mtime;
    return out;
}

void SftpRemoteFs::get(const std::string& remote_path, const std::string& local_path, bool durable) {
    client_->get(remote_path, local_path, durable);
}

std::vector<std::optional<std::string>> SftpRemoteFs::get_many(const FileCopies& files, const Delivery& deliver) {
    std::vector<std::string> paths;
    std::vector<std::uint64_t> sizes;
    paths.reserve(files.size());
    sizes.reserve(files.size());
    PathText text;
    // paths[i] and sizes[i] both belong to files[i], so nothing may be skipped here.
    for (const auto& f : files) {
        paths.push_back(join_path(f.src_root, text.of(f.rel)));
        sizes.push_back(f.size);
    }
    return client_->get_files(paths, sizes, deliver);
}

void SftpRemoteFs::remove(const std::string& path) { client_->remove(path); }

void SftpRemoteFs::mkdir(const std::string& path) {
    try {
        client_->mkdir(path);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

void SftpRemoteFs::rmdir(const std::string& path) { client_->rmdir(path); }

void SftpRemoteFs::close() { client_->close(); }

std::vector<DirListing> SftpRemoteFs::listdirs(const std::vector<std::string>& paths) {
    try {
        return client_->listdirs(paths);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

std::vector<LinkRead> SftpRemoteFs::readlinks(const std::vector<std::string>& paths) {
    try {
        return client_->readlinks(paths);
    } catch (const SftpIOError& e) {
        // The channel failed: no link of the batch could be read.
        std::vector<LinkRead> out(paths.size());
        // Unlike the listings, a failed batch does not throw: each path gets its own error, and
        // the result is as long as `paths`.
        for (std::size_t i = 0; i < paths.size(); ++i) out[i].error = "Cannot read link " + paths[i] + ": " + e.what();
        return out;
    }
}

std::vector<std::optional<std::string>> SftpRemoteFs::mkdirs(const std::vector<std::string>& paths) {
    try {
        return client_->mkdirs(paths);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

std::vector<std::optional<std::string>> SftpRemoteFs::put_many(const FileCopies& files) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::uint32_t> mtimes;
    std::vector<LocalSource> sources;
    pairs.reserve(files.size());
    mtimes.reserve(files.size());
    sources.reserve(files.size());
    PathText text;
    for (const auto& f : files) {
        const std::string& rel = text.of(f.rel);
        pairs.emplace_back(join_path(f.src_root, rel), join_path(f.dst_root, rel));
        mtimes.push_back(sftp_time(f.mtime));
        // Takes the local path just joined for the pair, so both lists name the same file.
        sources.push_back(scanned_source(f, pairs.back().first));
    }
    return client_->put_files(pairs, mtimes, sources);
}

std::vector<std::optional<std::string>> SftpRemoteFs::sha256_many(const std::string& root,
                                                                  const std::vector<RelPath>& rel_paths) {
    // With no session there is nothing to run a command on, so the base class does the hashing.
    if (!session_) return RemoteFs::sha256_many(root, rel_paths);
    std::vector<std::optional<std::string>> out(rel_paths.size());
    PathText rel_text;
    // A throw in one batch also drops the digests of those before it, as they are held only in
    // `out`.
    for (const auto& batch : digest_batches(root, rel_paths)) {
        std::string text;
        // Stays -1 when no exit status arrives, which counts as a failure below if nothing was
        // hashed.
        int code = -1;
        bool too_much = false;
        try {
            session_->execute_stream(
                batch.command,
                [&](const json& m) {
                    const std::string type = m.value("type", "");
                    // Only standard output is gathered. Once past the limit no more is added, so
                    // the text exceeds it by one message's data at most.
                    if (type == "output" && m.value("stream", "") == "stdout" && !too_much) {
                        text += m.value("data", "");
                        too_much = text.size() > batch.output_most;
                    }
                    if (type == "done") code = m.value("exit_code", -1);
                },
                DIGEST_TIMEOUT, std::nullopt, [&] { return too_much; });
        } catch (const SSHError& e) {
            // An error that follows too much output is let go here, so that the message below
            // names the real cause.
            if (!too_much) throw RemoteIOError(e.message);
        }
        if (too_much)
            throw RemoteIOError("the server's checksum command printed more than the " +
                                std::to_string(batch.output_most) + " bytes the digests of its " +
                                std::to_string(batch.count) + " files can take; it was stopped");
        if (code == DIGEST_NO_ROOT) throw RemoteIOError("the server cannot enter " + root);
        if (code == DIGEST_NO_TOOL) throw RemoteIOError("the server has neither sha256sum nor shasum");
        std::vector<std::string> names;
        names.reserve(batch.count);
        // Names are taken in the batch's own order, since digest k goes back to batch.first + k:
        // in a batch starting at 200, the sixth lands in out[205].
        for (std::size_t k = batch.first; k < batch.first + batch.count; ++k) names.push_back(rel_text.of(rel_paths[k]));
        auto sums = parse_digest_lines(text, names);
        // One digest is enough to accept the batch whatever the exit status; files that gave none
        // stay empty in the result.
        bool any = false;
        for (std::size_t k = 0; k < sums.size(); ++k) {
            any = any || sums[k].has_value();
            out[batch.first + k] = std::move(sums[k]);
        }
        // 0: all hashed; 1: some files could not be read. Anything else
        // that hashed nothing is a server that cannot run the command.
        if (!any && code != 0 && code != 1)
            throw RemoteIOError("the server's checksum command failed (exit status " + std::to_string(code) + ")");
    }
    return out;
}

std::unique_ptr<RemoteFs> SessionSyncTarget::open_remote() {
    auto client = session_.open_sftp();
    if (!client) throw SyncError("could not open an SFTP channel");
    // Each call opens a channel of its own, but the hashing commands run on the shared session.
    return std::make_unique<SftpRemoteFs>(std::move(client), &session_);
}

}  // namespace bf
