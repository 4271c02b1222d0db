/*
 * Keeps the policy encryption key in the OS keyring or in a key file, along with a ring of the
 * keys it replaced. replace_key and rotate_key put the old key in the ring before storing the new
 * one, so that decryption_keys can still offer it for files sealed earlier. rotate_key can also
 * seal the policy folder again under the new key, staging the copies before it replaces an
 * original. Both hold PolicyKeyLock from reading the old key to storing the new one, while the
 * loading functions take no lock themselves.
 */
#include "policy/policy_keystore.hpp"

#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/randbytes.hpp"
#include "policy/policy_crypto.hpp"
#include "servers/credentials.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace bf {

namespace fs = std::filesystem;

namespace {

const Logger& log() { return get_logger("brackenfold.policy"); }

// Any value of the setting other than "keyring" selects the key files.
bool uses_keyring(const AppConfig& config) { return config.policy_encryption_key_source == "keyring"; }

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The key in a key file's text; no value when the text holds none.
std::optional<std::string> parse_key_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Decoding is not enough: bytes of another length than a key are wiped and reported as no key,
    // just like text that does not decode.
    auto key = base64_decode(text);
    wipe(text);
    if (!key || key->size() != POLICY_KEY_SIZE) {
        if (key) wipe(*key);
        return std::nullopt;
    }
    return key;
}

// Refuses a key of the wrong size before it is stored. Once stored, load_key would throw on it,
// and the key it overwrote would be gone.
void check_key(const std::string& key) {
    if (key.size() != POLICY_KEY_SIZE)
        throw std::invalid_argument("A policy encryption key must be " + std::to_string(POLICY_KEY_SIZE) +
                                    " bytes long");
}

// The base64 text is as secret as the key itself, so it is wiped whether the write succeeds or
// throws, and the file is written with mode 0600, for its owner alone.
void write_key_file(const fs::path& path, const std::string& key) {
    std::string text = base64_encode(key) + "\n";
    try {
        atomic_write(path, text, 0600);
    } catch (...) {
        wipe(text);
        throw;
    }
    wipe(text);
}

// The ring's text: one base64 key a line.
std::vector<std::string> parse_ring_text(std::string text, const std::string& where) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline still counts. For "ab\ncd" the first line is "ab" and pos
        // becomes 3; the next search finds nothing, so nl is 5, the line is "cd", and pos 6 ends
        // the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.find_first_not_of(" \r") == std::string::npos) {
            wipe(line);
            continue;
        }
        auto key = parse_key_text(std::move(line));
        // One bad line fails the whole ring. Skipping it would give a shorter ring, and the next
        // store_ring would then write that back and lose the line for good.
        if (!key) {
            for (auto& k : keys) wipe(k);
            wipe(text);
            throw std::runtime_error(where + " does not hold policy encryption keys");
        }
        keys.push_back(std::move(*key));
    }
    wipe(text);
    return keys;
}

// Writes the whole ring afresh in the order given, so the caller must pass every key that is to
// survive.
void store_ring(const std::vector<std::string>& keys, const AppConfig& config) {
    std::string text;
    for (const auto& k : keys) text += base64_encode(k) + "\n";
    try {
        if (uses_keyring(config)) {
            if (!store_server_credentials(POLICY_PREVIOUS_KEYS_CREDENTIAL, text, std::nullopt))
                throw std::runtime_error("Cannot store the previous encryption keys in the OS keyring");
        } else {
            make_dirs(KEYS_DIR(), 0700);
            atomic_write(PREVIOUS_POLICY_KEYS_FILE(), text, 0600);
        }
    } catch (...) {
        wipe(text);
        throw;
    }
    wipe(text);
}

