// SSHSession::download: one file from the server, hashed there while it is
// read, with progress and a verdict as messages.
#include "core/log.hpp"
#include "ssh/remote_hash.hpp"
#include "ssh/sha256.hpp"
#include "ssh/transfer_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "transfer/binary_detect.hpp"
#include "transfer/eol.hpp"

namespace bf {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

}  // namespace

void SSHSession::download(const std::string& remote_path, const std::string& local_path, const MessageSink& sink, bool resume,
                          const std::string& eol, const std::string& client_id) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();

    SftpLease h(s, g);
    std::uint64_t total = 0;
    {
        auto l = s.lock_io(g);
        sftp_attributes a = sftp_stat(h.get(), remote_path.c_str());
        if (!a) throw SSHError("FILE_NOT_FOUND", "Remote file not found: " + remote_path);
        bool regular = a->type == SSH_FILEXFER_TYPE_REGULAR;
        total = a->size;
        sftp_attributes_free(a);
        if (!regular) throw SSHError("FILE_NOT_FOUND", "Remote path is not a regular file: " + remote_path);
    }
    fs::path dest(local_path);
    std::error_code ec;
    if (dest.has_parent_path() && !fs::is_directory(dest.parent_path(), ec))
        throw SSHError("TRANSFER_FAILED", "Local directory does not exist: " + dest.parent_path().string());
    // The download lands in a side file and replaces the target only when
    // complete. A file it replaces is safe from a crash only once the new
    // one is on disk, so that one is flushed first (for a large file that
    // is a good part of the time); a new file is not, as with scp, sftp and
    // rsync: a crash can cost only the fresh copy.
    std::string part = local_path + ".part";
    struct stat existing {};
    const bool replaces = ::lstat(local_path.c_str(), &existing) == 0;
    std::uint64_t offset = 0;
    if (resume) {
        struct stat pst {};
        if (::stat(part.c_str(), &pst) == 0 && S_ISREG(pst.st_mode) && static_cast<std::uint64_t>(pst.st_size) <= total)
            offset = static_cast<std::uint64_t>(pst.st_size);
    }
    if (offset > 0) log().info("Resuming download of " + remote_path + " at byte " + std::to_string(offset));

    // The server hashes the file while it is being read.
    RemoteHashJob remote_hash(s, g, remote_sha256_cmd(remote_path));
    Sha256 hash;
    Progress progress(sink, total);
    SftpTransferHooks hooks;
    hooks.data = [&](const char* p, size_t n) { hash.update(p, n); };
    hooks.progress = [&](std::uint64_t done) { progress.update(done); };
    std::uint64_t got = 0;
    try {
        got = sftp_get_file(s, g, h.get(), remote_path, part, offset, hooks, replaces);
    } catch (const SftpIOError& e) {
        throw SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what());
    }
    progress.update(got, true);
    std::string checksum = hash.hex();
    std::optional<std::string> early;
    if (remote_hash.started()) early = remote_hash.result(300);
    bool verified = verify_against_remote(s, remote_path, checksum, sink, "download", early) == Verdict::match;
    // Text files get the local line endings unless the option says no; the
    // checksum stays that of the bytes the server holds.
    const auto verdict = eol_verdict(client_id, local_path, remote_path, "download");
    if ((eol != EOL_PARAM_OFF || verdict == "enabled") && !is_binary(part, local_path)) {
        std::string remote_eol = get_eol_for_os(host_flavor(s));
        std::string target = detect_target_eol(host_flavor(s), "download");
        if (should_convert(remote_eol, target, eol, verdict)) {
            std::string conv = part + ".eol";
            convert_file(part, conv, target);
            ::rename(conv.c_str(), part.c_str());
            log().info("Converted line endings of " + local_path + " after download");
        }
    }
    if (::rename(part.c_str(), local_path.c_str()) != 0)
        throw SSHError("TRANSFER_FAILED", "Cannot move the download into place at " + local_path + ": " + std::strerror(errno));
    sink(json{{"type", "transfer_complete"}, {"verified", verified}, {"checksum", checksum}, {"bytes", got}});
}

std::vector<json> SSHSession::download(const std::string& remote_path, const std::string& local_path, bool resume,
                                       const std::string& eol) {
    std::vector<json> out;
    download(remote_path, local_path, [&](const json& m) { out.push_back(m); }, resume, eol);
    return out;
}

}  // namespace bf
