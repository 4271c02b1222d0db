#include "ipc/wiregate.hpp"

#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/fileio.hpp"
#include "core/hexform.hpp"
#include "core/log.hpp"
#include "core/oserror.hpp"
#include "core/pyform.hpp"
#include "core/randbytes.hpp"
#include "core/textutil.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace bf {

namespace {

const Logger& log() { return get_logger("brackenfold.wiregate"); }

class NativePlatform : public SecretFilePlatform {
public:
    bool is_windows() const override { return false; }
    std::string username() const override {
        const char* u = std::getenv("USERNAME");
        return u ? u : "";
    }
    RunResult run(const std::vector<std::string>&) override {
        throw OsError(ENOSYS, "icacls is not available on this platform");
    }
};

std::mutex g_platform_mu;
std::shared_ptr<SecretFilePlatform> g_platform;

std::shared_ptr<SecretFilePlatform> platform() {
    std::lock_guard<std::mutex> g(g_platform_mu);
    if (!g_platform) g_platform = std::make_shared<NativePlatform>();
    return g_platform;
}


}  // namespace

void set_secret_file_platform(std::shared_ptr<SecretFilePlatform> p) {
    std::lock_guard<std::mutex> g(g_platform_mu);
    g_platform = std::move(p);
}

// The secret is 64 characters; a file much longer holds no secret.
static constexpr std::size_t MAX_SECRET_FILE_BYTES = 4096;

// The secret file's content; no value when it is missing. A link, a FIFO or
// another special file, or one too large (also one that grows while it is
// read), throws std::system_error.
static std::optional<std::string> read_secret_file(const std::filesystem::path& path) {
    return read_regular_file(path, MAX_SECRET_FILE_BYTES);
}

std::filesystem::path IPC_SECRET_FILE() { return CONFIG_DIR() / "ipc_secret"; }
std::filesystem::path _TMP_SECRET_FILE() { return CONFIG_DIR() / "ipc_secret.tmp"; }

std::string generate_secret() {
    // The kernel's CSPRNG directly: the clients link no crypto library just
    // to read the secret.
    unsigned char buf[32];
    if (int err = fill_random(buf, sizeof buf)) throw_errno("getrandom", err);
    std::string out = hex_lower(buf, sizeof buf);
    explicit_bzero(buf, sizeof buf);
    return out;
}

void write_secret(const std::string& token) {
    make_dirs(CONFIG_DIR());
    const auto final_path = IPC_SECRET_FILE();
    const auto tmp_path = _TMP_SECRET_FILE();
    auto p = platform();
    if (!p->is_windows()) {
        // The temporary file is created fresh (a leftover one or a symlink in
        // its place is removed first), exclusively and with mode 0600, so the
        // secret is never readable by others, not even for a moment.
        atomic_write(final_path, token, 0600, tmp_path);
    } else {
        atomic_write(tmp_path, token, 0600);
        _set_file_permissions(tmp_path.string());
        if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) throw_errno(final_path.string());
    }
    log().debug("IPC secret written to " + final_path.string());
}

void _set_file_permissions(const std::string& path) {
    auto p = platform();
    if (p->is_windows()) {
        try {
            _set_windows_acl(path);
        } catch (const std::system_error& e) {
            log().warning(std::string("IPC secret ACL could not be set on Windows — file may be readable by other "
                                      "users on this system: ") + e.what());
        }
        return;
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        std::error_code ec(errno, std::generic_category());
        log().warning("IPC secret chmod 0600 failed — file may be readable by other users on this system: " +
                      ec.message());
    }
}

void _set_windows_acl(const std::string& path) {
    auto p = platform();
    std::string user = p->username();
    if (user.empty()) throw OsError(EINVAL, "Cannot determine current USERNAME for Windows ACL on IPC secret file");
    const std::vector<std::vector<std::string>> runs = {
        {"icacls", path, "/inheritance:r"},
        {"icacls", path, "/remove:r", "*S-1-1-0"},
        {"icacls", path, "/remove:r", "*S-1-5-11"},
        {"icacls", path, "/remove:r", "*S-1-5-32-545"},
        {"icacls", path, "/grant:r", user + ":(R)"},
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto r = p->run(runs[i]);
        bool must_succeed = i == 0 || i == runs.size() - 1;
        if (must_succeed && r.status != 0) {
            std::string err = strip_ascii_ws(r.stderr_text);
            throw OsError(EPERM, "icacls failed to set ACL on " + path + ": " + sanitize_utf8(err));
        }
    }
}

