#include "sync/sftp_remote.hpp"

namespace bf {

std::vector<RemoteEntry> SftpRemoteFs::listdir(const std::string& path) {
    std::vector<SftpEntry> raw;
    try {
        raw = client_->listdir(path);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
    std::vector<RemoteEntry> out;
    out.reserve(raw.size());
    for (auto& e : raw) out.push_back({std::move(e.name), e.mode, e.size, e.mtime});
    return out;
}

std::optional<std::string> SftpRemoteFs::readlink(const std::string& path) { return client_->readlink(path); }

void SftpRemoteFs::put(const std::string& local_path, const std::string& remote_path) {
    client_->put(local_path, remote_path);
}

void SftpRemoteFs::get(const std::string& remote_path, const std::string& local_path) {
    client_->get(remote_path, local_path);
}

void SftpRemoteFs::remove(const std::string& path) { client_->remove(path); }

void SftpRemoteFs::mkdir(const std::string& path) {
    try {
        client_->mkdir(path);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

void SftpRemoteFs::rmdir(const std::string& path) { client_->rmdir(path); }

void SftpRemoteFs::close() { client_->close(); }

std::vector<RemoteListing> SftpRemoteFs::listdirs(const std::vector<std::string>& paths,
                                                  const std::function<bool()>& while_waiting) {
    std::vector<RemoteListing> out;
    try {
        for (auto& l : client_->listdirs(paths, while_waiting)) {
            RemoteListing r;
            r.error = std::move(l.error);
            for (auto& e : l.entries) r.entries.push_back({std::move(e.name), e.mode, e.size, e.mtime});
            out.push_back(std::move(r));
        }
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
    return out;
}

std::vector<std::optional<std::string>> SftpRemoteFs::readlinks(const std::vector<std::string>& paths) {
    return client_->readlinks(paths);
}

std::vector<std::optional<std::string>> SftpRemoteFs::mkdirs(const std::vector<std::string>& paths) {
    try {
        return client_->mkdirs(paths);
    } catch (const SftpIOError& e) {
        throw RemoteIOError(e.what());
    }
}

std::vector<std::optional<std::string>> SftpRemoteFs::put_many(
    const std::vector<std::pair<std::string, std::string>>& files) {
    return client_->put_files(files);
}

std::unique_ptr<RemoteFs> SessionSyncTarget::open_remote() {
    auto client = session_.open_sftp();
    if (!client) throw SyncError("could not open an SFTP channel");
    return std::make_unique<SftpRemoteFs>(std::move(client));
}

void _handle_sync(Socket& sock, SSHSession& session, const json& request, const std::string& /*client_id*/,
                  const std::string& server_name, const Logger& log) {
    SessionSyncTarget target(session);
    run_sync_request(sock, target, request, server_name, log);
}

}  // namespace bf
