#pragma once
// The daemon's handler of the "sync" request: runs the sync planner over an
// SFTP channel of the server's session and answers with "sync_progress"
// messages and one "sync_complete" (or one "error").
#include "core/deferred_reply.hpp"
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "ipc/wireforms.hpp"
#include "sync/remote_fs.hpp"
#include "sync/sync_manager.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bf {

// What the handler needs of a session: whether its transport is alive, and
// a fresh channel for file operations.
class SyncTarget {
public:
    virtual ~SyncTarget() = default;
    virtual bool transport_active() = 0;
    // Throws on failure; never returns null.
    virtual std::unique_ptr<RemoteFs> open_remote() = 0;
    // What one sync may make of its two trees (sync/sync_memory.hpp).
    virtual std::size_t memory_bound() const { return SYNC_MEMORY_BOUND; }
};

// Serves one validated "sync" request on `sock` against `target`, up to its
// final reply ("sync_complete", or one error), which the caller sends once
// it has let go of the server. A failure to send a reply of a run that got
// under way is a failure of the run: logged, then answered with
// "SYNC_FAILED".
[[nodiscard]] DeferredReply run_sync_request(Socket& sock, SyncTarget& target, const RequestRecord& request,
                                             const std::string& server_name, const Logger& log);

}  // namespace bf
