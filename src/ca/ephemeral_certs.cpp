/*
 * Issues short-lived SSH user certificates with ssh-keygen and the local CA key, and tracks them
 * in an index.json beside the key files. issue_ephemeral_cert creates the files and returns a
 * record without touching the index, so the caller must pass that record to
 * EphemeralCertManager::add before it can be listed, purged or revoked. The manager holds the
 * index in _certs. Its adding and removing methods go through update, which reads the file again
 * under a lock, applies the change and writes it back, while the listing and the summary answer
 * from the copy last loaded.
 */
#include "ca/ephemeral_certs.hpp"

#include "ca/ca.hpp"
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/randbytes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace bf::ca {

namespace fs = std::filesystem;

namespace {

const Logger& log() { return get_logger("brackenfold.ca"); }

// Wall clock time as Unix seconds with a fraction, so it can be compared directly with the stored
// validity times.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path index_path(const fs::path& dir) { return dir / "index.json"; }
// The lock is a file of its own, so the index can be replaced while the lock is held.
fs::path index_lock_path(const fs::path& dir) { return dir / "index.json.lock"; }

std::map<std::string, EphemeralCert> read_index(const fs::path& dir) {
    std::map<std::string, EphemeralCert> certs;
    const fs::path idx = index_path(dir);
    auto data = read_file(idx);
    // No data counts as an empty index, as on first use.
    if (!data) return certs;
    json j;
    try {
        j = json_parse(*data);
    } catch (const json::exception&) {
        // Damaged content must throw rather than count as empty: update would otherwise write a
        // nearly empty index over it and lose the records. For the same reason one bad record
        // refuses the whole index.
        throw std::runtime_error("The ephemeral certificate index cannot be read: " + idx.string());
    }
    if (!j.is_object()) throw std::runtime_error("The ephemeral certificate index is malformed: " + idx.string());
    for (auto& [id, rec] : j.items()) {
        try {
            certs[id] = EphemeralCert::from_json(rec);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error("The ephemeral certificate index " + idx.string() + " is malformed: record " +
                                     quote_text(id) + ": " + e.what());
        }
    }
    return certs;
}

// The UTC stamp has a resolution of one second; the random part keeps ids made within the same
// second apart. The id also becomes part of the file names, and its fixed-width stamp makes ids
// sort by time of issue.
std::string new_cert_id() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    return std::string("eph-") + stamp + "-" + random_hex(4);
}

}  // namespace

fs::path EphemeralCertConfig::effective_cert_dir() const {
    return cert_dir.empty() ? CONFIG_DIR() / "ephemeral_certs" : cert_dir;
}

// Stops at 0 once the end has passed, so callers see no negative time.
double EphemeralCert::remaining_seconds() const { return std::max(0.0, valid_before - now_seconds()); }

// The share of the lifetime already used, kept within 0 to 100. Valid from 1000 to 4600, at 3700,
// gives 2700 / 3600 = 75. A lifetime of zero or less counts as used up, which also avoids the
// division by zero.
double EphemeralCert::elapsed_percent() const {
    const double total = valid_before - valid_after;
    if (total <= 0) return 100.0;
    return std::clamp((now_seconds() - valid_after) / total * 100.0, 0.0, 100.0);
}

// The names must match those in from_json, which requires each of them. Making a new member
// required there would refuse indexes written without it.
json EphemeralCert::to_json() const {
    return json{{"cert_id", cert_id},       {"principal", principal},   {"server", server},
                {"serial", serial},         {"key_path", key_path},     {"cert_path", cert_path},
                {"valid_after", valid_after}, {"valid_before", valid_before}};
}

