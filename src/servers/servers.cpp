/*
 * Keeps named server profiles in one JSON file, with their passwords either in the records or in
 * the OS keyring. read_store gives the parsed object or a phrase saying what is wrong with the
 * file, and build_profile turns raw records into typed profiles. Additions go through put_profile,
 * which changes the object in memory, and then write_store, which replaces the whole file.
 * Functions that change the store take its lock before reading and hold it until after the write;
 * a ProfileBatch holds it across many additions. Profiles come back without their keyring
 * passwords until resolve_credentials fetches them.
 */
#include "servers/servers.hpp"

#include "core/textutil.hpp"

#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"
#include "servers/credentials.hpp"

#include <cmath>
#include <limits>
#include <system_error>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.servers"); }

const char* py_bool(bool v) { return v ? "True" : "False"; }

// Worded to follow a colon in the middle of a sentence: both the warning for a stored name and the
// refusal of a new one embed it.
const std::string DIRECT_TARGET_REASON =
    "a name of the form user@host:port would pass for a direct connection to that target";

// What the file holds, and why it cannot be used when it cannot.
struct StoreRead {
    // Stays an empty object when there is damage, so a reader that ignores damage sees a store
    // without profiles.
    json data = json::object();
    // A phrase that continues "Profile store <path> ", such as "does not hold a JSON object"; no
    // value means the store may be written.
    std::optional<std::string> damage;
};

// True for an empty text as well. The four characters are the whitespace JSON allows, so a form
// feed counts as content and goes on to the parser.
bool only_whitespace(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The parser's account without the text it read: the store holds passwords.
std::string parse_error_text(const std::exception& e) { return json_error_without_content(e.what()); }

// Three outcomes: usable data, an empty object with damage set, or a ProfileDecodeError. A caller
// that means to write must look at damage first, because the data alone does not tell a broken
// file from a missing one.
StoreRead read_store() {
    const fs::path path = SERVERS_FILE();
    StoreRead r;
    std::optional<std::string> text;
    try {
        text = read_named_regular_file(path, SETTINGS_FILE_LIMIT);
    } catch (const std::system_error& e) {
        r.damage = "cannot be read (" + e.code().message() + ")";
        return r;
    }
    // No text means there is no file: empty data without damage, which lets the first addition
    // create the store.
    if (!text) return r;
    // Thrown instead of noted as damage, so it also reaches callers of functions that drop the
    // damage, such as list_servers.
    if (!is_valid_utf8(*text))
        throw ProfileDecodeError("Profile store " + path.string() + " is not valid UTF-8");
    // An empty file holds nothing that a write could lose.
    if (only_whitespace(*text)) return r;
    json parsed;
    try {
        parsed = json_parse(*text);
    } catch (const std::exception& e) {
        r.damage = "is not valid JSON (" + parse_error_text(e) + ")";
        return r;
    }
    // Valid JSON such as [] or 5 ends here, since the code after this looks profiles up by name.
    if (!parsed.is_object()) {
        r.damage = "does not hold a JSON object";
        return r;
    }
    r.data = std::move(parsed);
    return r;
}

// Never returns, so callers can go on to change the data straight after the check.
[[noreturn]] void refuse_damaged(const std::string& damage) {
    throw ProfileStoreError("Profile store " + SERVERS_FILE().string() + " " + damage +
                            "; refusing to overwrite it. Repair the file or move it aside.");
}

bool bool_member(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && truthy(*it);
}


// Accepts whole numbers, floats and decimal text. A missing port is 22, while a null, boolean,
// list or object leaves v empty and is refused below. Only the range of int is checked here, so a
// stored 70000 still loads; the limit for usable ports is applied when a profile is added.
int port_member(const std::string& name, const json& rec) {
    auto it = rec.find("port");
    if (it == rec.end()) return 22;
    std::optional<long long> v;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            // Above the largest long long the cast would change the value, so v stays empty and
            // the port is refused.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) v = static_cast<long long>(u);
        } else {
            v = it->get<std::int64_t>();
        }
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // The fraction is cut off, so 22.9 gives 22. The bound lies just below 2^63 (about
        // 9.223e18), because converting a double outside the range of long long is undefined;
        // infinities and NaN are kept out for the same reason.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) v = static_cast<long long>(std::trunc(d));
    } else if (it->is_string()) {
        v = parse_decimal(strip_ascii_ws(it->get<std::string>()));
    }
    // Checked before narrowing: 3000000000 fits a long long but not an int, and would otherwise
    // come out as a different port. `it` is valid here, as a missing member has returned already.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        throw ProfileStoreError("Server profile " + quote_text(name) + " has an invalid port: " +
                                literal_form(*it));
    return static_cast<int>(*v);
}