// Puts `replaced` at the front of the ring (once) before another key takes
// its place, so that what it sealed never becomes unreadable.
void keep_in_ring(const std::string& replaced, const AppConfig& config) {
    // With a ring of B, A and a replaced key A, the new ring is A, B: the loop drops the older
    // copy of A, so switching back and forth between keys does not make the ring grow. A ring that
    // cannot be parsed throws here, before anything is written.
    std::vector<std::string> keys = load_previous_keys(config);
    std::vector<std::string> ring{replaced};
    for (auto& k : keys)
        if (k != replaced) ring.push_back(k);
    try {
        store_ring(ring, config);
    } catch (...) {
        for (auto& k : keys) wipe(k);
        for (auto& k : ring) wipe(k);
        throw;
    }
    for (auto& k : keys) wipe(k);
    for (auto& k : ring) wipe(k);
}

// A file sealed again under the new key, staged beside its original until
// the new key is kept; the original bytes stay at hand to undo a replace.
struct Pending {
    fs::path target;
    fs::path staged;
    std::string original;
    mode_t mode = 0600;
};

// Removes the staged copies and leaves the targets alone. Errors are ignored, because this runs
// while another failure is being reported and must not hide it.
void discard(const std::vector<Pending>& pending) {
    for (const auto& p : pending) {
        std::error_code ec;
        fs::remove(p.staged, ec);
    }
}