std::optional<std::string> read_secret() {
    const auto path = IPC_SECRET_FILE();
    std::optional<std::string> data;
    try {
        // Only a regular file, and a small one: a FIFO or device put there
        // must not hold up every client.
        data = read_secret_file(path);
    } catch (const std::system_error& e) {
        log().warning("Could not read IPC secret from " + path.string() + ": " + e.code().message());
        return std::nullopt;
    }
    if (!data) return std::nullopt;
    if (!is_valid_utf8(*data)) throw SecretDecodeError("the IPC secret file is not valid UTF-8");
    return strip_ascii_ws(*data);
}

std::string read_secret_or_exit() {
    auto s = read_secret();
    if (!s) {
        std::cerr << "Error: Cannot read IPC authentication secret from " << IPC_SECRET_FILE().string()
                  << ". Is the daemon running?" << std::endl;
        request_exit(3);
    }
    return *s;
}

namespace {

bool secret_equals(std::string_view got, const std::string& expected) {
    if (got.empty() || got.size() != expected.size()) return false;
    // Constant time: every byte is looked at whatever the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        diff = diff | static_cast<unsigned char>(got[i] ^ expected[i]);
    return diff == 0;
}

// A JSON text literal (with its quotes) as the text it stands for, when it
// is at most `limit` bytes long; no value otherwise or when it is no text.
std::optional<std::string> short_text(std::string_view literal, std::size_t limit) {
    if (literal.size() > limit) return std::nullopt;
    try {
        json v = json_parse(std::string(literal));
        if (v.is_string()) return v.get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

bool validate_secret(const json& request, const std::string& expected) {
    if (!request.is_object()) return false;
    auto it = request.find("auth");
    if (it == request.end() || !it->is_string()) return false;
    return secret_equals(it->get_ref<const std::string&>(), expected);
}

bool line_head_holds_secret(std::string_view head, const std::string& expected) {
    // One pass over the top level that keeps nothing of what it passes (the
    // line may be long): only member names and the "auth" member's text,
    // both short, are decoded.
    std::size_t i = head.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || head[i] != '{') return false;
    int depth = 0;
    bool name_next = false, auth_named = false, auth_value_next = false;
    for (; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '"') {
            const std::size_t start = i;
            for (++i; i < head.size() && head[i] != '"'; ++i)
                if (head[i] == '\\') ++i;
            if (i >= head.size()) return false;  // cut inside
            if (depth != 1) continue;
            const std::string_view literal = head.substr(start, i - start + 1);
            if (auth_value_next) {
                const auto text = short_text(literal, 6 * expected.size() + 2);
                return text && secret_equals(*text, expected);
            }
            if (name_next) auth_named = short_text(literal, 6 * 4 + 2) == std::optional<std::string>("auth");
            name_next = false;
            continue;
        }
        switch (c) {
            case ' ': case '\t': case '\r': case '\n': break;
            case '{': case '[':
                if (auth_value_next) return false;  // not text
                ++depth;
                name_next = depth == 1;
                break;
            case '}': case ']':
                if (--depth <= 0) return false;  // the object ended without it
                break;
            case ',':
                if (depth == 1) {
                    name_next = true;
                    auth_named = false;
                }
                break;
            case ':':
                if (depth == 1) {
                    auth_value_next = auth_named;
                    auth_named = false;
                }
                break;
            default:
                if (auth_value_next) return false;  // a number or a literal
        }
    }
    return false;
}

namespace {

// Deletes the secret file and the temporary one; with `expected`, only
// while the secret file holds exactly that (or is gone).
SecretRemoval remove_secret_files(const std::string* expected) {
    const auto path = IPC_SECRET_FILE();
    if (expected) {
        try {
            auto data = read_secret_file(path);
            // Another daemon's secret by now: its files stay.
            if (data && *data != *expected) return SecretRemoval::not_ours;
        } catch (const std::system_error& e) {
            log().warning("Could not delete IPC secret file " + path.string() + ": " + e.code().message());
            return SecretRemoval::failed;
        }
    }
    const int rc = ::unlink(path.c_str());
    const int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err != ENOENT)
        log().warning("Could not delete IPC secret file " + path.string() + ": " +
                      std::error_code(err, std::generic_category()).message());
    else
        log().debug("IPC secret file deleted: " + path.string());
    ::unlink(_TMP_SECRET_FILE().c_str());
    if (rc == 0) return SecretRemoval::deleted;
    return err == ENOENT ? SecretRemoval::gone : SecretRemoval::failed;
}

}  // namespace

void delete_secret() { remove_secret_files(nullptr); }

SecretRemoval delete_own_secret(const std::string& expected) { return remove_secret_files(&expected); }

}  // namespace bf