// Returns the reference it was given, so the check can stand inside an expression; the result
// lives only as long as the caller's JSON.
const json& record_object(const std::string& name, const json& rec) {
    if (!rec.is_object()) throw ProfileStoreError("Server profile " + quote_text(name) + " is not a JSON object");
    return rec;
}

// The name comes from the store key, not from the record, which has no "name" member when
// put_profile writes it. Absent texts become empty and absent flags false, so records lacking some
// members still load.
ServerProfile build_profile(const std::string& name, const json& raw) {
    const json& rec = record_object(name, raw);
    ServerProfile p;
    p.name = name;
    p.host = member_text_or_none(rec, "host").value_or("");
    p.port = port_member(name, rec);
    p.username = member_text_or_none(rec, "username").value_or("");
    p.password = member_text_or_none(rec, "password").value_or("");
    p.sudo_password = member_text_or_none(rec, "sudo_password").value_or("");
    p.hostkey_fingerprint = member_text_or_none(rec, "hostkey_fingerprint").value_or("");
    p.identity_file = member_text_or_none(rec, "identity_file").value_or("");
    p.credentials_in_keyring = bool_member(rec, "credentials_in_keyring");
    p.sudo_prompt_pattern = member_text_or_none(rec, "sudo_prompt_pattern").value_or("");
    p.auth_mode = member_text_or_none(rec, "auth_mode").value_or("");
    p.cert_key_path = member_text_or_none(rec, "cert_key_path").value_or("");
    p.cert_deployed = bool_member(rec, "cert_deployed");
    p.agent_forwarding = bool_member(rec, "agent_forwarding");
    return p;
}

// Gives a copy, so the new record shares nothing with the old one.
json member_or(const json& rec, const char* key, json dflt) {
    auto it = rec.find(key);
    return it == rec.end() ? std::move(dflt) : *it;
}

// Puts the profile into `store` (read from a usable file) as add_server
// describes; the caller writes the store.
ServerProfile put_profile(json& store, const AddServerArgs& a) {
    std::string password = a.password;
    std::string sudo_password = a.sudo_password;
    bool in_keyring = false;
    // Without an available keyring the request is not an error: the passwords stay in the record
    // and credentials_in_keyring is false.
    if (a.store_in_keyring && is_keyring_available()) {
        // A failing store passes its error on before anything is written:
        // the user still holds the passwords and sees why they were not kept.
        bool stored = store_server_credentials(
            a.name, a.password.empty() ? std::nullopt : std::optional<std::string>(a.password),
            a.sudo_password.empty() ? std::nullopt : std::optional<std::string>(a.sudo_password));
        if (stored) {
            // Only the copies bound for the record are emptied; the arguments keep the passwords
            // for the returned profile.
            password.clear();
            sudo_password.clear();
            in_keyring = true;
        } else {
            log().warning("Could not store the credentials of " + quote_text(a.name) +
                          " in the OS keyring; keeping them in the profile file.");
        }
    }

    // Copied out before store[a.name] is replaced below; for a new name it stays empty and the
    // defaults apply.
    json existing = json::object();
    if (auto it = store.find(a.name); it != store.end()) existing = record_object(a.name, *it);

    // Built afresh, not merged: members of the old record that are not named here are dropped. The
    // four read through member_or without a condition are not part of AddServerArgs, so they would
    // be lost on each replacement if they were not carried over.
    json rec = json::object();
    rec["host"] = a.host;
    rec["port"] = a.port;
    rec["username"] = a.username;
    rec["password"] = password;
    rec["sudo_password"] = sudo_password;
    rec["hostkey_fingerprint"] = a.hostkey_fingerprint;
    rec["identity_file"] = a.identity_file;
    rec["credentials_in_keyring"] = in_keyring;
    rec["sudo_prompt_pattern"] = member_or(existing, "sudo_prompt_pattern", "");
    rec["auth_mode"] = member_or(existing, "auth_mode", "");
    rec["cert_key_path"] = member_or(existing, "cert_key_path", "");
    rec["cert_deployed"] = member_or(existing, "cert_deployed", false);
    // Can switch forwarding on but not off: with true stored and false passed, true remains.
    rec["agent_forwarding"] = a.agent_forwarding ? json(true) : member_or(existing, "agent_forwarding", false);
    // Assigning to an existing key keeps its position in the ordered object; a new key goes to the
    // end.
    store[a.name] = std::move(rec);

    ServerProfile p;
    p.name = a.name;
    p.host = a.host;
    p.port = a.port;
    p.username = a.username;
    // The passwords as given, even when the record holds empty ones because the keyring took them.
    p.password = a.password;
    p.sudo_password = a.sudo_password;
    p.hostkey_fingerprint = a.hostkey_fingerprint;
    p.identity_file = a.identity_file;
    p.credentials_in_keyring = in_keyring;
    return p;
}

