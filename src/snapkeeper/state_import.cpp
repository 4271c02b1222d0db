// State import: whole-file checks, item checks, then the writing of what was
// accepted (profiles, groups, policy files, CA public key) under the state
// lock. Nothing is written before every check has run.
#include "snapkeeper/internal.hpp"
#include "snapkeeper/snapkeeper.hpp"

#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"
#include "core/unique_fd.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "startup/procmark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

namespace bf::snapkeeper {

using namespace detail;

namespace {

const char* const EM_DASH = "\u2014";

struct Accepted {
    std::vector<std::pair<std::string, RequestRecord>> servers;  // file key, entry
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<std::pair<std::string, std::string>> policies;  // file name, serialised text
    std::optional<std::string> ca_key;
    std::vector<std::string> passwords_dropped;  // profiles replaced with their stored passwords
};

class Warnings {
public:
    explicit Warnings(std::vector<std::string>& list) : list_(list) {}
    // Item warnings stop at the cap; the items are skipped all the same.
    void item(std::string text) {
        if (list_.size() < MAX_WARNINGS) list_.push_back(std::move(text));
    }
    // Notices about the CA key are always kept.
    void notice(std::string text) { list_.push_back(std::move(text)); }

private:
    std::vector<std::string>& list_;
};

std::string first_message(const ValidationError& e) { return e.first().msg; }

// ---- phase 1 ----

std::string read_state_text(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw StateValueError("Cannot access state file: " + std::string(std::strerror(errno)) + ": " +
                              quote_text(path.string()));
    auto too_large = [](std::uintmax_t size) {
        return StateValueError("State file too large: " + std::to_string(size) + " bytes (max " +
                               std::to_string(MAX_STATE_FILE_BYTES) + ")");
    };
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_STATE_FILE_BYTES) throw too_large(st.st_size);

    auto cannot_read = [&](int err) {
        return StateValueError("Cannot read state file: " + std::string(std::strerror(err)) + ": " +
                               quote_text(path.string()));
    };
    // No FIFO, socket or device: reading one would wait or never end.
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
    auto special = [](const struct stat& s) { return !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode); };
    if (special(st)) throw StateValueError("Cannot read state file: not a regular file: " + quote_text(path.string()));
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) throw cannot_read(errno);
    if (struct stat now {}; ::fstat(fd.get(), &now) != 0 || special(now)) {
        throw StateValueError("Cannot read state file: not a regular file: " + quote_text(path.string()));
    }
    // Read no more than the limit allows, even if the file grew since it
    // was measured.
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw cannot_read(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > MAX_STATE_FILE_BYTES) {
            struct stat now {};
            const std::uintmax_t size = ::fstat(fd.get(), &now) == 0 ? now.st_size : data.size();
            throw too_large(std::max<std::uintmax_t>(size, data.size()));
        }
    }
    return data;
}

void check_count(const json& doc, const char* key, const char* what, std::size_t limit) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return;
    if (it->size() > limit)
        throw StateValueError(std::string("Too many ") + what + " in state file: " + std::to_string(it->size()) +
                              " (max " + std::to_string(limit) + ")");
}

