// Single-file transfers: the request on the daemon connection, the progress
// line, the completion report and the manifest record; and the BOM-free
// upload copy.
#include "core/fileio.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"
#include "core/unique_fd.hpp"
#include "shipcrate/shipcrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace bf::shipcrate {

namespace fs = std::filesystem;

// Runs one file transfer over the daemon connection: it sends the request, then turns each reply
// into progress and report text on stderr, one JSON line on stdout and an exit status. Verified
// uploads are also recorded in a manifest when a path for one is given. The size and prefix
// formatters serve those messages and throw or cut rather than print malformed data. A separate
// pair of functions makes and removes a temporary copy of a local file without its UTF-8
// byte-order mark; a finished copy stays on disk until its path is passed to the removing
// function.
std::string _format_bytes(double n) {
    static const char* const units[] = {"B", "KB", "MB", "GB"};
    char buf[64];
    for (const char* unit : units) {
        if (n < 1024) {
            // Whole bytes are truncated, so 1023.9 prints "1023 B" instead of rounding up to 1024.
            // Negative infinity is the one non-finite value that passes the test above, and it
            // takes the general format below.
            if (std::strcmp(unit, "B") == 0 && std::isfinite(n)) {
                std::snprintf(buf, sizeof buf, "%.0f B", std::trunc(n));
                return buf;
            }
            std::snprintf(buf, sizeof buf, "%.1f %s", n, unit);
            return buf;
        }
        // One division per unit: 1536 fails the B test, becomes 1.5 and prints "1.5 KB".
        n /= 1024;
    }
    // Reached after four divisions, so larger values stay in TB. NaN and positive infinity also
    // end here, because they never compare below 1024.
    std::snprintf(buf, sizeof buf, "%.1f TB", n);
    return buf;
}

std::string _format_bytes(const json& n) {
    if (!n.is_number()) throw ReplyError("size is not a number: " + n.dump());
    return _format_bytes(n.get<double>());
}

// Cuts to n UTF-8 characters, not bytes, by reading each sequence's length from its lead byte: for
// "aé€" and n = 2 it keeps 1 + 2 = 3 bytes. A stray continuation or invalid byte counts as one
// character.
std::string _text_prefix(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++count;
    }
    // A sequence cut off at the end of the text can push i past the size, hence the min.
    return text.substr(0, std::min(i, text.size()));
}