// Writes a store whose file the caller has found usable, under the lock.
void write_store(const json& data) {
    std::string text = json_pretty(data) + "\n";
    // The directory has to exist before the file can be written into it. Both modes admit the
    // owner alone, since records may hold passwords in plain text.
    make_dirs(CONFIG_DIR(), 0700);
    atomic_write(SERVERS_FILE(), text, 0600);
}

void log_saved(const std::string& name, bool in_keyring) {
    log().info("Server profile " + quote_text(name) + " saved (keyring=" + py_bool(in_keyring) + ").");
}

// add_server's body; the caller holds the store lock.
ServerProfile add_server_locked(const AddServerArgs& a) {
    StoreRead current = read_store();
    // Comes before put_profile, so a store that cannot be saved is refused before passwords go
    // into the keyring.
    if (current.damage) refuse_damaged(*current.damage);
    ServerProfile p = put_profile(current.data, a);
    write_store(current.data);
    log_saved(a.name, p.credentials_in_keyring);
    return p;
}

}  // namespace

// ---- ServerProfile ----

json ServerProfile::model_dump() const {
    // Uses the member names build_profile reads, so model_validate accepts the result. Unlike a
    // stored record it includes the name.
    return json{{"name", name},
                {"host", host},
                {"port", port},
                {"username", username},
                {"password", password},
                {"sudo_password", sudo_password},
                {"hostkey_fingerprint", hostkey_fingerprint},
                {"identity_file", identity_file},
                {"credentials_in_keyring", credentials_in_keyring},
                {"sudo_prompt_pattern", sudo_prompt_pattern},
                {"auth_mode", auth_mode},
                {"cert_key_path", cert_key_path},
                {"cert_deployed", cert_deployed},
                {"agent_forwarding", agent_forwarding}};
}

ServerProfile ServerProfile::model_validate(const json& data) {
    if (!data.is_object()) throw std::invalid_argument("ServerProfile data must be a mapping");
    // Checks presence only; an empty host passes.
    for (const char* required : {"name", "host"})
        if (!data.contains(required))
            throw std::invalid_argument(std::string("ServerProfile missing required field: '") + required + "'");
    const json& n = data["name"];
    if (!n.is_string()) throw std::invalid_argument("ServerProfile field 'name' must be text");
    try {
        return build_profile(n.get<std::string>(), data);
    } catch (const ProfileStoreError& e) {
        // Callers passing in data of their own get one exception type for bad input, although the
        // shared record code reports it as a store error.
        throw std::invalid_argument(e.what());
    }
}

// ---- raw store ----

json _load_all() { return read_store().data; }

// Takes no lock itself; the caller must hold it from its own read onwards, or changes made in
// between are overwritten.
void _save_all(const json& data) {
    if (!data.is_object()) throw std::invalid_argument("data must be a mapping of profile name to record");
    // Looks at the file again because `data` may come from _load_all, which does not report
    // damage.
    if (auto damage = read_store().damage) refuse_damaged(*damage);
    write_store(data);
}

// Locks a file beside the store, as the store itself is replaced by a rename and a lock on the old
// file would not hold off those who open the new one. The lock lasts as long as the returned
// object, so it must be kept in a variable.
std::unique_ptr<FileLock> _lock_store() {
    fs::path lock = SERVERS_FILE();
    lock += ".lock";
    return std::make_unique<FileLock>(lock);
}

// ---- operations ----

std::optional<std::string> profile_store_damage() {
    if (auto damage = read_store().damage) return "Profile store " + SERVERS_FILE().string() + " " + *damage;
    return std::nullopt;
}

namespace {

// One broken record makes the whole listing throw. Names that read as direct targets are skipped
// before their record is built, so a broken record under such a name does no harm here.
std::vector<ServerProfile> profiles_of(const json& store) {
    std::vector<ServerProfile> out;
    out.reserve(store.size());
    for (auto it = store.begin(); it != store.end(); ++it) {
        // Written before such names were refused: it would answer for a
        // direct connection to that target, so it is not used.
        if (reads_as_direct_target(it.key())) {
            log().warning("Server profile " + quote_text(it.key()) + " is ignored: " + DIRECT_TARGET_REASON +
                          ". Remove it and add it again under another name.");
            continue;
        }
        out.push_back(build_profile(it.key(), it.value()));
    }
    return out;
}

}  // namespace