StateFileRecord whole_file_checks(const fs::path& input_path, const ImportOptions& opt) {
    if (!opt.force_while_daemon_running && is_daemon_running())
        throw StateValueError(
            "Stop the daemon before importing state: fleetdeck stop-daemon. Use --force-while-daemon-running to "
            "override (not recommended).");

    std::string text = read_state_text(input_path);
    if (std::string bad = utf8_problem(text); !bad.empty()) throw StateValueError(bad);

    // Group members are names: one written as a whole number keeps every
    // digit, however long, as text. Policies keep theirs as numbers.
    const KeepDigits digits_kept = [](const json::json_pointer& p) {
        if (p.empty()) return BigNumber::as_float;
        const json::json_pointer group = p.parent_pointer();
        if (!group.empty() && group.parent_pointer() == json::json_pointer("/groups")) return BigNumber::as_text;
        json::json_pointer top = p;
        while (!top.parent_pointer().empty()) top = top.parent_pointer();
        return top == json::json_pointer("/policies") ? BigNumber::as_integer : BigNumber::as_float;
    };
    // The depth check below runs on the parsed value (a container at the
    // last level may be empty); text that opens a container one level
    // further is refused at that bracket, before anything is built: nested
    // brackets would otherwise cost dozens of times the file's size first.
    if (json_too_deep_at(text, MAX_STATE_DEPTH + 1) != std::string_view::npos) throw_too_deep();
    // So are shapes that would cost far more than the file's size to hold
    // (millions of empty containers, or of numbers), which none of the
    // exported stores comes near.
    const std::size_t needed = json_value_bytes(text);
    const std::size_t allowed = std::max(MAX_STATE_MEMORY_FACTOR * text.size(), STATE_MEMORY_FLOOR);
    if (needed > allowed)
        throw StateValueError("State file JSON holds too many values for its size: reading it would take about " +
                              std::to_string(needed) + " bytes of memory (max " + std::to_string(allowed) + ", " +
                              std::to_string(MAX_STATE_MEMORY_FACTOR) + " times the file's size)");
    json doc;
    try {
        doc = parse_json_text(text, true, digits_kept);
    } catch (const StateValueError& e) {
        throw StateValueError(std::string("Cannot read state file: ") + e.what());
    }
    std::string().swap(text);  // the value is all that is read from now on

    _check_depth(doc);

    if (doc.is_object()) {
        check_count(doc, "servers", "servers", MAX_SERVERS);
        check_count(doc, "groups", "groups", MAX_GROUPS);
        check_count(doc, "policies", "policies", MAX_POLICIES);
    }

    StateFileRecord rec;
    try {
        rec = validate_state_file(std::move(doc));
    } catch (const ValidationError& e) {
        throw StateValueError("State file has invalid structure: " + first_message(e));
    }

    if (rec.format != STATE_FORMAT_TAG) throw StateValueError("Not a valid Brackenfold state backup file");
    if (rec.version < STATE_FORMAT_VERSION)
        throw StateValueError("State file version " + std::to_string(rec.version) +
                              " is not supported. Re-export with the current version of fleetdeck to produce a v" +
                              std::to_string(STATE_FORMAT_VERSION) + "-format file.");
    if (rec.version > STATE_FORMAT_VERSION)
        throw StateValueError("State file version " + std::to_string(rec.version) + " is newer than supported (" +
                              std::to_string(STATE_FORMAT_VERSION) + ")");
    return rec;
}

// A store that exists but cannot be read reads as empty: the checks below
// would pass entries it already holds, and a real import would write some
// stores before another refused. Every store the file has entries for is
// checked before anything is checked or written.
void check_stores(const StateFileRecord& rec) {
    std::optional<std::string> damage;
    if (!rec.servers.empty()) damage = profile_store_damage();
    if (!damage && !rec.groups.empty()) damage = group_store_damage();
    if (damage) throw StateValueError(*damage + "; not importing into it. Repair the file or move it aside.");
}

// ---- phase 2 ----