// Checks each member's type before reading it, so that a bad record ends in invalid_argument.
// read_index catches just that type around this call and adds the file and the record's id to the
// message.
EphemeralCert EphemeralCert::from_json(const json& j) {
    if (!j.is_object()) throw std::invalid_argument("it is not an object");
    auto member = [&](const char* name) -> const json& {
        auto it = j.find(name);
        if (it == j.end()) throw std::invalid_argument(std::string("it has no ") + quote_text(name));
        return *it;
    };
    auto text = [&](const char* name) {
        const json& v = member(name);
        if (!v.is_string()) throw std::invalid_argument(quote_text(name) + " is not a text");
        return v.get<std::string>();
    };
    // A time in seconds that the clock's own type can hold.
    auto seconds = [&](const char* name) {
        const json& v = member(name);
        // Something that is not a number becomes NAN, which fails the next test because
        // comparisons with NAN are false. That is why the test is written as a negated "less
        // than".
        const double t = v.is_number() ? v.get<double>() : NAN;
        if (!(std::fabs(t) < 0x1p62)) throw std::invalid_argument(quote_text(name) + " is not a time in seconds");
        return t;
    };
    EphemeralCert c;
    c.cert_id = text("cert_id");
    c.principal = text("principal");
    c.server = text("server");
    const json& serial = member("serial");
    // The parser stores non-negative integers as unsigned, so those must fit into a signed 64-bit
    // value before the conversion below. Anything else must be a signed integer: -3 passes, 1.5
    // and texts do not.
    if (serial.is_number_unsigned() ? serial.get<std::uint64_t>() > INT64_MAX : !serial.is_number_integer())
        throw std::invalid_argument(quote_text("serial") + " is not a serial number");
    c.serial = serial.get<std::int64_t>();
    c.key_path = text("key_path");
    c.cert_path = text("cert_path");
    c.valid_after = seconds("valid_after");
    c.valid_before = seconds("valid_before");
    return c;
}

// Turns a duration such as 1h into seconds, and throws with a message of its own for unreadable,
// zero and too long input.
std::int64_t parse_ttl(const std::string& text) {
    auto secs = _parse_validity_to_seconds(text);
    if (!secs) throw std::invalid_argument("cannot read " + quote_text(text) + " (expected e.g. 30m, 1h, 8h)");
    if (*secs == 0) throw std::invalid_argument("duration must be positive (got 0)");
    // Compared while still unsigned; converting first could turn a huge value negative and let it
    // slip under the limit.
    if (*secs > static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS))
        throw std::invalid_argument("maximum is 1825d (5 years)");
    return static_cast<std::int64_t>(*secs);
}

// Shows the two largest units and cuts off the rest: 93784 seconds are 1d 2h 3m 4s and give "1d
// 2h", while 7384 gives "2h 3m". Half a second left is "0s", not "expired".
std::string format_remaining(double seconds) {
    // The negated test also catches NAN, which must not reach the integer conversion below.
    if (!(seconds > 0)) return "expired";
    auto s = static_cast<std::int64_t>(std::floor(seconds));
    const std::int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, r = s % 60;
    if (d > 0) return std::to_string(d) + "d " + std::to_string(h) + "h";
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(r) + "s";
    return std::to_string(r) + "s";
}

