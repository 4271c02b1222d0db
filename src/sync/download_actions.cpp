#include "sync/download_actions.hpp"

#include <system_error>

namespace bf {

namespace {

// Threads writing the files of a download's batches. One keeps up with
// the connection, and costs less than several: writers making files in
// one folder at once contend for it in the kernel.
constexpr std::size_t LOCAL_WRITERS = 1;

std::shared_ptr<LocalFolders> folders_of(const ScanResult& local_scan, const std::string& local_dir) {
    return local_scan.held_root ? std::make_shared<LocalFolders>(local_scan.held_root, &local_scan)
                                : std::make_shared<LocalFolders>(local_dir);
}

}  // namespace

DownloadActions::DownloadActions(RemoteFs& remote, const ScanResult& local_scan, const std::string& local_dir)
    : remote_(remote), folders_(folders_of(local_scan, local_dir)), tree_(folders_) {}

SyncCallbacks DownloadActions::callbacks() {
    SyncCallbacks cb;
    // The local tree flushes a file to disk before it replaces one, as a
    // single download does.
    cb.transfer_fn = [this](const FileCopy& f) {
        tree_.write_file(
            f.dst(), [&](const std::string& tmp) { remote_.get_copy(f, tmp); }, f.mtime, f.mode);
    };
    cb.transfer_many_fn = [this](const FileCopies& files) {
        if (!writers_) writers_.emplace(folders_, LOCAL_WRITERS);
        std::vector<std::optional<std::string>> out;
        try {
            out = remote_.get_many(files, [&](std::size_t i, std::string&& content) {
                writers_->write(i, files[i].dst(), std::move(content), files[i].mtime, files[i].mode,
                                files[i].listed_free);
            });
        } catch (...) {
            writers_->wait();  // none of this batch is left for the next
            throw;
        }
        for (auto& [i, error] : writers_->wait())
            if (i < out.size() && !out[i]) out[i] = std::move(error);
        return out;
    };
    cb.mkdir_many_fn = [this](const std::vector<std::string>& paths) {
        std::vector<std::optional<std::string>> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                tree_.make_dirs(paths[i]);
            } catch (const std::exception& e) {
                out[i] = e.what();
            }
        }
        return out;
    };
    cb.delete_fn = [this](const std::string& p) { tree_.remove_file(p); };
    cb.mkdir_fn = [this](const std::string& p) { tree_.make_dirs(p); };
    cb.rmdir_fn = [this](const std::string& p) {
        try {
            tree_.remove_dir(p);
        } catch (const std::system_error&) {
            // Not empty (something excluded or kept), or gone already.
        }
    };
    return cb;
}

}  // namespace bf