// For a system_error this gives the text of the error code alone, since what() would usually add
// context that the messages built here already give.
std::string reason_of(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

// How many PolicyKeyLock objects the current thread holds. It lets rotate_key call store_key,
// which locks again, without taking the file lock a second time; another thread starts at 0 and
// has to acquire it.
thread_local int t_lock_depth = 0;

// A staging name of this process's own (rotations within a process run one
// at a time under the lock).
fs::path staging_name(const fs::path& target) {
    // In process 1234, "a.policy.enc" is staged as "a.policy.enc.rotating.1234". With the suffix
    // at the end, a copy left behind is not picked up by encrypted_policies, and staying in the
    // same folder lets a plain rename put it in place.
    fs::path p = target;
    p += ".rotating." + std::to_string(::getpid());
    return p;
}

// The ".policy.enc" entries of the folder, by name.
std::vector<fs::path> encrypted_policies(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that does not exist gives an empty list, not an error.
    if (!fs::is_directory(dir, ec)) return files;
    // An error during the walk also ends the loop, so ec is checked again afterwards. Otherwise a
    // partial listing would pass for the whole folder, and rotate_key would miss files without
    // reporting them.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (ends_with(it->path().filename().string(), ".policy.enc")) files.push_back(it->path());
    if (ec) throw std::runtime_error("Cannot list " + dir.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// The outermost lock on a thread owns the FileLock; nested ones just count. The depth is raised
// last, because no destructor runs if making the folder or the lock throws, and the count would
// then stay too high.
PolicyKeyLock::PolicyKeyLock() {
    if (t_lock_depth == 0) {
        make_dirs(KEYS_DIR(), 0700);
        lock_ = std::make_unique<FileLock>(KEYS_DIR() / "policy.lock");
    }
    ++t_lock_depth;
}

// Locks must end on the thread that took them, in reverse order, as scoped locals do. The
// outermost one releases its FileLock after this body, when lock_ is destroyed.
PolicyKeyLock::~PolicyKeyLock() { --t_lock_depth; }

fs::path KEYS_DIR() { return CONFIG_DIR() / "keys"; }
fs::path DEFAULT_POLICY_KEY_FILE() { return KEYS_DIR() / "policy_encryption.key"; }
fs::path PREVIOUS_POLICY_KEYS_FILE() { return KEYS_DIR() / "policy_encryption.previous"; }

fs::path configured_policy_dir(const AppConfig& config) {
    return config.policy_dir.empty() ? CONFIG_DIR() / "policies" : fs::path(config.policy_dir);
}

std::string generate_key() {
    return random_bytes(POLICY_KEY_SIZE, "Cannot obtain random bytes for a new key");
}

// Overwrites the current key without adding it to the ring. replace_key and rotate_key call
// keep_in_ring first; a direct caller that still needs the old key must save it beforehand.
void store_key(const std::string& key, const AppConfig& config) {
    check_key(key);
    PolicyKeyLock lock;
    if (uses_keyring(config)) {
        if (!is_keyring_available()) throw std::runtime_error("OS keyring is not available");
        std::string text = base64_encode(key);
        bool ok = store_server_credentials(POLICY_KEY_CREDENTIAL, text, std::nullopt);
        wipe(text);
        if (!ok) throw std::runtime_error("Cannot store the encryption key in the OS keyring");
        return;
    }
    make_dirs(KEYS_DIR(), 0700);
    write_key_file(DEFAULT_POLICY_KEY_FILE(), key);
}

// When nothing is stored there is no value, but stored text that is not a key throws, so a damaged
// key is not mistaken for a missing one.
std::optional<std::string> load_key(const AppConfig& config) {
    if (uses_keyring(config)) {
        auto text = retrieve_server_password(POLICY_KEY_CREDENTIAL);
        if (!text) return std::nullopt;
        auto key = parse_key_text(std::move(*text));
        if (!key) throw std::runtime_error("The OS keyring entry of the policy encryption key does not hold a key");
        return key;
    }
    auto text = read_file(DEFAULT_POLICY_KEY_FILE());
    if (!text) return std::nullopt;
    auto key = parse_key_text(std::move(*text));
    if (!key) throw std::runtime_error("The key file " + DEFAULT_POLICY_KEY_FILE().string() + " does not hold a key");
    return key;
}

// Having no ring is the ordinary state before a key has been replaced, and gives an empty list.
std::vector<std::string> load_previous_keys(const AppConfig& config) {
    if (uses_keyring(config)) {
        auto text = retrieve_server_password(POLICY_PREVIOUS_KEYS_CREDENTIAL);
        if (!text) return {};
        return parse_ring_text(std::move(*text), "The OS keyring entry of the previous policy encryption keys");
    }
    auto text = read_file(PREVIOUS_POLICY_KEYS_FILE());
    if (!text) return {};
    return parse_ring_text(std::move(*text), "The key file " + PREVIOUS_POLICY_KEYS_FILE().string());
}

// The current key comes first. It can be in the ring as well: after A is replaced by B and then
// imported again, the current key is A and the ring is B, A, which gives A, B here.
std::vector<std::string> decryption_keys(const AppConfig& config) {
    std::vector<std::string> keys;
    if (auto current = load_key(config)) keys.push_back(std::move(*current));
    for (auto& k : load_previous_keys(config))
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    return keys;
}

// Moves aside a key file that can be read but holds no key, and returns its new name. There is no
// value when nothing was moved: the keyring is in use, or the file is missing, unreadable or holds
// a proper key.
std::optional<fs::path> set_aside_damaged_key_file(const AppConfig& config) {
    if (uses_keyring(config)) return std::nullopt;
    const fs::path file = DEFAULT_POLICY_KEY_FILE();
    std::optional<std::string> text;
    try {
        text = read_regular_file(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    if (auto key = parse_key_text(std::move(*text))) {
        wipe(*key);
        return std::nullopt;
    }
    // link() never replaces a file kept aside earlier.
    for (int n = 0;; ++n) {
        // Tries ".damaged", then ".damaged.1", ".damaged.2" and so on, moving on only while the
        // name is taken. From n = 1000 a taken name is an error too, which bounds the loop.
        fs::path aside = file;
        aside += n == 0 ? std::string(".damaged") : ".damaged." + std::to_string(n);
        if (::link(file.c_str(), aside.c_str()) == 0) {
            // Linking before unlinking means the damaged bytes have a name at each moment. If the
            // unlink fails, both names remain and this throws.
            if (::unlink(file.c_str()) != 0) throw_errno(file.string());
            return aside;
        }
        if (errno != EEXIST || n >= 1000) throw_errno(aside.string());
    }
}

// Trouble with single policy files comes back in the result, as "error" or "partial", whereas a
// missing key, or a failure to store the ring or the new key, throws. Callers have to handle both.
KeyRotationResult rotate_key(const AppConfig& config, bool re_encrypt) {
    PolicyKeyLock lock;
    auto old_key = load_key(config);
    if (!old_key) throw std::runtime_error("No existing encryption key found");
    std::string new_key = generate_key();
    auto wipe_keys = [&] {
        wipe(*old_key);
        wipe(new_key);
    };

    // Without re_encrypt the files stay as they are, readable through the
    // ring the current key joins. With it, all or nothing: every file a key
    // here opens is sealed again beside its original first, and nothing is
    // replaced until all of them are staged and the new key is kept. A file
    // no key here opens (or that is no regular file) is unreadable either
    // way: it is listed and left as it is.
    KeyRotationResult result;
    std::vector<Pending> pending;
    std::size_t found = 0;
    if (re_encrypt) {
        // Files sealed under a key replaced earlier move to the new key too.
        std::vector<std::string> ring = load_previous_keys(config);
        ring.insert(ring.begin(), *old_key);
        // The block below is left by several returns, and exceptions can leave it too; the
        // destructor wipes the ring's keys on those paths as well.
        struct WipeRing {
            std::vector<std::string>& keys;
            ~WipeRing() {
                for (auto& k : keys) wipe(k);
            }
        } wipe_ring{ring};
        const std::vector<fs::path> files = encrypted_policies(configured_policy_dir(config));
        found = files.size();
        for (const auto& f : files) {
            const std::string name = f.filename().string();
            std::optional<std::string> data;
            std::string plain;
            try {
                data = read_regular_file(f);
                if (!data) throw std::runtime_error("file vanished");
            } catch (const std::system_error& e) {
                // An entry that is no regular file is listed and skipped. Other read errors stop
                // the rotation, because the file may be one that a key here opens, and it would be
                // left out of the resealing.
                if (e.code().category() == file_kind_category()) {
                    result.errors.push_back(name + ": " + e.code().message());
                    continue;
                }
                discard(pending);
                wipe_keys();
                return {"error", "Cannot read " + name + " (" + e.code().message() + "); the key was not rotated.", {}};
            } catch (const std::exception& e) {
                discard(pending);
                wipe_keys();
                return {"error", "Cannot read " + name + " (" + e.what() + "); the key was not rotated.", {}};
            }
            try {
                plain = open_policy_bytes_any(*data, ring);
            } catch (const std::exception& e) {
                result.errors.push_back(name + ": " + e.what());
                continue;
            }
            try {
                std::string sealed = seal_policy_bytes(plain, new_key);
                wipe(plain);
                // The staged file itself later takes the original's place by rename, so it is
                // created with the original's mode, with 0600 as the fallback. The original bytes
                // are still encrypted and are kept for the undo.
                Pending p{f, staging_name(f), std::move(*data), existing_mode_or(f, 0600)};
                atomic_write(p.staged, sealed, p.mode);
                pending.push_back(std::move(p));
            } catch (const std::exception& e) {
                wipe(plain);
                discard(pending);
                wipe_keys();
                return {"error", "Cannot re-encrypt " + name + " (" + reason_of(e) + "); the key was not rotated.", {}};
            }
        }
        // Files were found, but no key here opened one, so the rotation stops and returns the
        // collected reasons. An empty folder has found at 0 and goes on to rotate just the key.
        if (found > 0 && pending.empty()) {
            wipe_keys();
            result.status = "error";
            result.message = "No policy file could be re-encrypted; the key was not rotated.";
            return result;
        }
    }

    try {
        // The old key must be in the ring before store_key overwrites it. A stop between the two
        // steps leaves the old key both current and in the ring, which decryption_keys copes with.
        // If either step throws, no policy file has been replaced yet, so removing the staged
        // copies is enough.
        keep_in_ring(*old_key, config);
        store_key(new_key, config);
    } catch (...) {
        discard(pending);
        wipe_keys();
        throw;
    }

    // The new key is current from here on. A stop partway leaves some files under the new key and
    // others under earlier ones, which stay readable through the ring.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        std::error_code ec;
        fs::rename(pending[i].staged, pending[i].target, ec);
        if (!ec) continue;
        // Undo: the old key back, the files already replaced back to their
        // old bytes, the rest of the staged copies gone.
        const std::string name = pending[i].target.filename().string();
        std::string undo_error;
        try {
            store_key(*old_key, config);
            // If the rename fails at i = 2, files 0 and 1 get their old bytes back. File 2 and
            // those after it were not replaced, so for them it is enough to discard the staged
            // copies.
            for (std::size_t k = 0; k < i; ++k) atomic_write(pending[k].target, pending[k].original, pending[k].mode);
        } catch (const std::exception& e) {
            undo_error = reason_of(e);
        }
        discard(std::vector<Pending>(pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end()));
        wipe_keys();
        result.errors.clear();
        result.status = "error";
        result.message = "Cannot replace " + name + " (" + ec.message() + "); ";
        result.message += undo_error.empty()
                              ? "the key was not rotated."
                              : "restoring the previous key and files failed (" + undo_error + ").";
        return result;
    }
    wipe_keys();

    // "partial" means that the key did change but some files were skipped: with three found and
    // one staged, the message says 1 of 3 and errors names the other two.
    result.status = result.errors.empty() ? "success" : "partial";
    result.message = "Encryption key rotated.";
    if (re_encrypt)
        result.message +=
            " Re-encrypted " + std::to_string(pending.size()) + " of " + std::to_string(found) + " policy file(s).";
    log().info("Policy encryption key rotated");
    return result;
}

// Writes the form that import_key reads. Only the current key goes out, so files still sealed
// under an earlier key cannot be opened with the export alone.
void export_key(const AppConfig& config, const fs::path& path) {
    auto key = load_key(config);
    if (!key) throw std::runtime_error("No encryption key found. Nothing to export.");
    try {
        write_key_file(path, *key);
    } catch (const std::system_error& e) {
        wipe(*key);
        throw std::runtime_error("Cannot write " + path.string() + ": " + e.code().message());
    }
    wipe(*key);
}

// The file is read and checked in full before the stored key is touched, so a wrong path or bad
// content changes nothing.
void import_key(const fs::path& path, const AppConfig& config) {
    // A key file is one short line; a device or FIFO given by mistake is
    // refused rather than read without end or waited on.
    constexpr std::size_t kMaxKeyFileBytes = 4096;
    std::optional<std::string> text;
    try {
        text = read_named_regular_file(path, kMaxKeyFileBytes);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Cannot read " + path.string() + ": " + e.code().message());
    }
    if (!text) throw std::runtime_error("Key file not found: " + path.string());
    auto key = parse_key_text(std::move(*text));
    if (!key) throw std::runtime_error("The file " + path.string() + " does not hold a policy encryption key");
    try {
        replace_key(*key, config);
    } catch (const std::system_error& e) {
        wipe(*key);
        throw std::runtime_error("Cannot store the key: " + e.code().message());
    } catch (...) {
        wipe(*key);
        throw;
    }
    wipe(*key);
}

void replace_key(const std::string& key, const AppConfig& config) {
    check_key(key);
    // Held through store_key, whose own lock then just counts. Without it, another process could
    // change the key between the load and the store, and that key would be overwritten without
    // reaching the ring.
    PolicyKeyLock lock;
    // What the replaced key sealed (in the folder or anywhere else) stays
    // readable through the ring.
    std::optional<std::string> replaced;
    try {
        replaced = load_key(config);
    } catch (const std::runtime_error&) {
        // A key file holding no key: nothing to keep.
    }
    // Setting the key already in use leaves the ring as it is, so the current key is not listed as
    // a previous one.
    if (replaced && *replaced != key) {
        try {
            // If this throws, store_key is not reached and the current key stays in use.
            keep_in_ring(*replaced, config);
        } catch (...) {
            wipe(*replaced);
            throw;
        }
    }
    if (replaced) wipe(*replaced);
    store_key(key, config);
}

}  // namespace bf