// Arguments and the CA key are checked before the folder or a file is created, so those refusals
// leave nothing behind. The server is only recorded and logged; it is not part of the certificate.
EphemeralCert issue_ephemeral_cert(const std::string& principal, const std::string& server, std::int64_t ttl_seconds,
                                   const EphemeralCertConfig& config) {
    if (principal.empty()) throw std::invalid_argument("principal must not be empty");
    // ssh-keygen splits the -n value at commas, so a comma would turn one principal into several.
    // The unsigned type keeps bytes above 0x7f, as in UTF-8 names, from looking like control
    // characters.
    for (unsigned char c : principal)
        if (c < 0x20 || c == 0x7f || c == ',')
            throw std::invalid_argument("principal " + quote_text(principal) + " holds a comma or control character");
    if (ttl_seconds <= 0) throw std::invalid_argument("TTL must be positive");
    // This limit comes from the configuration and applies in addition to the one in parse_ttl.
    if (ttl_seconds > config.max_validity_seconds)
        throw std::invalid_argument("TTL " + std::to_string(ttl_seconds) + "s exceeds the maximum of " +
                                    std::to_string(config.max_validity_seconds) + "s");
    if (!ca_exists()) throw MissingFileError("CA key pair not found: " + CA_KEY_FILE().string());
    const std::string keygen = _require_ssh_keygen();

    const fs::path dir = config.effective_cert_dir();
    make_dirs(dir);
    EphemeralCert c;
    c.cert_id = new_cert_id();
    c.principal = principal;
    c.server = server;
    const fs::path key = dir / (c.cert_id + "_key");
    c.key_path = key.string();
    // ssh-keygen chooses this name itself when signing: for x_key.pub it writes x_key-cert.pub.
    // The path must follow that rule, or the record would point to no file.
    c.cert_path = (dir / (c.cert_id + "_key-cert.pub")).string();

    auto gen = run_captured({keygen, "-q", "-t", "ed25519", "-f", c.key_path, "-N", "", "-C",
                             "Brackenfold ephemeral cert for " + principal});
    if (gen.status != 0) throw std::invalid_argument("Key generation failed: " + gen.err);

    const double now = now_seconds();
    c.serial = static_cast<std::int64_t>(now * 1e6);  // microseconds: distinct for quick repeats
    // Whole seconds, as a certificate holds them. ssh-keygen counts the lifetime from its own
    // clock reading a moment later, so the certificate may end slightly after the recorded time.
    c.valid_after = std::floor(now);
    c.valid_before = c.valid_after + static_cast<double>(ttl_seconds);
    auto sign = run_captured({keygen, "-q", "-s", CA_KEY_FILE().string(), "-I",
                              "brkfold-eph-" + principal + "-" + c.cert_id, "-n", principal, "-V",
                              "+" + std::to_string(ttl_seconds) + "s", "-z", std::to_string(c.serial),
                              key.string() + ".pub"});
    // Without a certificate no record is returned, so the fresh key pair would stay behind
    // unlisted. The error codes are ignored so that a failed removal does not hide the signing
    // error.
    if (sign.status != 0) {
        std::error_code ec;
        fs::remove(key, ec);
        fs::remove(key.string() + ".pub", ec);
        throw std::invalid_argument("Certificate signing failed: " + sign.err);
    }
    log().info("Ephemeral certificate " + c.cert_id + " issued for principal " + quote_text(principal) + ", server " +
               quote_text(server) + ", " + std::to_string(ttl_seconds) + "s");
    return c;
}

// Reads the index without the lock and throws when it is damaged, so no manager exists over an
// unreadable index.
EphemeralCertManager::EphemeralCertManager(EphemeralCertConfig config) : config_(std::move(config)) {
    _certs = read_index(config_.effective_cert_dir());
}

// The caller must hold the index lock, which is not taken here. Mode 0600 leaves the file to its
// owner.
void EphemeralCertManager::write_index() {
    json j = json::object();
    for (const auto& [id, c] : _certs) j[id] = c.to_json();
    atomic_write(index_path(config_.effective_cert_dir()), json_pretty(j) + "\n", 0600);
}

// Writes this object's copy without reading the file again. A change that has to keep records
// added by other processes belongs in update.
void EphemeralCertManager::_save_index() {
    const fs::path dir = config_.effective_cert_dir();
    make_dirs(dir);
    FileLock lock(index_lock_path(dir));
    write_index();
}

// Runs the change on a fresh copy read under the lock, so records written by other processes since
// the last load are kept. The change returns whether it altered _certs, and only then is the file
// written. Because _certs is replaced first, iterators and references into it must be taken inside
// the change. The folder is made beforehand since the lock file lives in it.
template <class Change>
void EphemeralCertManager::update(Change change) {
    const fs::path dir = config_.effective_cert_dir();
    make_dirs(dir);
    FileLock lock(index_lock_path(dir));
    _certs = read_index(dir);
    if (change()) write_index();
}