void check_servers(const json& servers, const ImportOptions& opt, Accepted& acc, Warnings& warn) {
    // One read of the store for all entries.
    std::set<std::string> existing;
    std::set<std::string> with_password;  // a password kept in the file or the keyring
    if (!servers.empty())
        for (const ServerProfile& p : list_servers()) {
            existing.insert(p.name);
            if (!p.password.empty() || !p.sudo_password.empty() || p.credentials_in_keyring)
                with_password.insert(p.name);
        }

    for (auto it = servers.begin(); it != servers.end(); ++it) {
        const std::string& key = it.key();
        // The key is the file's, unchecked: shown with its control characters
        // written out, so it cannot start a warning line of its own.
        const std::string shown_key = escape_controls(key);
        if (existing.count(key) && !opt.overwrite) {
            warn.item("Server '" + shown_key + "' already exists (use --overwrite to replace)");
            continue;
        }
        json record = json::object();
        if (it->is_object()) {
            record = *it;
            if (!record.contains("name")) record["name"] = key;
        } else {
            record["name"] = key;
        }
        std::optional<RequestRecord> entry;
        try {
            entry.emplace(StateServerEntry.validate(record));
        } catch (const ValidationError& e) {
            warn.item("Server '" + shown_key + "' skipped: invalid data " + EM_DASH + " " + first_message(e));
            continue;
        }
        const std::string name = entry->text("name").empty() ? key : entry->text("name");
        if (auto why = unusable_imported_server_name(name)) {
            warn.item("Server " + quote_text(name) + " skipped: the name cannot be used " + EM_DASH + " " + *why);
            continue;
        }
        auto bad_value = unusable_host_or_user(entry->text("host"), "host");
        if (!bad_value) bad_value = unusable_host_or_user(entry->text("username"), "user name");
        if (bad_value) {
            warn.item("Server " + quote_text(name) + " skipped: " + *bad_value);
            continue;
        }
        // An entry may name a profile other than its key; that profile is
        // protected like the key's.
        if (name != key && existing.count(name) && !opt.overwrite) {
            warn.item("Server '" + name + "' already exists (use --overwrite to replace)");
            continue;
        }
        if (with_password.count(name)) acc.passwords_dropped.push_back(name);
        acc.servers.emplace_back(key, std::move(*entry));
    }
}

void check_groups(const json& groups, const ImportOptions& opt, Accepted& acc, Warnings& warn) {
    std::map<std::string, GroupMembers> existing;
    if (!groups.empty()) existing = list_groups();
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const std::string& name = it.key();
        if (auto why = unusable_group_name(name)) {
            warn.item("Group " + quote_text(name) + " skipped: the name cannot be used " + EM_DASH + " " + *why);
            continue;
        }
        if (existing.count(name) && !opt.overwrite) {
            warn.item("Group '" + name + "' already exists (use --overwrite to replace)");
            continue;
        }
        GroupMembers members;
        try {
            members = validate_group_entry(*it);
        } catch (const ValidationError& e) {
            warn.item("Group '" + name + "' skipped: invalid data " + EM_DASH + " " + first_message(e));
            continue;
        }
        auto unusable = std::find_if(members.begin(), members.end(),
                                     [](const std::string& m) { return unusable_server_name(m).has_value(); });
        if (unusable != members.end()) {
            warn.item("Group '" + name + "' skipped: member " + quote_text(*unusable) + " cannot be used " + EM_DASH +
                      " " + *unusable_server_name(*unusable));
            continue;
        }
        acc.groups.emplace_back(name, std::move(members));
    }
}

bool inside(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) continue;  // trailing separator
        if (c == child.end() || *c != *p) return false;
    }
    return c != child.end();
}