namespace {

// Reads up to `n` bytes, retrying short reads; -1 on error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // End of file gives a short count, not an error, so callers must compare the result with
        // the size they asked for.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// False can leave part of the data written; the caller has to discard the file.
bool write_full(int fd, const char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string temp_dir() { return absolute_temp_dir().string(); }

}  // namespace

// An empty result means either that there is no mark to strip or that the file could not be read
// or copied; failing to create the temporary directory or file throws instead.
std::optional<std::string> _strip_bom_if_needed(const std::string& local_path) {
    mode_t mode = 0600;
    {
        UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return std::nullopt;
        char head[3];
        // A file shorter than three bytes fails the count test, so uninitialised bytes of head are
        // never compared.
        if (read_full(in.get(), head, 3) != 3 || std::memcmp(head, _UTF8_BOM, 3) != 0) return std::nullopt;
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return std::nullopt;
        // Keeps the permission bits only; set-user-ID, set-group-ID and sticky are dropped.
        mode = st.st_mode & 0777;
    }
    // The upload gives the remote file the mode of what it sends, so the
    // copy carries the user's file's mode. It may be wider than 0600: the
    // copy therefore lives in a directory of its own that only the user can
    // enter (mkdtemp: 0700), under the same kind of name.
    std::string dir = temp_dir() + "/" + BOM_TEMP_PREFIX + "XXXXXX";
    // mkdtemp replaces the X's in place, so from here on dir holds the real name, which the copy's
    // file name repeats.
    if (!::mkdtemp(dir.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create temporary directory in " + temp_dir());
    const std::string copy = dir + "/" + fs::path(dir).filename().string();
    UniqueFd out_fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out_fd.get() < 0) {
        // Saved first, since rmdir may overwrite errno.
        const int err = errno;
        ::rmdir(dir.c_str());
        throw std::system_error(err, std::generic_category(), "cannot create temporary file in " + dir);
    }
    bool ok = false;
    {
        UniqueFd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
        // Starts just behind the three-byte mark. If the reopen or the seek fails, ok stays false
        // and the copy is removed.
        if (in.get() >= 0 && ::lseek(in.get(), 3, SEEK_SET) == 3) {
            std::string buf(65536, '\0');
            for (;;) {
                ssize_t r = ::read(in.get(), buf.data(), buf.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) break;
                if (r == 0) {
                    // Only a clean end of file counts as success; a file holding nothing but the
                    // mark gives an empty copy.
                    ok = true;
                    break;
                }
                if (!write_full(out_fd.get(), buf.data(), static_cast<std::size_t>(r))) break;
            }
        }
    }
    // Set explicitly because fchmod, unlike the mode given to open, is not reduced by the umask.
    if (ok) ok = ::fchmod(out_fd.get(), mode) == 0;
    // Its close can fail (a full disk tells late): a copy that did not close is no copy.
    if (ok) ok = ::close(out_fd.release()) == 0;
    if (!ok) {
        _remove_bom_copy(copy);
        return std::nullopt;
    }
    return copy;
}

void _remove_bom_copy(const std::string& copy) {
    ::unlink(copy.c_str());
    const fs::path dir = fs::path(copy).parent_path();
    // The prefix test keeps any other parent directory from being removed, and rmdir refuses one
    // that still has entries. Errors are ignored.
    if (dir.filename().string().rfind(BOM_TEMP_PREFIX, 0) == 0) ::rmdir(dir.c_str());
}

namespace {

// The fallback covers a missing key only: an explicit null is returned as null, which the number
// checks then reject.
json member_or(const json& msg, const char* key, json fallback) {
    auto it = msg.find(key);
    return it == msg.end() ? fallback : *it;
}

std::string percent_text(const json& v) {
    if (!v.is_number()) throw ReplyError("percent is not a number: " + v.dump());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v.get<double>());
    return buf;
}

void write_stdout_line(const std::string& line) {
    std::cout << line << "\n";
    std::cout.flush();
}

}  // namespace

// Fills the caller's request in place. Exit status is 0 for a verified transfer, 1 for an
// unverified or mismatched one, and 2 for an error reply or a lost connection; socket and
// malformed-reply errors leave as exceptions.
void run_transfer(Socket& sock, json& request, const std::optional<std::string>& manifest_path,
                  const std::optional<std::string>& original_local_path, const std::string& client_id,
                  const std::string& server, const std::string& auth) {
    request["client_id"] = client_id;
    request["server"] = server;
    request["auth"] = auth;

    InterruptWatch watch(sock);
    exit_if_interrupted(true);
    const std::string xfer_type = member_text(request, "type", "");
    try {
        send_message(sock, request);
        while (auto msg = recv_message(sock)) {
            const json& m = *msg;
            auto t = m.find("type");
            // A missing or non-text type becomes "", matches no branch and is skipped.
            const std::string type = (t != m.end() && t->is_string()) ? t->get<std::string>() : "";
            if (type == "transfer_progress") {
                // Built whole first: a bad member must not leave half a line.
                std::string line = "\r  " + xfer_type + ": " + _format_bytes(member_or(m, "bytes_transferred", 0)) +
                                   " / " + _format_bytes(member_or(m, "total_bytes", 0)) + "  (" +
                                   percent_text(member_or(m, "percent", 0)) + "%)";
                std::cerr << line;
                std::cerr.flush();
            } else if (type == "transfer_complete") {
                // Ends the progress line, which rewrites itself with "\r" and has no newline of
                // its own.
                std::cerr << "\n";
                const bool verified = truthy(member_or(m, "verified", false));
                const json checksum_v = member_or(m, "checksum", "");
                if (!checksum_v.is_string()) throw ReplyError("checksum is not text: " + checksum_v.dump());
                const std::string checksum = checksum_v.get<std::string>();
                const json bytes = member_or(m, "bytes", 0);
                if (verified) {
                    std::cerr << "Transfer complete: " << _format_bytes(bytes) << ", checksum verified (sha256:"
                              << _text_prefix(checksum, 16) << "...)" << std::endl;
                    if (manifest_path && !manifest_path->empty() && xfer_type == "upload") {
                        std::string remote = member_text(request, "remote_path", "");
                        // The original path wins when given, so that a temporary copy named in the
                        // request is not what gets recorded.
                        std::string local = (original_local_path && !original_local_path->empty())
                                                ? *original_local_path
                                                : member_text(request, "local_path", "");
                        // Runs before the JSON line, so an exception here leaves no success report
                        // on stdout.
                        _record_in_manifest(*manifest_path, remote, checksum, local, bytes);
                        std::cerr << "Manifest updated: " << *manifest_path << std::endl;
                    }
                    write_stdout_line(json_line_ascii(m));
                    // This branch relies on request_exit not returning; otherwise the warning
                    // below would follow.
                    request_exit(0);
                }
                // A server that could not compute its checksum gave no
                // verdict on the bytes: that is said, never a mismatch.
                const json unverified = member_or(m, "verify_error", "");
                // An empty or non-text verify_error falls to the mismatch message; both cases exit
                // with 1.
                if (unverified.is_string() && !unverified.get<std::string>().empty())
                    std::cerr << "WARNING: Transfer complete but not verified: " << unverified.get<std::string>() << " ("
                              << _format_bytes(bytes) << " transferred)" << std::endl;
                else
                    std::cerr << "WARNING: Transfer complete but checksum MISMATCH! (" << _format_bytes(bytes)
                              << " transferred)" << std::endl;
                write_stdout_line(json_line_ascii(m));
                request_exit(1);
            } else if (type == "warning") {
                // A warning does not end the transfer; the loop goes on to the next reply.
                std::cerr << "\nWarning: " << escape_terminal_controls(member_text(m, "message", "")) << std::endl;
            } else if (type == "error") {
                std::cerr << "\nError: " << escape_terminal_controls(member_text(m, "message", "Unknown error"))
                          << std::endl;
                request_exit(2);
            }
        }
    } catch (const SocketError&) {
        // A pending interrupt takes precedence over the socket error, which is rethrown only when
        // there is none.
        exit_if_interrupted(true);
        throw;
    }
    // Reached when the replies stop without a completion or an error.
    exit_if_interrupted(true);
    std::cerr << "\nError: Connection to daemon lost during transfer." << std::endl;
    request_exit(2);
}

}  // namespace bf::shipcrate