// A record with the same id is replaced.
void EphemeralCertManager::add(const EphemeralCert& cert) {
    update([&] {
        _certs[cert.cert_id] = cert;
        return true;
    });
}

void EphemeralCertManager::delete_files(const EphemeralCert& c) {
    // Only files of the certificate folder: the index names them, and
    // nothing else should be deleted on its word.
    const fs::path dir = fs::weakly_canonical(config_.effective_cert_dir());
    std::error_code ec;
    // The public key's path is not in the record and is derived from the private key's.
    for (const std::string& p : {c.key_path, c.key_path + ".pub", c.cert_path}) {
        // Resolving links and ".." first means that a path leading out of the folder shows a
        // different parent and is skipped. Missing files are skipped as well, and errors are
        // ignored, so the record can go even when a file stays.
        if (fs::weakly_canonical(fs::path(p), ec).parent_path() == dir && fs::is_regular_file(p, ec))
            fs::remove(p, ec);
    }
}

// Returns copies, so later changes to the index leave them untouched.
std::vector<EphemeralCert> EphemeralCertManager::list_active() const {
    std::vector<EphemeralCert> out;
    for (const auto& [id, c] : _certs)
        if (!c.expired()) out.push_back(c);
    return out;
}

// Files go before the index is written. If the run stops in between, the records are still there,
// and the next purge removes them without minding the missing files.
std::vector<std::string> EphemeralCertManager::purge_expired() {
    std::vector<std::string> ids;
    update([&] {
        for (auto it = _certs.begin(); it != _certs.end();) {
            if (it->second.expired()) {
                delete_files(it->second);
                ids.push_back(it->first);
                // erase gives the next element, so the iterator advances only in the other branch;
                // the id has to be saved before this.
                it = _certs.erase(it);
            } else {
                ++it;
            }
        }
        return !ids.empty();
    });
    return ids;
}

// Removes the certificate's local files and its record. An unknown id gives false and leaves the
// index file unwritten.
bool EphemeralCertManager::revoke(const std::string& cert_id) {
    bool found = false;
    update([&] {
        auto it = _certs.find(cert_id);
        if (it == _certs.end()) return false;
        delete_files(it->second);
        _certs.erase(it);
        found = true;
        return true;
    });
    // Logged after update has returned, so the message appears only once the new index was
    // written.
    if (found) log().info("Ephemeral certificate " + cert_id + " revoked");
    return found;
}

// Does the same for each record whose server text is exactly equal, and returns how many there
// were; with 0 the index is not rewritten.
int EphemeralCertManager::revoke_server(const std::string& server) {
    int n = 0;
    update([&] {
        for (auto it = _certs.begin(); it != _certs.end();) {
            if (it->second.server == server) {
                delete_files(it->second);
                it = _certs.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n > 0;
    });
    if (n > 0) log().info("Revoked " + std::to_string(n) + " ephemeral certificate(s) of server " + quote_text(server));
    return n;
}

json EphemeralCertManager::status_summary() const {
    int active = 0, expired = 0, near = 0;
    for (const auto& [id, c] : _certs) {
        if (c.expired()) {
            ++expired;
        } else {
            ++active;
            // Certificates near expiry are counted among the active ones too. With a threshold of
            // 75, one expired record and three valid ones at 10, 50 and 80 percent give active 3,
            // expired 1 and near_expiry 1.
            if (c.elapsed_percent() >= config_.renew_at_percent) ++near;
        }
    }
    return json{{"cert_dir", config_.effective_cert_dir().string()},
                {"total_tracked", static_cast<int>(_certs.size())},
                {"active", active},
                {"expired", expired},
                {"near_expiry", near},
                {"auto_renew", config_.auto_renew},
                {"renew_at_percent", config_.renew_at_percent},
                {"default_ttl_seconds", config_.default_validity_seconds},
                {"max_ttl_seconds", config_.max_validity_seconds}};
}

}  // namespace bf::ca
