#pragma once
// What a download sync does to the local tree: the executor's callbacks,
// reading from the server and writing below the root the local scan holds,
// each folder checked against what the scan saw there.
#include "sync/local_tree.hpp"
#include "sync/local_writers.hpp"
#include "sync/remote_fs.hpp"
#include "sync/sync_manager.hpp"

#include <memory>
#include <optional>
#include <string>

namespace bf {

class DownloadActions {
public:
    // `remote` and `local_scan` must outlive this; `local_dir` is the root
    // written when the scan holds none.
    DownloadActions(RemoteFs& remote, const ScanResult& local_scan, const std::string& local_dir);
    DownloadActions(const DownloadActions&) = delete;
    DownloadActions& operator=(const DownloadActions&) = delete;

    // Callbacks over this object, which must outlive them.
    SyncCallbacks callbacks();

private:
    RemoteFs& remote_;
    std::shared_ptr<LocalFolders> folders_;
    LocalTree tree_;
    std::optional<LocalWriters> writers_;  // started with the first batch
};

}  // namespace bf