void check_policies(const json& policies, const ImportOptions& opt, Accepted& acc, Warnings& warn) {
    const fs::path dir = IMPORT_POLICY_DIR();
    std::error_code ec;
    const fs::path resolved_dir = fs::weakly_canonical(fs::absolute(dir), ec);
    for (auto it = policies.begin(); it != policies.end(); ++it) {
        const std::string& name = it.key();
        const std::string shown = quote_text(name);
        if (!_SAFE_POLICY_NAME.full_match(name)) {
            warn.item("Policy filename rejected (unsafe): " + shown);
            continue;
        }
        if (name[0] == '.') {
            warn.item("Policy filename rejected (hidden file): " + shown);
            continue;
        }
        const fs::path dest = dir / name;
        std::error_code rec;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(dest), rec);
        if (ec || rec || !inside(resolved, resolved_dir)) {
            warn.item("Policy filename escapes policy directory: " + shown);
            continue;
        }
        if (fs::is_symlink(fs::symlink_status(dest, rec))) {
            warn.item("Policy destination is a symlink: " + shown);
            continue;
        }
        if (fs::exists(resolved, rec) && !opt.overwrite) {
            warn.item("Policy '" + name + "' already exists (use --overwrite to replace)");
            continue;
        }
        if (!it->is_object()) {
            warn.item("Policy '" + name + "' skipped: content must be a JSON object");
            continue;
        }
        std::string text;
        try {
            text = serialise_compact_strict(*it);
        } catch (const StateValueError& e) {
            warn.item("Policy '" + name + "' skipped: invalid content " + EM_DASH + " " + e.what());
            continue;
        }
        if (text.size() > MAX_POLICY_CONTENT_BYTES) {
            warn.item("Policy '" + name + "' skipped: content exceeds size limit");
            continue;
        }
        acc.policies.emplace_back(name, std::move(text));
    }
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool has_control_char(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

void check_ca_key(const std::optional<std::string>& key, const ImportOptions& opt, Accepted& acc, Warnings& warn) {
    if (!key || key->empty()) return;
    if (!opt.import_ca) {
        warn.notice("State file contains a CA public key; use --import-ca to install it (overwrites current CA)");
        return;
    }
    if (key->size() > MAX_CA_PUB_KEY_BYTES) {
        warn.item(std::string("CA public key exceeds size limit ") + EM_DASH + " skipped");
        return;
    }
    std::string trimmed = strip_ws(*key);
    // One key line: a line break (or any other control character) inside
    // would let a second key through into the file that sshd reads.
    if (!has_control_char(trimmed) && _CA_KEY_RE.full_match(trimmed)) {
        acc.ca_key = std::move(trimmed);
        return;
    }
    warn.item(std::string("CA public key has invalid format ") + EM_DASH +
              " skipped (expected: ssh-rsa/ssh-ed25519/ssh-ecdsa <base64> [comment])");
}

// ---- phase 3 ----

json learned_member(const json* old, const char* key, json fallback) {
    if (!old) return fallback;
    auto it = old->find(key);
    return it == old->end() ? fallback : *it;
}

void write_profiles(const Accepted& acc, ImportResult& result) {
    auto store_lock = _lock_store();
    json store = _load_all();
    for (const auto& [key, entry] : acc.servers) {
        const std::string name = entry.text("name").empty() ? key : entry.text("name");
        const json* old = nullptr;
        if (auto it = store.find(name); it != store.end()) {
            if (!it->is_object())
                throw ProfileStoreError("Stored profile " + quote_text(name) +
                                        " is not a JSON object; not replacing it.");
            old = &*it;
        }
        // No credentials travel in a state file: passwords start empty and
        // nothing refers to the OS keyring. What was learned about the
        // server survives.
        json rec = json::object();
        rec["host"] = entry.text("host");
        rec["port"] = entry.integer("port");
        rec["username"] = entry.text("username");
        rec["password"] = "";
        rec["sudo_password"] = "";
        rec["hostkey_fingerprint"] = entry.text("hostkey_fingerprint");
        rec["identity_file"] = entry.text("identity_file");
        rec["credentials_in_keyring"] = false;
        rec["sudo_prompt_pattern"] = learned_member(old, "sudo_prompt_pattern", "");
        rec["auth_mode"] = learned_member(old, "auth_mode", "");
        rec["cert_key_path"] = learned_member(old, "cert_key_path", "");
        rec["cert_deployed"] = learned_member(old, "cert_deployed", false);
        rec["agent_forwarding"] = entry.boolean("agent_forwarding");
        store[name] = std::move(rec);
        ++result.servers_imported;
    }
    if (store.size() > MAX_SERVERS)
        throw StateValueError("Import would exceed server cap: merged total " + std::to_string(store.size()) +
                              " > MAX_SERVERS (" + std::to_string(MAX_SERVERS) +
                              "). Pre-existing local profiles combined with the import file push the total over "
                              "the limit. Remove unused local profiles or reduce the import set.");
    _save_all(store);
}

void write_ca_key(const std::string& key, ImportResult& result) {
    const fs::path ca_dir = CA_DIR();
    make_dirs(ca_dir, 0700);
    ::chmod(ca_dir.c_str(), 0700);  // best effort

    const fs::path pub = CA_PUB_FILE();
    std::optional<std::string> old_fp;
    std::error_code ec;
    if (fs::exists(pub, ec)) {
        try {
            if (std::optional<std::string> old = read_file(pub)) {
                if (std::string bad = utf8_problem(*old); !bad.empty())
                    throw StateValueError("CA public key " + pub.string() + " is not valid UTF-8: " + bad);
                old_fp = _sha256_of_text(strip_ws(*old));
                const fs::path backup = CA_PUB_BACKUP_FILE();
                ::rename(pub.c_str(), backup.c_str());  // without a backup the key is still replaced
            }
        } catch (const std::system_error&) {
            // An unreadable previous key: installed as if there were none.
        }
    }
    _atomic_write_text(pub, key + "\n");
    const std::string new_fp = _sha256_of_text(key);
    if (old_fp) {
        log().warning("CA public key replaced. Old SHA256 prefix: " + *old_fp + "  New: " + new_fp);
        result.warnings.push_back("CA public key replaced. Old SHA256[0:16]: " + *old_fp +
                                  "  New SHA256[0:16]: " + new_fp);
    } else {
        log().info("CA public key installed. SHA256[0:16]: " + new_fp);
        result.warnings.push_back("CA public key installed. SHA256[0:16]: " + new_fp);
    }
    result.ca_imported = true;
}

void write_accepted(const Accepted& acc, ImportResult& result) {
    make_dirs(CONFIG_DIR(), 0700);
    StateLock lock(STATE_LOCK_FILE());

    if (!acc.servers.empty()) write_profiles(acc, result);

    if (!acc.groups.empty()) {
        add_groups(acc.groups);
        result.groups_imported = acc.groups.size();
    }

    if (!acc.policies.empty()) {
        const fs::path dir = IMPORT_POLICY_DIR();
        make_dirs(dir, 0700);
        ::chmod(dir.c_str(), 0700);  // also when it existed; best effort
        for (const auto& [name, text] : acc.policies) {
            _atomic_write_text(dir / name, text + "\n");
            ++result.policies_imported;
        }
    }

    if (acc.ca_key) write_ca_key(*acc.ca_key, result);
}

}  // namespace

