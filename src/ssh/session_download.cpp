// SSHSession::download: one file from the server, hashed there while it is
// read, with progress and a verdict as messages.
#include "core/local_replace.hpp"
#include "core/log.hpp"
#include "ssh/remote_hash.hpp"
#include "ssh/sftp_wire.hpp"
#include "core/sha256.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/transfer_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "transfer/binary_detect.hpp"
#include "transfer/eol.hpp"

namespace bf {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// What the server says of `path` (STAT, built by hand: its reply is bounded
// and has the answer limit); a reply that says nothing usable is told as
// what came, only a missing file as not found. The caller holds io_mu.
RemoteAttrs stat_to_download(SSHSession::Impl& s, sftp_session sftp, const std::string& path) {
    std::string body;
    put_string(body, path);
    const SftpReply r = read_reply(s, sftp, send_next(s, sftp, FXP_STAT, body));
    const std::string cannot = "Cannot look at remote " + path + ": ";
    try {
        if (r.type == FXP_ATTRS) return parse_attrs(r.body);
        if (r.type != FXP_STATUS) throw SSHError("TRANSFER_FAILED", cannot + wrong_reply(FXP_STAT, r.type));
        Fields f(r.body);
        const auto [code, msg] = status_of(f);
        if (code == FX_NO_SUCH_FILE) throw SSHError("FILE_NOT_FOUND", "Remote file not found: " + path);
        throw SSHError("TRANSFER_FAILED", cannot + status_text(code, msg));
    } catch (const SftpIOError&) {
        throw SSHError("TRANSFER_FAILED", cannot + malformed_reply(FXP_STAT, r.type));
    }
}

}  // namespace

void SSHSession::download(const std::string& remote_path, const std::string& local_path, const MessageSink& sink, bool resume,
                          const std::string& eol, const std::string& client_id) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();

    // Given back before the verdict: a server allowing one channel at a
    // time can then run the checksum command.
    std::optional<SftpLease> h(std::in_place, s, g);
    std::uint64_t total = 0;
    mode_t remote_mode = 0644;
    {
        auto l = s.lock_io(g);
        // The checksum command's channel is asked for in the same flight.
        s.ask_ready_channel_locked();
        const RemoteAttrs a = stat_to_download(s, h->get(), remote_path);
        const bool regular = a.perms && (*a.perms & S_IFMT) == S_IFREG;
        total = a.size.value_or(0);
        if (a.perms) remote_mode = *a.perms & 0777;
        if (!regular) throw SSHError("FILE_NOT_FOUND", "Remote path is not a regular file: " + remote_path);
    }
    fs::path dest(local_path);
    std::error_code ec;
    if (dest.has_parent_path() && !fs::is_directory(dest.parent_path(), ec))
        throw SSHError("TRANSFER_FAILED", "Local directory does not exist: " + dest.parent_path().string());
    // The download lands in a side file of its own and takes the target's
    // place only once verified (LocalReplace holds the rules; a destination
    // it refuses is refused before anything is transferred). A file it
    // replaces is safe from a crash only once the new one is on disk, so
    // that one is flushed first (for a large file that is a good part of the
    // time); a new file is not, as with scp, sftp and rsync: a crash can
    // cost only the fresh copy.
    std::optional<LocalReplace> side;
    try {
        side.emplace(local_path, LocalReplaceOptions{.resume = resume});
        if (side->resumed() > total) side->restart();
    } catch (const LocalReplaceError& e) {
        throw SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what());
    }
    const std::uint64_t offset = side->resumed();
    if (offset > 0) log().info("Resuming download of " + remote_path + " at byte " + std::to_string(offset));

    // The server hashes the file while it is being read.
    RemoteHashJob remote_hash(s, g, remote_sha256_cmd(remote_path), /*answer_later=*/true);
    Sha256 hash;
    Progress progress(sink, total);
    SftpTransferHooks hooks;
    hooks.data = [&](const char* p, size_t n) { hash.update(p, n); };
    hooks.progress = [&](std::uint64_t done) { progress.update(done); };
    std::uint64_t got = 0;
    try {
        got = sftp_get_file(s, g, h->get(), remote_path, side->fd(), local_path, offset, hooks, side->replaces(), total);
    } catch (const LocalWriteError& e) {
        side->discard();  // a full disk: nothing worth resuming
        throw SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what());
    } catch (const SftpIOError& e) {
        side->keep();
        throw SSHError("TRANSFER_FAILED", std::string("Download failed: ") + e.what());
    } catch (...) {
        side->keep();  // cut short: a resume goes on from here
        throw;
    }
    h.reset();
    progress.update(got, true);
    std::string checksum = hash.hex();
    std::optional<std::string> early;
    if (remote_hash.started()) early = remote_hash.result(Seconds(300));
    std::string unverified;
    const Verdict outcome = verify_against_remote(s, remote_path, checksum, sink, "download", early, &unverified);
    if (outcome == Verdict::mismatch) {
        // Only what was verified takes the place of the local file.
        side->discard();
        sink(json{{"type", "warning"}, {"message", "The download did not replace " + local_path + ", which is unchanged."}});
        sink(json{{"type", "transfer_complete"}, {"verified", false}, {"checksum", checksum}, {"bytes", got}});
        return;
    }
    try {
        // Text files get the local line endings unless the option says no;
        // the checksum stays that of the bytes the server holds.
        const std::string side_path = "/proc/self/fd/" + std::to_string(side->fd());
        const auto verdict = eol_verdict(client_id, local_path, remote_path, "download");
        if ((eol != EOL_PARAM_OFF || verdict == "enabled") && !is_binary(side_path, local_path)) {
            std::string remote_eol = get_eol_for_os(host_flavor(s));
            std::string target = detect_target_eol(host_flavor(s), "download");
            if (should_convert(remote_eol, target, eol, verdict)) {
                side->rewrite([&](int out) {
                    try {
                        convert_file(side_path, "/proc/self/fd/" + std::to_string(out), target);
                    } catch (const std::system_error& e) {
                        // A full disk, say: told of the file, not of a descriptor.
                        throw SSHError("TRANSFER_FAILED", "Download failed: Cannot write " + local_path + ": " +
                                                              e.code().message());
                    }
                });
                log().info("Converted line endings of " + local_path + " after download");
            }
        }
        side->commit(remote_mode, std::nullopt, side->replaces());
    } catch (const LocalReplaceError& e) {
        throw SSHError("TRANSFER_FAILED", e.what());
    }
    json complete{{"type", "transfer_complete"}, {"verified", outcome == Verdict::match}, {"checksum", checksum}, {"bytes", got}};
    if (!unverified.empty()) complete["verify_error"] = unverified;
    sink(complete);
}

std::vector<json> SSHSession::download(const std::string& remote_path, const std::string& local_path, bool resume,
                                       const std::string& eol) {
    std::vector<json> out;
    download(remote_path, local_path, [&](const json& m) { out.push_back(m); }, resume, eol);
    return out;
}

}  // namespace bf
