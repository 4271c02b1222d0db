#pragma once
// The daemon's handler of the "sync" request: runs the sync planner over an
// SFTP channel of the server's session and answers with "sync_progress"
// messages and one "sync_complete" (or one "error").
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "sync/remote_fs.hpp"
#include "sync/sync_manager.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bf {

class SSHSession;

// What the handler needs of a session: whether its transport is alive, and
// a fresh channel for file operations.
class SyncTarget {
public:
    virtual ~SyncTarget() = default;
    virtual bool transport_active() = 0;
    // Throws on failure; never returns null.
    virtual std::unique_ptr<RemoteFs> open_remote() = 0;
};

// Lists one remote directory in the form the planner reads ("." and ".."
// left out, link targets read). Throws ListingError when it cannot be listed.
std::vector<ListingEntry> remote_listdir(RemoteFs& fs, const std::string& remote_path);
// The same for many directories at once (the listings in one batch, then
// the link targets in another); a directory that cannot be listed carries
// the reason.
// `while_waiting` as RemoteFs::listdirs takes it.
std::vector<DirListing> remote_listdirs(RemoteFs& fs, const std::vector<std::string>& remote_paths,
                                        const std::function<bool()>& while_waiting = {});

// Serves one "sync" request on `sock` against `target`.
void run_sync_request(Socket& sock, SyncTarget& target, const json& request, const std::string& server_name,
                      const Logger& log);

// The dispatcher's entry point: serves one "sync" request against the
// server's connected session. The caller holds the session lock.
void _handle_sync(Socket& sock, SSHSession& session, const json& request, const std::string& client_id,
                  const std::string& server_name, const Logger& log);

}  // namespace bf
