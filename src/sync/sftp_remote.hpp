#pragma once
// The sync's view of a live SSH session: its SFTP client behind RemoteFs.
#include "ssh/ssh_session.hpp"
#include "sync/sync_handler.hpp"

#include <memory>

namespace bf {

class SftpRemoteFs : public RemoteFs {
public:
    explicit SftpRemoteFs(std::unique_ptr<SftpClient> client) : client_(std::move(client)) {}
    std::vector<RemoteEntry> listdir(const std::string& path) override;
    std::optional<std::string> readlink(const std::string& path) override;
    void put(const std::string& local_path, const std::string& remote_path) override;
    void get(const std::string& remote_path, const std::string& local_path) override;
    void remove(const std::string& path) override;
    void mkdir(const std::string& path) override;
    void rmdir(const std::string& path) override;
    void close() override;
    std::vector<RemoteListing> listdirs(const std::vector<std::string>& paths,
                                        const std::function<bool()>& while_waiting) override;
    std::vector<std::optional<std::string>> readlinks(const std::vector<std::string>& paths) override;
    std::vector<std::optional<std::string>> mkdirs(const std::vector<std::string>& paths) override;
    std::vector<std::optional<std::string>> put_many(
        const std::vector<std::pair<std::string, std::string>>& files) override;

private:
    std::unique_ptr<SftpClient> client_;
};

class SessionSyncTarget : public SyncTarget {
public:
    explicit SessionSyncTarget(SSHSession& session) : session_(session) {}
    bool transport_active() override { return session_.is_connected(); }
    std::unique_ptr<RemoteFs> open_remote() override;

private:
    SSHSession& session_;
};

}  // namespace bf
