#pragma once
// What an upload sync does to the remote tree: the executor's callbacks
// over the server's file operations.
#include "sync/remote_fs.hpp"
#include "sync/sync_manager.hpp"

namespace bf {

// Callbacks over `remote`, which must outlive them.
SyncCallbacks upload_actions(RemoteFs& remote);

}  // namespace bf
