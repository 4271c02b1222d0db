/*
 * Joins the sync's two interfaces to an SSH session. The target tells whether the session is
 * connected and opens remotes on it; each remote owns its SFTP client but only borrows the
 * session. The session must therefore outlive both.
 */
#pragma once
// The sync's view of a live SSH session: its SFTP client behind RemoteFs.
#include "ssh/ssh_session.hpp"
#include "sync/sync_handler.hpp"

#include <memory>

namespace bf {

class SftpRemoteFs : public RemoteFs {
public:
    // `session` (may be null) runs the commands that hash remote files.
    explicit SftpRemoteFs(std::unique_ptr<SftpClient> client, SSHSession* session = nullptr)
        : client_(std::move(client)), session_(session) {}
    std::vector<DirEntry> listdir(const std::string& path) override;
    // An I/O error of the client comes through as it is here, where listdir() and mkdir() turn it
    // into RemoteIOError.
    std::optional<std::string> readlink(const std::string& path) override;
    void put(const std::string& local_path, const std::string& remote_path, double mtime) override;
    void put_copy(const FileCopy& f) override;
    void get_copy(const FileCopy& f, const std::string& local_path) override;
    void get(const std::string& remote_path, const std::string& local_path, bool durable) override;
    void remove(const std::string& path) override;
    void mkdir(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void close() override;
    std::optional<std::string> attributes_not_kept() const override;
    std::optional<std::uint32_t> login_uid() override;
    // Handed to the client alone: sha256_many() does not consult it while its commands run on the
    // session.
    void stop_when(std::function<bool()> requester_gone) override { client_->stop_when(std::move(requester_gone)); }
    std::optional<FolderFacts> folder_facts(const std::string& dir) override;
    std::vector<DirListing> listdirs(const std::vector<std::string>& paths) override;
    std::vector<LinkRead> readlinks(const std::vector<std::string>& paths) override;
    std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& paths) override;
    std::vector<std::optional<std::string>> put_many(const FileCopies& files) override;
    std::vector<std::optional<std::string>> get_many(const FileCopies& files, const Delivery& deliver) override;
    // One result per path, in order; empty where no digest was had. Throws when the command as a
    // whole fails.
    std::vector<std::optional<std::string>> sha256_many(const std::string& root,
                                                        const std::vector<RelPath>& rel_paths) override;

private:
    std::unique_ptr<SftpClient> client_;
    // Not owned. Null sends hashing to the base class and changes nothing else.
    SSHSession* session_;
};

// What a sync runs against on a server: its session's SFTP channels.
class SessionSyncTarget : public SyncTarget {
public:
    explicit SessionSyncTarget(SSHSession& session) : session_(session) {}
    // Asked of the session each time, so a lost connection shows at the next call.
    bool transport_active() override { return session_.is_connected(); }
    std::unique_ptr<RemoteFs> open_remote() override;

private:
    SSHSession& session_;
};

}  // namespace bf
