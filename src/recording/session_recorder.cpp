/*
 * Records a session's output as a file of JSON lines: a header, timed output events, and a trailer
 * with an HMAC-SHA256 over the lines before it. The integrity key lives in the OS keyring or in a
 * key file and is created on first use; the caller passes it to the recorder. The constructor keys
 * the MAC, opens the file and writes the header, write_output_at adds events, and close writes the
 * trailer. Header and events go through append_line, which feeds the file and the MAC the same
 * bytes and so keeps them in step. After close, further writes throw.
 */
#include "recording/session_recorder.hpp"

#include "core/unique_fd.hpp"
#include "core/hexform.hpp"
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/randbytes.hpp"
#include "core/utctime.hpp"
#include "servers/credentials.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace bf {

namespace {

// The size of a new key, 64 hex digits when stored, and the minimum for a stored one. Longer
// stored keys are accepted.
constexpr std::size_t KEY_BYTES = 32;

Logger& log() { return get_logger("brackenfold.session_recorder"); }

// Accepts both letter cases; "4f" gives 4 * 16 + 15 = 79. An odd length or any other character
// gives no value, while empty text gives an empty string, which decode_key rejects by its length.
std::optional<std::string> from_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// A stored key in hex; no value when it is not one.
std::optional<std::string> decode_key(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // The trimming above matters because a key file ends in a newline: 65 characters would fail as
    // an odd length.
    auto key = from_hex(text);
    if (!key || key->size() < KEY_BYTES) return std::nullopt;
    return key;
}

fs::path key_file() { return CONFIG_DIR() / RECORDING_KEY_FILE_NAME; }

// No value means there is no file, and callers may then create one. A damaged file throws instead,
// because a new key in its place would leave earlier recordings unverifiable.
std::optional<std::string> read_key_file() {
    auto text = read_file(key_file());
    if (!text) return std::nullopt;
    auto key = decode_key(*text);
    if (!key) throw std::runtime_error("Recording key file " + key_file().string() + " is damaged.");
    return key;
}

// Creates the key file unless another process was first; the key in the
// file wins either way.
std::string create_key_file() {
    make_dirs(CONFIG_DIR());
    const std::string key = random_bytes(KEY_BYTES);
    const std::string hex = hex_lower(reinterpret_cast<const unsigned char*>(key.data()), key.size()) + "\n";
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    // Process id and random part keep concurrent creators apart.
    const fs::path tmp = CONFIG_DIR() / (std::string(RECORDING_KEY_FILE_NAME) + ".tmp." + std::to_string(::getpid()) +
                                         "." + random_hex(4));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw_errno("Cannot create " + tmp.string());
    // A short write counts as a failure. The fsync comes before the link, so the final name does
    // not appear until the key's bytes have been flushed.
    bool ok = ::write(fd.get(), hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd.get()) == 0;
    // close stands first in the condition so that it runs even after a failed write. release gives
    // up ownership, which prevents a second close by UniqueFd.
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot write " + tmp.string());
    }
    // link() never replaces an existing key.
    int rc = ::link(tmp.c_str(), key_file().c_str());
    // Saved at once, since the unlink that follows may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        // EEXIST means another process linked its key first. That key is returned and the one made
        // here is dropped, so both processes use the same key.
        if (err != EEXIST) throw_errno("Cannot create " + key_file().string(), err);
        auto existing = read_key_file();
        if (!existing) throw std::runtime_error("Recording key file " + key_file().string() + " vanished.");
        return *existing;
    }
    log().info("Created recording integrity key file " + key_file().string());
    return key;
}

// Server names come from profiles and requests: keep the file name inside
// the recordings folder whatever they hold.
std::string file_safe(const std::string& name) {
    std::string s;
    for (char c : name) {
        // Each other byte becomes '_', so "a/b:22" gives "a_b_22", and a non-ASCII character gives
        // one '_' per byte.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        s += ok ? c : '_';
    }
    if (s.size() > 64) s.resize(64);
    // Prevents an empty, hidden or ".." name: "../x" is ".._x" by now and becomes "s.._x". This
    // comes after the cut to 64, so the result can be 65 characters long.
    if (s.empty() || s[0] == '.') s.insert(s.begin(), 's');
    return s;
}

}  // namespace

// An empty key source keeps the default, while an empty folder is copied as it is, because
// get_recordings_dir reads empty as the default folder.
RecordingConfig recording_config_from_dict(const std::map<std::string, std::string>& settings) {
    RecordingConfig c;
    if (auto it = settings.find("recording_dir"); it != settings.end()) c.recording_dir = it->second;
    if (auto it = settings.find("recording_hmac_key_source"); it != settings.end() && !it->second.empty())
        c.hmac_key_source = it->second;
    return c;
}

fs::path get_recordings_dir(const RecordingConfig& settings) {
    if (!settings.recording_dir.empty()) return fs::path(settings.recording_dir);
    return CONFIG_DIR() / "recordings";
}

std::vector<fs::path> list_recordings(const RecordingConfig& settings) {
    std::vector<fs::path> out;
    const fs::path dir = get_recordings_dir(settings);
    std::error_code ec;
    // A missing folder, or one whose status cannot be read, yields an empty list and no exception.
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == RECORDING_EXT && e.is_regular_file()) out.push_back(e.path());
    }
    // File names start with the server and the local start time, so name order puts one server's
    // recordings in order of their stamps.
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

