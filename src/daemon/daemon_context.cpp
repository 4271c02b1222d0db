/*
 * Makes a new SessionSyncTarget per call, checking the SSH pointer for null before dereferencing
 * it.
 */
#include "daemon/daemon_context.hpp"

#include "sync/sftp_remote.hpp"

namespace bf {

std::unique_ptr<SyncTarget> session_sync_target(PooledSession& session) {
    SSHSession* ssh = session.ssh();
    if (!ssh) return nullptr;
    return std::make_unique<SessionSyncTarget>(*ssh);
}

}  // namespace bf
