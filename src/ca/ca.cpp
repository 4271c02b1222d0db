/*
 * Makes and keeps an SSH certificate authority on disk, and signs user certificates with it by
 * running ssh-keygen as a child process. ca_init has to succeed before cert_sign does any work,
 * and cert_get_path later finds what cert_sign left. The state shared between calls is files under
 * the configuration folder, so new keys are built in a temporary folder beside their target and
 * renamed into place. Both signing and set-up go through run_captured, which returns the child's
 * status and text. Expected failures come back as JSON records with status "error", while system
 * failures are thrown.
 */
#include "ca/ca.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/procenv.hpp"
#include "core/pyform.hpp"
#include "core/textclass.hpp"
#include "core/textutil.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>


namespace bf::ca {

namespace {

const Logger& log() { return get_logger("brackenfold.ca"); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed, so a link to a regular file counts.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The regular-file test is needed because folders usually carry the execute bit too, and access
// alone would accept a folder named ssh-keygen.
bool executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path CA_DIR() { return CONFIG_DIR() / "ca"; }
fs::path CA_KEY_FILE() { return CA_DIR() / "ca_key"; }
fs::path CA_PUB_FILE() { return fs::path(CA_KEY_FILE().string() + ".pub"); }
fs::path CERTS_DIR() { return CONFIG_DIR() / "certs"; }

std::optional<std::string> _find_ssh_keygen() {
    if (const char* path = ::getenv("PATH")) {
        std::string all = path;
        size_t start = 0;
        // The bound is inclusive so that an empty last entry is still seen. With "/usr/bin:" the
        // first pass sets start to 9, which equals the size, and one more pass yields an empty
        // entry, read as the current folder.
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            std::string dir = all.substr(start, end - start);
            if (dir.empty()) dir = ".";
            fs::path candidate = fs::path(dir) / "ssh-keygen";
            if (executable_file(candidate)) return candidate.string();
            start = end + 1;
        }
    }
    for (const char* fixed : {"C:\\Windows\\System32\\OpenSSH\\ssh-keygen.exe",
                              "C:\\Program Files\\Git\\usr\\bin\\ssh-keygen.exe"}) {
        if (is_regular(fixed)) return std::string(fixed);
    }
    return std::nullopt;
}

// Standard output is flushed before the error is written, so the two streams appear in order. The
// dereference at the end relies on request_exit not returning.
std::string _require_ssh_keygen() {
    auto found = _find_ssh_keygen();
    if (!found) {
        std::cout.flush();
        std::cerr << "Error: ssh-keygen not found. Install OpenSSH or Git for Windows." << std::endl;
        request_exit(1);
    }
    return *found;
}

namespace {

struct Pipe {
    UniqueFd read_end, write_end;
};

// Close-on-exec keeps the started program from inheriting these descriptors. The copies that dup2
// puts on 1 and 2 lose the flag, so just those two survive the exec.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// argv[0] must be a path, since execve does not search PATH. The child is forked, its start is
// confirmed over a third pipe, both outputs are drained together, and it is reaped before a failed
// start is thrown.
ProgramRun run_captured(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ChildEnvironment env(argv);
    if (auto w = env.warning(argv[0]); !w.empty()) std::cerr << w << std::endl;
    // The child writes execve's errno here; end of file means it ran.
    Pipe exec_report = make_pipe();
    pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        // Key files never exist, even for a moment, with wider rights.
        ::umask(077);
        ::dup2(out.write_end.get(), 1);
        ::dup2(err.write_end.get(), 2);
        ::execve(cargv[0], cargv.data(), env.envp());
        // errno is saved before write can change it. _exit is used because exit would run the
        // parent's exit handlers and flush its copied output buffers a second time.
        int e = errno;
        [[maybe_unused]] ssize_t n = ::write(exec_report.write_end.get(), &e, sizeof e);
        ::_exit(127);
    }
    // The parent has to drop its own write ends, or the reads below would never reach end of file,
    // even after the child is gone.
    out.write_end.reset();
    err.write_end.reset();
    exec_report.write_end.reset();
    int exec_errno = 0;
    ssize_t got;
    do {
        // Blocks until the exec is decided. Success closes the child's end and gives 0 bytes;
        // failure gives the whole errno value, and that byte count is what is tested after the
        // wait.
        got = ::read(exec_report.read_end.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    exec_report.read_end.reset();

    ProgramRun r;
    UniqueFd* ends[2] = {&out.read_end, &err.read_end};
    // Both pipes are watched at once. Reading one to its end first could deadlock, with the child
    // blocked on the other pipe once that is full.
    pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
    std::string* bufs[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll ignores. A hang-up also leads to a read,
            // because buffered data may remain and the 0-byte read is what closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                bufs[i]->append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                ends[i]->reset();
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Closed before the wait: a child still writing gets EPIPE, not a hang.
    out.read_end.reset();
    err.read_end.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) throw_errno("cannot start " + argv[0], exec_errno);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Error text alone is trimmed here. Standard output stays exact, so callers that want a clean
    // line strip it themselves.
    r.err = strip_ascii_ws(r.err);
    return r;
}

bool ca_exists() { return is_regular(CA_KEY_FILE()) && is_regular(CA_PUB_FILE()); }

namespace {

// What a failed ssh-keygen said: its error text, else its output.
std::string keygen_words(const ProgramRun& r) {
    // For example, empty error text, blank output and status 1 give "exit status 1", so the
    // message is never empty.
    std::string w = r.err.empty() ? strip_ascii_ws(r.out) : r.err;
    return w.empty() ? "exit status " + std::to_string(r.status) : w;
}

json created(const fs::path& key, const fs::path& pub, const char* message) {
    return json{{"status", "created"}, {"ca_key_path", key.string()}, {"ca_pub_path", pub.string()}, {"message", message}};
}

}  // namespace

// There are three outcomes without force: both halves present changes nothing, a private key alone
// gets its public half rebuilt, and otherwise a new pair is made. With force a new pair is always
// attempted, and the old one stays if ssh-keygen fails.
json ca_init(bool force) {
    const std::string keygen = _require_ssh_keygen();
    const fs::path key = CA_KEY_FILE(), pub = CA_PUB_FILE();
    if (ca_exists() && !force) {
        return json{{"status", "exists"},
                    {"ca_key_path", key.string()},
                    {"ca_pub_path", pub.string()},
                    {"message", "CA already exists. Use --force to regenerate (invalidates all certificates)."}};
    }
    make_dirs(CA_DIR());
    make_dirs(CERTS_DIR());

    // Only the public half is missing: it is rebuilt from the private key,
    // which keeps every certificate already signed valid.
    if (!force && is_regular(key)) {
        // The -y option prints the public key belonging to a private key file. Empty output counts
        // as failure even with status 0, so a blank public file is never written.
        auto r = run_captured({keygen, "-y", "-f", key.string()});
        const std::string line = strip_ascii_ws(r.out);
        if (r.status != 0 || line.empty())
            return json{{"status", "error"}, {"message", "ssh-keygen failed: " + keygen_words(r)}};
        atomic_write(pub, line + "\n", 0644);
        log().info("CA public key rebuilt from " + key.string());
        return created(key, pub, "CA public key rebuilt from the existing private key.");
    }

    // The new pair is made in a fresh folder of its own, where ssh-keygen
    // finds no file to ask about, and moved over the old one only once made.
    std::string tmpl = (CA_DIR() / ".new.XXXXXX").string();
    // mkdtemp fills in the X characters in place and creates the folder with owner-only rights.
    // Being inside the CA folder keeps the later renames on one file system.
    if (!::mkdtemp(tmpl.data())) throw_errno(tmpl);
    const fs::path dir = tmpl, new_key = dir / "ca_key", new_pub = dir / "ca_key.pub";
    auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    try {
        // The empty -N value sets no passphrase, so ssh-keygen does not stop to ask for one.
        auto r = run_captured({keygen, "-t", "ed25519", "-f", new_key.string(), "-N", "", "-C", "Brackenfold CA"});
        if (r.status != 0) {
            cleanup();
            return json{{"status", "error"}, {"message", "ssh-keygen failed: " + keygen_words(r)}};
        }
        ::chmod(new_key.c_str(), 0600);
        // The old public half goes first: stopped at any point in between,
        // what is left is a private key alone, whose public half the next
        // init rebuilds, never a key with another key's public half.
        fs::remove(pub);
        fs::rename(new_key, key);
        fs::rename(new_pub, pub);
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    log().info("CA keypair created: " + key.string());
    return created(key, pub, "CA keypair created successfully.");
}

// A missing or unreadable file gives an empty string, but bytes that are not UTF-8 throw.
std::string ca_get_pubkey() {
    const fs::path pub = CA_PUB_FILE();
    if (!is_regular(pub)) return "";
    auto data = read_file(pub);
    if (!data) return "";
    if (!is_valid_utf8(*data)) throw std::runtime_error("CA public key is not valid UTF-8: " + pub.string());
    return strip_ascii_ws(*data);
}

// The optional last letter picks the multiplier and the rest must be digits: "7d" gives 7 * 86400
// = 604800, "90" gives 90 seconds, and "h" alone gives no value.
std::optional<std::uint64_t> _parse_validity_to_seconds(const std::string& validity) {
    // White space and decimal digits as the shared integer grammar knows
    // them: digits of any script count, other digit-like characters do not.
    std::vector<char32_t> t = decode_utf8(validity);
    while (!t.empty() && textclass::is_space(t.back())) t.pop_back();
    std::size_t lead = 0;
    while (lead < t.size() && textclass::is_space(t[lead])) ++lead;
    t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(lead));
    if (t.empty()) return std::nullopt;
    std::uint64_t mult = 1;
    switch (t.back()) {
        case U's': case U'S': mult = 1; t.pop_back(); break;
        case U'm': case U'M': mult = 60; t.pop_back(); break;
        case U'h': case U'H': mult = 3600; t.pop_back(); break;
        case U'd': case U'D': mult = 86400; t.pop_back(); break;
        case U'w': case U'W': mult = 604800; t.pop_back(); break;
        default: break;
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    bool saturated = false;
    for (char32_t c : t) {
        const int digit = textclass::decimal_digit_value(c);
        if (digit < 0) return std::nullopt;
        // Digits after saturation are still checked, so a huge number followed by a stray letter
        // is refused as malformed rather than reported as too large.
        if (saturated) continue;
        const auto d = static_cast<std::uint64_t>(digit);
        // Tested before multiplying, since unsigned overflow would wrap silently to a small
        // number. With n at 1844674407370955161, a next digit of 5 just fits and 6 saturates.
        if (n > (UINT64_MAX - d) / 10) {
            saturated = true;
            continue;
        }
        n = n * 10 + d;
    }
    if (saturated || (n != 0 && n > UINT64_MAX / mult)) return UINT64_MAX;
    return n * mult;
}

// Replaces path separators and the colon, so "corp/alice" becomes "corp_alice" and stays one file
// name. The certificate itself carries the unchanged principal.
std::string safe_principal(const std::string& principal) {
    std::string s = principal;
    for (char& c : s)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return s;
}

// The validity and the CA are checked before anything is written, so those refusals leave no
// folder or lock file behind.
json cert_sign(const std::string& principal, const std::string& validity, const std::string& key_type) {
    auto refuse = [](const std::string& m) { return json{{"status", "error"}, {"message", m}}; };
    const std::string q = quote_text(validity);
    auto secs = _parse_validity_to_seconds(validity);
    if (!secs) return refuse("Invalid --validity " + q + ": expected a positive duration like '24h', '7d', or '30d'.");
    if (*secs == 0) return refuse("Invalid --validity " + q + ": duration must be positive (got 0).");
    // The limit itself is allowed: 1825d is exactly 157680000 seconds and passes, while 1826d is
    // refused. Saturated values are caught here as well.
    if (*secs > static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS))
        return refuse("Invalid --validity " + q + ": maximum is 1825d (5 years).");
    if (!ca_exists()) return refuse("CA not initialized. Run: fleetdeck ca init");
    const std::string keygen = _require_ssh_keygen();
    make_dirs(CERTS_DIR());
    const std::string safe = safe_principal(principal);
    const fs::path key = CERTS_DIR() / (safe + "_key");
    const fs::path pub = CERTS_DIR() / (safe + "_key.pub");
    const fs::path cert = CERTS_DIR() / (safe + "_key-cert.pub");

    // One signer per principal at a time. The new set is made under the
    // final names in a private folder of its own and moved into place only
    // when it is complete: a refused key type or validity leaves the
    // principal's earlier key and certificate as they were.
    fs::path lock_file = CERTS_DIR() / (safe + "_key.lock");
    // Declared before remove_work and so destroyed after it: the working folder is gone before the
    // next signer gets the lock.
    FileLock lock(lock_file);
    std::string work_tmpl = (CERTS_DIR() / ".signing.XXXXXX").string();
    if (!::mkdtemp(work_tmpl.data())) throw_errno(work_tmpl);
    const fs::path work(work_tmpl);
    struct RemoveWork {
        fs::path dir;
        ~RemoveWork() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove_work{work};
    // Keeps the final file name, because ssh-keygen derives the .pub and -cert.pub names from it
    // and the moves below look for exactly those.
    const fs::path new_key = work / key.filename();

    auto gen = run_captured({keygen, "-t", key_type, "-f", new_key.string(), "-N", "", "-C",
                             "Brackenfold cert for " + principal});
    if (gen.status != 0) return refuse("Key generation failed: " + gen.err);

    const std::int64_t serial = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // Signs the new public key with the CA key and writes the certificate beside it. The leading
    // "+" makes the validity an interval counted from now, and the serial also ends the key
    // identity.
    auto sign = run_captured({keygen, "-s", CA_KEY_FILE().string(), "-I",
                              "brkfold-" + principal + "-" + std::to_string(serial), "-n", principal, "-V",
                              "+" + validity, "-z", std::to_string(serial), new_key.string() + ".pub"});
    if (sign.status != 0) return refuse("Certificate signing failed: " + sign.err);
    ::chmod(new_key.c_str(), 0600);
    // A folder under a final name cannot be replaced: found before any of
    // the three moves, so the set is never half replaced. (A link is
    // replaced itself, never written through.)
    for (const fs::path* target : {&key, &pub, &cert}) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(*target, ec)))
            return refuse("Certificate signing failed: " + target->string() + " is a folder");
    }
    fs::rename(new_key, key);
    fs::rename(work / pub.filename(), pub);
    fs::rename(work / cert.filename(), cert);
    log().info("Certificate issued for principal " + quote_text(principal) + ", validity " + validity + ", serial " +
               std::to_string(serial));
    return json{{"status", "signed"},
                {"key_path", key.string()},
                {"cert_path", cert.string()},
                {"principal", principal},
                {"validity", validity},
                {"serial", serial},
                {"message", "Certificate issued for '" + principal + "' (valid: " + validity + ")."}};
}

// Builds the names through safe_principal just as cert_sign does, so the same principal finds its
// files. Both must exist; their contents, including the expiry, are not read.
std::optional<std::pair<std::string, std::string>> cert_get_path(const std::string& principal) {
    const std::string safe = safe_principal(principal);
    const fs::path key = CERTS_DIR() / (safe + "_key");
    const fs::path cert = CERTS_DIR() / (safe + "_key-cert.pub");
    if (is_regular(key) && is_regular(cert)) return std::make_pair(key.string(), cert.string());
    return std::nullopt;
}

}  // namespace bf::ca