// With "keyring" the order is: the keyring entry, an existing key file, a new keyring entry, a new
// key file. With "file" the keyring is not consulted. Any other source throws.
std::string get_or_create_hmac_key(const RecordingConfig& settings) {
    const std::string& source = settings.hmac_key_source;
    if (source == "file") {
        if (auto key = read_key_file()) return *key;
        return create_key_file();
    }
    if (source != "keyring")
        throw std::invalid_argument("Unknown recording_hmac_key_source '" + source + "' (use keyring or file).");

    const bool keyring = is_keyring_available();
    if (keyring) {
        if (auto stored = retrieve_server_password(RECORDING_KEYRING_KEY)) {
            if (auto key = decode_key(*stored)) return *key;
            // Stops here without falling back to the key file, as switching keys silently would
            // make earlier recordings fail verification.
            throw std::runtime_error("The recording integrity key in the OS keyring is damaged.");
        }
    }
    // A key file made while the keyring could not be used stays the key, so
    // that earlier recordings still verify.
    if (auto key = read_key_file()) return *key;
    if (keyring) {
        const std::string key = random_bytes(KEY_BYTES);
        const std::string hex = hex_lower(reinterpret_cast<const unsigned char*>(key.data()), key.size());
        // The new key is returned only if the keyring took it. Otherwise it is discarded, and
        // create_key_file below makes its own.
        if (store_server_credentials(RECORDING_KEYRING_KEY, hex, std::nullopt)) {
            log().info("Created recording integrity key in the OS keyring");
            return key;
        }
    }
    log().debug("OS keyring not usable for the recording key; using the key file");
    return create_key_file();
}

// The one-shot counterpart of the recorder's running MAC. Over all bytes of a recording before the
// trailer, newlines included, it gives the 64 hex digits the trailer holds.
std::string recording_hmac_hex(const std::string& key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, sizeof md, &len))
        throw std::runtime_error("HMAC computation failed.");
    return hex_lower(md, len);
}

// Both free functions accept null, so the destructor also cleans up when the recorder's
// constructor throws with the set-up half done.
struct SessionRecorder::MacState {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    ~MacState() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

SessionRecorder::SessionRecorder(const RecordingConfig& settings, const std::string& server,
                                 const std::string& hmac_key, int width, int height)
    : mac_(std::make_unique<MacState>()) {
    if (hmac_key.empty()) throw std::invalid_argument("A recording needs an integrity key.");
    mac_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_->mac) mac_->ctx = EVP_MAC_CTX_new(mac_->mac);
    // A writable array because the OpenSSL parameter call takes a non-const char pointer. The
    // length 0 passed with it means the string is measured up to its terminator.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // The MAC is set up before the folder and file are touched, so a failure here leaves no
    // recording on disk.
    if (!mac_->ctx ||
        !EVP_MAC_init(mac_->ctx, reinterpret_cast<const unsigned char*>(hmac_key.data()), hmac_key.size(), params))
        throw std::runtime_error("HMAC set-up failed.");

    const fs::path dir = get_recordings_dir(settings);
    make_dirs(dir);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The random part separates sessions to the same server that start within one second. O_EXCL
    // below makes a remaining clash an error instead of overwriting a recording.
    path_ = dir / (file_safe(server) + "_" + stamp + "_" + random_hex(3) + RECORDING_EXT);
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw_errno("Cannot create recording " + path_.string());
    // The descriptor is only lent here. If fdopen fails, UniqueFd still owns and closes it.
    file_ = ::fdopen(fd.get(), "wb");
    if (!file_) throw_errno("Cannot open recording " + path_.string());
    fd.release();  // the stream closes it
    json header = json::object();
    header["sshrec"] = 1;
    // The name as given, unlike the cleaned one in the file name.
    header["server"] = server;
    header["started"] = utc_now_stamp();
    header["width"] = width;
    header["height"] = height;
    append_line(json_wire(header));
}

SessionRecorder::~SessionRecorder() {
    try {
        close();
    } catch (const std::exception& e) {
        // An exception leaving a destructor would end the program, so a failure is only logged.
        // Callers that must know whether the trailer was written have to call close themselves.
        log().warning(std::string("Recording not closed cleanly: ") + e.what());
    }
}

void SessionRecorder::append_line(const std::string& line) {
    if (!file_) throw std::logic_error("recording already closed");
    // The newline belongs to the text that is authenticated, so a verifier must hash whole lines
    // with their endings.
    const std::string text = line + "\n";
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        throw_errno("Cannot write recording " + path_.string());
    EVP_MAC_update(mac_->ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}


void SessionRecorder::write_output_at(double seconds, std::string_view data) {
    json ev = json::object();
    // Negative times become 0 and the rest is rounded to milliseconds: 1.23456 becomes 1234.56,
    // then 1235, then 1.235. The order of events is left to the caller.
    ev["t"] = std::round(std::max(seconds, 0.0) * 1000.0) / 1000.0;
    ev["data"] = std::string(data);
    append_line(json_wire(ev));
}

void SessionRecorder::close() {
    // Makes repeated calls harmless, including the destructor's call after an explicit close.
    if (!file_) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // Finishes the MAC, which takes no more data afterwards. The trailer is therefore written
    // directly and not through append_line.
    EVP_MAC_final(mac_->ctx, md, &len, sizeof md);
    const std::string trailer = json_wire(json{{"hmac", hex_lower(md, len)}}) + "\n";
    bool ok = std::fwrite(trailer.data(), 1, trailer.size(), file_) == trailer.size();
    // Each step runs even if an earlier one failed, with `ok` keeping the overall result. The
    // flush must precede fsync, which only reaches data that has left the stdio buffer.
    ok = std::fflush(file_) == 0 && ok;
    ok = ::fsync(::fileno(file_)) == 0 && ok;
    ok = std::fclose(file_) == 0 && ok;
    // Cleared before the throw, because fclose ends the stream even when it fails and the
    // destructor must not use it again.
    file_ = nullptr;
    if (!ok) throw std::runtime_error("Cannot finish recording " + path_.string());
}

}  // namespace bf
