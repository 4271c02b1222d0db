// The server's SHA-256 of remote files.
#include "ssh/remote_hash.hpp"

#include <algorithm>
#include <cctype>

#include "core/shellword.hpp"
#include "ssh/session_impl.hpp"
#include "transfer/hostflavor.hpp"

namespace bf {

std::string remote_sha256_cmd(const std::string& path) {
    const std::string in = " < " + shell_quote_always(path) + " 2>/dev/null";
    return "openssl dgst -sha256 -r" + in + " || sha256sum" + in + " || shasum -a 256" + in;
}

// The lower-case digest in the output of remote_sha256_cmd, or no value.
std::optional<std::string> parse_sha256(const std::string& out) {
    // The digest line, also after a login shell's greeting.
    auto h = sha256_in_output(out);
    if (!h) return std::nullopt;
    for (auto& c : *h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

PieceAnswer take_piece_answer(const std::string& line, std::uint64_t asked, RemoteFacts& facts,
                              std::map<std::uint64_t, std::optional<std::string>>& digests) {
    if (parse_fact_line(line, facts)) return PieceAnswer::fact;
    const std::size_t sp = line.find(' ');
    std::uint64_t i = 0;
    const char* b = line.data();
    if (sp == std::string::npos || sp == 0 || std::from_chars(b, b + sp, i).ptr != b + sp || i >= asked ||
        digests.count(i))
        return PieceAnswer::stray;
    digests[i] = parse_sha256(line.substr(sp + 1));
    return PieceAnswer::digest;
}

std::optional<std::string> remote_sha256(SSHSession::Impl& s, const std::string& path, std::string* why) {
    try {
        auto [code, out] = s.run_quiet(remote_sha256_cmd(path), Seconds(300));
        if (code == 0) {
            if (auto digest = parse_sha256(out)) return digest;
            if (why) *why = "its answer holds no checksum";
        } else if (why) {
            *why = "the checksum command ended with exit code " + std::to_string(code);
        }
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
        if (why) *why = e.message;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> upload_piece_starts(std::uint64_t total) {
    const std::uint64_t total_mib = (total + MiB - 1) / MiB;
    const std::uint64_t main = std::max(PIECE_MIN_MIB, (total_mib + PIECE_MAX_COUNT - 1) / PIECE_MAX_COUNT);
    if (total_mib <= main) return {0};
    // Sizes from the end: the last piece, then doubling up to the main size.
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t left = total_mib, size = PIECE_LAST_MIB; left > 0;) {
        sizes.push_back(std::min(size, left));
        left -= sizes.back();
        size = std::min(main, size * 2);
    }
    std::vector<std::uint64_t> starts;
    std::uint64_t at = 0;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
        starts.push_back(at * MiB);
        at += *it;
    }
    return starts;
}

// The script hashing the pieces the client names on its standard input:
// "<i> <first MiB> <MiB count>" for a piece, "<i> <first MiB> end" for the
// last one, which runs to the end of the file. Each piece is hashed in a
// process of its own and answered as "<i> <tool output>", in whatever order
// they finish. When the input ends (the upload is complete, failed or the
// channel closed) it waits for the pieces under way and ends.
std::string remote_piece_sha256_cmd(const std::string& path) {
    return "f=" + shell_quote_always(path) +
           "; if command -v openssl >/dev/null 2>&1; then set -- openssl dgst -sha256 -r;"
           " elif command -v sha256sum >/dev/null 2>&1; then set -- sha256sum; else set -- shasum -a 256; fi;"
           " while read -r i k n; do c=count=$n; [ \"$n\" = end ] && c=;"
           " ( d=$(dd if=\"$f\" bs=1048576 skip=\"$k\" $c 2>/dev/null | \"$@\"); echo \"$i $d\" ) &"
           " done; wait";
}

Verdict verify_against_remote(SSHSession::Impl& s, const std::string& remote_path, const std::string& checksum,
                              const MessageSink& sink, const std::string& what, std::optional<std::string> early,
                              std::string* unverified) {
    std::optional<std::string> remote = std::move(early);
    std::string why;
    if (!remote) remote = remote_sha256(s, remote_path, &why);
    if (!remote) {
        // No verdict on the bytes: never a mismatch.
        if (unverified) *unverified = "the server could not compute the checksum (" + why + ")";
        sink(json{{"type", "warning"},
                  {"message", "Could not compute the remote checksum (" + why + "); the " + what + " is not verified."}});
        return Verdict::unknown;
    }
    if (*remote != checksum) {
        sink(json{{"type", "warning"},
                  {"message", "Checksum mismatch after " + what + ": local " + checksum + ", remote " + *remote + "."}});
        return Verdict::mismatch;
    }
    return Verdict::match;
}

}  // namespace bf
