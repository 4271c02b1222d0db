#pragma once
// The "sync" request: what a client asks of a directory sync, written into
// the request by the client and read back from it by the daemon.
#include "core/jsonform.hpp"
#include "ipc/wireforms.hpp"

#include <string>
#include <vector>

namespace bf {

struct SyncOptions {
    std::string local_dir;
    std::string remote_dir;
    std::string direction = "upload";  // "upload" or "download"
    bool del = false;                  // delete what the source no longer has
    bool force = false;                // deletions really done, not only listed
    bool dry_run = false;
    bool checksum = false;
    bool no_checksum = false;  // wins over `checksum`
    std::vector<std::string> excludes;

    bool upload() const { return direction == "upload"; }
    bool use_checksum() const { return checksum && !no_checksum; }
    const std::string& source_root() const { return upload() ? local_dir : remote_dir; }
    const std::string& dest_root() const { return upload() ? remote_dir : local_dir; }
};

// The request, its members in the order clients have always sent them.
json sync_request(const SyncOptions& options, const std::string& client_id, const std::string& server,
                  const std::string& auth);

// The options of a request validated against SyncRequest.
SyncOptions sync_options(const RequestRecord& request);

}  // namespace bf