// A damaged file lists as empty; profile_store_damage tells the two apart.
std::vector<ServerProfile> list_servers() { return profiles_of(_load_all()); }

std::optional<ServerProfile> get_server(const std::string& name) {
    // A store that cannot be used cannot tell that a profile is missing:
    // its damage is the answer, with the file's name.
    const StoreRead store = read_store();
    if (store.damage)
        throw ProfileStoreError("Profile store " + SERVERS_FILE().string() + " " + *store.damage +
                                ". Repair the file or move it aside.");
    // Builds the full list first, so a broken record under another name fails this lookup too, and
    // a name the listing ignores is reported as missing.
    for (auto& p : profiles_of(store.data))
        if (p.name == name) return p;
    return std::nullopt;
}

ServerProfile add_server(const AddServerArgs& args) {
    // The arguments are checked before the lock is taken, so a refused request neither waits for
    // other writers nor touches the keyring.
    check_server_name(args.name);
    if (reads_as_direct_target(args.name))
        throw ServerNameError("Server profile name " + quote_text(args.name) + " cannot be used: " +
                              DIRECT_TARGET_REASON + ".");
    if (auto bad = unusable_port(args.port))
        throw std::invalid_argument("Server profile " + quote_text(args.name) + " cannot be saved: " + *bad + ".");
    for (const auto& [value, what] : {std::pair{&args.host, "host"}, std::pair{&args.username, "user name"}})
        if (auto bad = unusable_host_or_user(*value, what))
            throw std::invalid_argument("Server profile " + quote_text(args.name) + " cannot be saved: " + *bad + ".");
    auto lock = _lock_store();
    return add_server_locked(args);
}

bool remove_server(const std::string& name) {
    auto lock = _lock_store();
    json store = _load_all();
    auto it = store.find(name);
    if (it == store.end()) return false;
    // The keyring entries go first: should that throw, the record is still there with its flag,
    // and the removal can be repeated. The flag lives in the record, so it has to be read before
    // the erase.
    if (bool_member(record_object(name, *it), "credentials_in_keyring")) delete_server_credentials(name);
    store.erase(name);
    _save_all(store);
    log().info("Server profile " + quote_text(name) + " removed.");
    return true;
}

std::optional<ServerProfile> resolve_server(const std::string& name) {
    auto profile = get_server(name);
    if (!profile) return std::nullopt;
    return resolve_credentials(std::move(*profile));
}

// Takes a copy and changes that; the store is not touched. A keyring entry that is not found
// leaves the value from the record.
ServerProfile resolve_credentials(ServerProfile profile) {
    if (profile.credentials_in_keyring) {
        if (auto pw = retrieve_server_password(profile.name)) profile.password = *pw;
        if (auto sudo = retrieve_server_sudo_password(profile.name)) profile.sudo_password = *sudo;
    }
    // Must follow the keyring lookups: with the password "a" fetched from there and no sudo
    // password, both end up as "a".
    if (profile.sudo_password.empty()) profile.sudo_password = profile.password;
    return profile;
}

// An empty auth_mode or cert_key_path leaves the stored value alone, but cert_deployed is written
// each time, so a call that omits it sets it to false.
bool update_server_cert_info(const std::string& name, const std::string& auth_mode, const std::string& cert_key_path,
                             bool cert_deployed) {
    auto lock = _lock_store();
    json store = _load_all();
    auto it = store.find(name);
    if (it == store.end()) return false;
    record_object(name, *it);
    // A reference into `store`, so the assignments below change what _save_all writes.
    json& rec = *it;
    if (!auth_mode.empty()) rec["auth_mode"] = auth_mode;
    if (!cert_key_path.empty()) rec["cert_key_path"] = cert_key_path;
    rec["cert_deployed"] = cert_deployed;
    _save_all(store);
    log().info("Updated cert info for " + quote_text(name) + ": auth_mode=" + auth_mode +
               ", cert_deployed=" + py_bool(cert_deployed));
    return true;
}

