// SSHSession::upload: one file to the server, checked there piece by piece
// while it is written (a small one read back once written), with progress
// and a verdict as messages.
#include "core/log.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/remote_hash.hpp"
#include "ssh/rename_cut.hpp"
#include "ssh/sftp_wire.hpp"
#include "ssh/piece_sha256.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/transfer_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transfer/binary_detect.hpp"
#include "transfer/eol.hpp"

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// Files up to this size are checked by reading the copy back over SFTP: a
// command on the server (a channel, a shell, the hashing tool) costs more
// than the second pass over them.
constexpr std::uint64_t READ_BACK_MAX = 1 << 20;

}  // namespace

void SSHSession::upload(const std::string& local_path, const std::string& remote_path, const MessageSink& sink, bool resume,
                        const std::string& eol, const std::string& client_id) {
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw SSHError("FILE_NOT_FOUND", "Local file not found: " + local_path);
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    auto& s = *impl_;
    const std::uint64_t g = s.gen.load();

    // Text files get the server's line endings unless the option says no.
    std::string source = local_path;
    TempFile converted;
    const auto verdict = eol_verdict(client_id, local_path, remote_path, "upload");
    if ((eol != EOL_PARAM_OFF || verdict == "enabled") && !is_binary(local_path)) {
        std::string target = detect_target_eol(host_flavor(s), "upload");
        if (should_convert(detect_local_eol(), target, eol, verdict)) {
            char tmpl[] = "/tmp/brk-eol.XXXXXX";
            converted.fd.reset(::mkostemp(tmpl, O_CLOEXEC));
            if (!converted.fd.valid())
                throw SSHError("TRANSFER_FAILED", std::string("Cannot create a temporary file: ") + std::strerror(errno));
            converted.path = tmpl;
            convert_file(local_path, converted.fd.get(), target);
            ::fchmod(converted.fd.get(), st.st_mode & 0777);
            source = converted.path;
            log().info("Converting line endings of " + local_path + " for upload");
        }
    }

    struct stat sst {};
    ::stat(source.c_str(), &sst);
    std::uint64_t total = static_cast<std::uint64_t>(sst.st_size);

    SftpLease h(s, g);
    Sha256 hash;
    Progress progress(sink, total);
    std::string checksum;
    Verdict outcome = Verdict::unknown;
    std::string unverified;
    SftpTransferHooks hooks;
    const bool read_back = total <= READ_BACK_MAX;
    const std::vector<std::uint64_t> piece_starts = read_back ? std::vector<std::uint64_t>{} : upload_piece_starts(total);
    PieceSha256 pieces(piece_starts);
    hooks.data = [&](const char* p, size_t n) { hash.update(p, n); };
    if (!read_back) hooks.data_also = [&](const char* p, size_t n) { pieces.update(p, n); };
    std::optional<std::string> read_back_digest;
    if (read_back)
        hooks.read_back = [&](const std::string& content) {
            Sha256 h;
            h.update(content.data(), content.size());
            read_back_digest = h.hex();
        };
    hooks.progress = [&](std::uint64_t done) { progress.update(done); };
    // The server hashes the copy as it is written, and tells what it knows
    // of the destination (its links, the umask) on the same channel.
    std::unique_ptr<RemotePieceHashes> remote_pieces;
    RemoteFacts facts;
    bool direct = false;
    hooks.started = [&](const std::string& written_path, const std::string& target, std::uint64_t offset) {
        direct = written_path == target;
        // A small file needs the server's tools for nothing but the umask,
        // asked once per connection (the links come from the listing).
        if (read_back && (direct || known_umask(s, g))) return;
        remote_pieces = std::make_unique<RemotePieceHashes>(s, g, written_path, piece_starts,
                                                            direct ? "" : remote_facts_cmd(target));
        auto l = s.lock_io(g);
        hooks.written(offset);
    };
    hooks.written = [&](std::uint64_t stored) {
        if (remote_pieces) remote_pieces->written_locked(stored);
    };
    hooks.verify = [&](const std::string& written_path) {
        progress.update(total, true);
        if (checksum.empty()) checksum = hash.hex();  // asked again of the destination after a cut
        // Every piece the same on both sides is the same file; anything
        // else is settled by the server's digest of the whole copy.
        std::optional<std::string> early;
        if (read_back) {
            if (remote_pieces) remote_pieces->finish(Seconds(300));
            early = read_back_digest;
        } else if (remote_pieces && remote_pieces->finish(Seconds(300)) == pieces.finish()) {
            early = checksum;
        }
        if (remote_pieces) facts = remote_pieces->facts();
        remote_pieces.reset();
        if (facts.umask) remember_umask(s, g, *facts.umask);
        else facts.umask = known_umask(s, g);
        facts.look_up_links = read_back;
        outcome = verify_against_remote(s, written_path, checksum, sink, "upload", early, &unverified);
        // Without a checksum tool on the server the copy is taken as it is.
        return outcome != Verdict::mismatch;
    };
    hooks.facts = [&] { return facts; };
    std::vector<std::string> not_kept;
    hooks.not_kept = [&](const std::string& attribute) { not_kept.push_back(attribute); };
    try {
        if (!sftp_put_file(s, g, h.get(), source, remote_path, resume ? CopyName::resume : CopyName::fixed, hooks))
            sink(json{{"type", "warning"},
                      {"message", direct ? "The upload was written into " + remote_path +
                                               " in place (its folder takes no new file) and does not match."
                                         : "The upload did not replace " + remote_path + ", which is unchanged."}});
    } catch (const RenameCut& cut) {
        settle_rename_cut(s, cut, hooks);
        sink(json{{"type", "warning"},
                  {"message", "The connection went before the server answered the move of " + remote_path +
                                  " into place (" + cut.message + "); looked at again, it is in place."}});
    } catch (const SftpIOError& e) {
        throw SSHError("TRANSFER_FAILED", std::string("Upload failed: ") + e.what());
    }
    if (!not_kept.empty()) sink(json{{"type", "warning"}, {"message", attributes_not_kept_text(not_kept)}});
    json complete{{"type", "transfer_complete"}, {"verified", outcome == Verdict::match}, {"checksum", checksum}, {"bytes", total}};
    if (outcome == Verdict::unknown && !unverified.empty()) complete["verify_error"] = unverified;
    sink(complete);
}

std::vector<json> SSHSession::upload(const std::string& local_path, const std::string& remote_path, bool resume,
                                     const std::string& eol) {
    std::vector<json> out;
    upload(local_path, remote_path, [&](const json& m) { out.push_back(m); }, resume, eol);
    return out;
}

}  // namespace bf
