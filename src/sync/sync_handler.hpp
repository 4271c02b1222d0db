#pragma once
// The daemon's handler of the "sync" request: runs the sync planner over an
// SFTP channel of the server's session and answers with "sync_progress"
// messages and one "sync_complete" (or one "error").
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
};

// Lists remote directories in the form the planner reads ("." and ".."
// left out, link targets read): the listings in one batch, then the link
// targets in another; a directory that cannot be listed carries the reason.
std::vector<DirListing> remote_listdirs(RemoteFs& fs, const std::vector<std::string>& remote_paths);

// The message that ends a sync ("sync_complete", or one error), held back
// so that the caller can let go of the server first: a client that sends
// its next request the moment it has this reply must find the server free.
// Everything else of the run (progress, the SFTP channel, the scans) is
// over by the time it is handed out.
class SyncFinalReply {
public:
    // `within_run`: a failure to send it is a failure of the run (logged,
    // then answered with "SYNC_FAILED"); otherwise it is thrown as it is.
    // `sent_line`, when not empty, is logged once the message is out.
    SyncFinalReply(Socket& sock, const Logger& log, json message, bool within_run, std::string sent_line = {})
        : sock_(&sock), log_(&log), message_(std::move(message)), within_run_(within_run),
          sent_line_(std::move(sent_line)) {}
    // Sends it; a failure to send that leaves nothing else to try is thrown.
    void send() const;
    const json& message() const { return message_; }

private:
    Socket* sock_;
    const Logger* log_;
    json message_;
    bool within_run_;
    std::string sent_line_;
};

// Serves one validated "sync" request on `sock` against `target`, up to its
// final reply, which the caller sends.
[[nodiscard]] SyncFinalReply run_sync_request(Socket& sock, SyncTarget& target, const RequestRecord& request,
                                              const std::string& server_name, const Logger& log);

}  // namespace bf