// Unlike the certificate texts above, an empty pattern is stored and replaces the earlier one.
// Returns false without writing when the profile does not exist.
bool save_sudo_pattern(const std::string& name, const std::string& pattern) {
    auto lock = _lock_store();
    json store = _load_all();
    auto it = store.find(name);
    if (it == store.end()) return false;
    record_object(name, *it);
    (*it)["sudo_prompt_pattern"] = pattern;
    _save_all(store);
    log().info("Saved learned sudo prompt pattern for " + quote_text(name) + ": " + pattern);
    return true;
}

void ensure_migrated_profile(const AppConfig& config) {
    // Held from the check for existing profiles to the write, so two programs starting together
    // cannot both find the store empty and migrate.
    auto lock = _lock_store();
    StoreRead current = read_store();
    if (current.damage) {
        // An unreadable store is not an empty one: migrating now would
        // overwrite the profiles it still holds.
        log().warning("Profile store " + SERVERS_FILE().string() + " " + *current.damage +
                      "; the saved connection was not migrated.");
        return;
    }
    for (auto it = current.data.begin(); it != current.data.end(); ++it) {
        build_profile(it.key(), it.value());  // a broken record fails here, as listing would
    }
    // Counts raw records, so even a profile that the listing ignores prevents the migration.
    if (!current.data.empty()) return;
    const ConnectionSettings& c = config.connection;
    if (c.host.empty()) return;
    if (auto bad = unusable_port(c.port)) {
        log().warning("The saved connection was not migrated into the profile 'default': " + *bad + ".");
        return;
    }
    // store_in_keyring keeps its default of false, so the migrated passwords go into the profile
    // file.
    AddServerArgs a;
    a.name = "default";
    a.host = c.host;
    a.port = c.port;
    a.username = c.username;
    a.password = c.password;
    a.sudo_password = c.sudo_password.value_or("");
    a.hostkey_fingerprint = c.hostkey_fingerprint;
    a.identity_file = c.identity_file;
    // The variant without locking, because this function already holds the store lock.
    add_server_locked(a);
    log().info("Created 'default' server profile from migrated connection config.");
}

// ---- batch ----

struct ProfileBatch::State {
    bool for_writing = false;
    std::unique_ptr<FileLock> lock;
    std::optional<StoreRead> store;  // read at first use
    bool records_checked = false;    // every stored record builds, as list_servers needs
    // Kept for the log lines, which wait until the write has succeeded; commit also takes an empty
    // list to mean there is nothing to write.
    std::vector<std::pair<std::string, bool>> added;  // name, credentials in the keyring
};

// Neither reads nor locks yet, so an unused batch holds up no other writer.
ProfileBatch::ProfileBatch(bool for_writing) : s_(std::make_unique<State>()) { s_->for_writing = for_writing; }

// Defined here because State is complete only in this file. Destroying it releases the lock;
// records added but not committed never reach the file.
ProfileBatch::~ProfileBatch() = default;

void ProfileBatch::load() {
    if (s_->store) return;
    // Locked before the read, so the data cannot go stale before commit writes it back.
    if (s_->for_writing) s_->lock = _lock_store();
    s_->store = read_store();
}

std::optional<ServerProfile> ProfileBatch::get(const std::string& name) {
    load();
    const json& data = s_->store->data;
    // Once is enough: records that add puts in later come from put_profile, which writes them in a
    // form that builds.
    if (!s_->records_checked) {
        // A broken record fails the lookup of any name, as it fails listing.
        for (auto it = data.begin(); it != data.end(); ++it) build_profile(it.key(), it.value());
        s_->records_checked = true;
    }
    auto it = data.find(name);
    if (it == data.end()) return std::nullopt;
    return build_profile(name, *it);
}

void ProfileBatch::add(const AddServerArgs& args) {
    // A reading batch holds no lock, so writing its data back could undo changes made by others
    // since the read.
    if (!s_->for_writing) throw std::logic_error("profile batch opened for reading only");
    check_server_name(args.name);
    load();
    if (s_->store->damage) refuse_damaged(*s_->store->damage);
    // Changes the data in memory, where later calls of get find it. Passwords meant for the
    // keyring are stored there at this point; only the file waits for commit.
    ServerProfile p = put_profile(s_->store->data, args);
    s_->added.emplace_back(args.name, p.credentials_in_keyring);
}

void ProfileBatch::commit() {
    if (s_->added.empty()) return;
    // Needs no new look for damage: add has refused a damaged store, and the lock has been held
    // since the read.
    write_store(s_->store->data);
    for (const auto& [name, in_keyring] : s_->added) log_saved(name, in_keyring);
    // Cleared only after the write, so a commit that threw can be tried again, while a second one
    // after success does nothing.
    s_->added.clear();
}

}  // namespace bf