ImportResult import_state(const fs::path& input_path, const ImportOptions& options) {
    const StateFileRecord rec = whole_file_checks(input_path, options);
    check_stores(rec);

    ImportResult result;
    Warnings warn(result.warnings);
    Accepted acc;
    check_servers(rec.servers, options, acc, warn);
    check_groups(rec.groups, options, acc, warn);
    check_policies(rec.policies, options, acc, warn);
    check_ca_key(rec.ca_public_key, options, acc, warn);

    result.servers_skipped = rec.servers.size() - acc.servers.size();
    if (options.before_writing) options.before_writing(acc.passwords_dropped);
    if (options.dry_run) {
        result.servers_imported = acc.servers.size();
        result.groups_imported = acc.groups.size();
        result.policies_imported = acc.policies.size();
        result.ca_imported = acc.ca_key.has_value();
    } else {
        write_accepted(acc, result);
    }

    log().info(std::string(options.dry_run ? "Would import" : "Imported") + " from " +
               input_path.filename().string() + ": " + std::to_string(result.servers_imported) + " servers, " +
               std::to_string(result.groups_imported) + " groups, " + std::to_string(result.policies_imported) +
               " policies, CA=" + (result.ca_imported ? "True" : "False"));
    return result;
}

}  // namespace bf::snapkeeper
