/*
 * Keeps users, each with one role and a hashed token, in a JSON store and decides what they may
 * do. Roles come from the configuration, laid over three built-in ones; the store names a role
 * only by its text. Changes to the store run under a file lock from load to save, while readers
 * take no lock. A request is meant to pass verify_token first, which turns a token into a user,
 * and then is_allowed, which weighs that user against role and server. A damaged store raises an
 * error, and verify_token turns that into a refusal.
 */
#include "access/rbac.hpp"

#include "access/member_store.hpp"
#include "access/secret_hash.hpp"
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/utctime.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace bf::access {

namespace {

Logger& log() { return get_logger("brackenfold.rbac"); }

fs::path store_path() { return CONFIG_DIR() / "rbac_users.json"; }
// A file of its own, because saving replaces the store by a rename: a lock on the store would stay
// with the file that was replaced.
fs::path lock_path() { return CONFIG_DIR() / "rbac_users.lock"; }

// The roles every configuration starts from. "*" stands for all servers, as is_allowed reads it.
std::map<std::string, Role> builtin_roles() {
    std::map<std::string, Role> r;
    // Takes the whole permission list, so a permission added there reaches admin by itself; the
    // other two roles name theirs and must be extended by hand.
    r["admin"] = {"admin", std::set<std::string>(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end()), {"*"}, {}};
    r["operator"] = {"operator",
                     {"connect", "disconnect", "download", "exec", "status", "sync", "upload"},
                     {"*"},
                     {}};
    r["viewer"] = {"viewer", {"status"}, {"*"}, {}};
    return r;
}

// A missing key and null both give an empty list; anything else but a list of texts throws.
// `where` is the path put before the key, so the message can name "roles.dev.permissions".
std::vector<std::string> text_list(const json& obj, const char* key, const std::string& where) {
    std::vector<std::string> out;
    if (!obj.contains(key) || obj[key].is_null()) return out;
    if (!obj[key].is_array()) throw std::invalid_argument("RBAC setting " + where + key + " must be a list of texts.");
    for (const auto& v : obj[key]) {
        if (!v.is_string()) throw std::invalid_argument("RBAC setting " + where + key + " must be a list of texts.");
        out.push_back(v.get<std::string>());
    }
    return out;
}

void check_username(const std::string& name) {
    if (name.empty() || name.size() > 64)
        throw std::invalid_argument("Username must be 1 to 64 characters long.");
    // Unsigned, because isalnum is undefined for negative values, which bytes above 127 would be
    // where char is signed.
    for (unsigned char c : name) {
        bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@';
        if (!ok) throw std::invalid_argument("Username may contain only letters, digits, '.', '_', '-' and '@'.");
    }
}

// The stored users (none when there is no store). A damaged store is an
// error: read as empty it would list no users, and written it would lose
// them all.
json load_users(bool for_write) { return load_member_store(store_path(), "users", "RBAC user store", for_write); }

void save_users(const json& users) { save_member_store(store_path(), "users", users); }

// A text member of a user's record in the store.
std::string stored_text(const json& rec, const char* key, const std::string& user) {
    // Missing and null both read as empty text. A user without a role therefore gets an empty role
    // name, which is_allowed refuses unless a role of that name is configured.
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return "";
    if (!it->is_string())
        throw std::runtime_error("RBAC user store " + store_path().string() + " is damaged: " + key + " of user '" +
                                 user + "' is not text.");
    return it->get<std::string>();
}

// A stored user. A record that cannot say whether the user is active is
// damage: read as a default it would let a disabled user back in.
RbacUser user_from(const std::string& name, const json& rec) {
    const std::string damaged = "RBAC user store " + store_path().string() + " is damaged: ";
    if (!rec.is_object()) throw std::runtime_error(damaged + "the record of user '" + name + "' is not an object.");
    RbacUser u;
    u.username = name;
    u.role_name = stored_text(rec, "role", name);
    // Null counts as damage here, unlike in stored_text.
    if (auto it = rec.find("active"); it != rec.end() && !it->is_boolean())
        throw std::runtime_error(damaged + "active of user '" + name + "' is not true or false.");
    u.active = rec.value("active", true);
    if (rec.contains("allowed_servers") && rec["allowed_servers"].is_array())
        for (const auto& s : rec["allowed_servers"])
            if (s.is_string()) u.allowed_servers.push_back(s.get<std::string>());
    u.created_at = stored_text(rec, "created_at", name);
    return u;
}

}  // namespace

std::string rbac_users_file() { return store_path().string(); }

// Missing and null settings keep their defaults, and a record that is not an object gives the
// built-in roles alone. A value of the wrong type throws; an unknown permission only adds a
// warning.
RbacConfig rbac_config_from_dict(const json& record) {
    RbacConfig c;
    c.roles = builtin_roles();
    if (!record.is_object()) return c;
    if (record.contains("enabled") && !record["enabled"].is_null()) {
        if (!record["enabled"].is_boolean()) throw std::invalid_argument("RBAC setting enabled must be true or false.");
        c.enabled = record["enabled"].get<bool>();
    }
    if (record.contains("default_role") && !record["default_role"].is_null()) {
        if (!record["default_role"].is_string()) throw std::invalid_argument("RBAC setting default_role must be text.");
        // Not checked against the roles here: add_user refuses it if no such role exists when it
        // is needed.
        c.default_role = record["default_role"].get<std::string>();
    }
    if (record.contains("roles") && !record["roles"].is_null()) {
        if (!record["roles"].is_object()) throw std::invalid_argument("RBAC setting roles must be an object.");
        for (const auto& [name, r] : record["roles"].items()) {
            if (!r.is_object()) throw std::invalid_argument("RBAC role '" + name + "' must be an object.");
            const std::string where = "roles." + name + ".";
            Role role;
            role.name = name;
            for (auto& p : text_list(r, "permissions", where)) {
                // Granted by no check: most likely a misspelt name, which
                // leaves the role without what was meant.
                if (std::find(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end(), p) == ALL_PERMISSIONS.end())
                    c.warnings.push_back("RBAC role '" + name + "' names the unknown permission '" + p +
                                         "'; it grants nothing.");
                role.permissions.insert(p);
            }
            role.allowed_servers = text_list(r, "allowed_servers", where);
            role.allowed_commands = text_list(r, "allowed_commands", where);
            // Replaces a built-in role of the same name as a whole, without merging. A "viewer"
            // configured with permissions only loses its "*", and then reaches no server unless
            // the user has a list of their own.
            c.roles[name] = role;
        }
    }
    return c;
}

RBACManager::RBACManager(RbacConfig config) : config_(std::move(config)) {}

// Returns the new user together with the plain token. Only the token's hash is stored and the log
// leaves it out, so the caller must pass it on now: it cannot be read back later.
std::pair<RbacUser, std::string> RBACManager::add_user(const std::string& username,
                                                       const std::optional<std::string>& role_name) {
    check_username(username);
    const std::string role = role_name ? *role_name : config_.default_role;
    if (!config_.roles.count(role)) {
        std::string known;
        for (const auto& [n, r] : config_.roles) known += (known.empty() ? "" : ", ") + n;
        throw std::invalid_argument("Unknown role '" + role + "'. Available roles: " + known + ".");
    }
    const std::string token = "bft_" + random_token(32);
    // The lock file lies in this directory, so the directory has to exist first.
    make_dirs(CONFIG_DIR());
    // Held until the function returns. Two processes adding users at once would otherwise both
    // load the old store, and the later save would drop the other's user.
    FileLock lock(lock_path());
    json users = load_users(true);
    if (users.contains(username)) throw std::invalid_argument("User '" + username + "' already exists.");
    json rec = json::object();
    rec["role"] = role;
    rec["active"] = true;
    // An empty list means no restriction of the user's own: is_allowed then uses the role's
    // servers.
    rec["allowed_servers"] = json::array();
    rec["created_at"] = utc_now_stamp();
    rec["token"] = hash_secret(token);
    users[username] = rec;
    save_users(users);
    log().info("RBAC user '" + username + "' created with role '" + role + "'");
    return {user_from(username, rec), token};
}

bool RBACManager::remove_user(const std::string& username) {
    // With no store there is nobody to remove, so this returns before touching the lock.
    if (!read_file(store_path())) return false;
    FileLock lock(lock_path());
    // Loaded under the lock; the read above only told whether the file exists.
    json users = load_users(true);
    if (!users.contains(username)) return false;
    users.erase(username);
    save_users(users);
    log().info("RBAC user '" + username + "' removed");
    return true;
}

// Needs no lock, since a save swaps in a whole file: the reader gets the old store or the new one.
// A single damaged record makes the whole call throw.
std::vector<RbacUser> RBACManager::list_users() const {
    std::vector<RbacUser> out;
    const json users = load_users(false);
    for (const auto& [name, rec] : users.items()) out.push_back(user_from(name, rec));
    return out;
}

// Changes the role alone, so the user's token, server list and active state carry over. Throws for
// an unknown role before it touches the store.
void RBACManager::set_role(const std::string& username, const std::string& role_name) {
    if (!config_.roles.count(role_name)) throw std::invalid_argument("Unknown role '" + role_name + "'.");
    make_dirs(CONFIG_DIR());
    FileLock lock(lock_path());
    json users = load_users(true);
    // A record that is not an object is reported as not found rather than written into.
    if (!users.contains(username) || !users[username].is_object())
        throw std::invalid_argument("User '" + username + "' not found.");
    users[username]["role"] = role_name;
    save_users(users);
    log().info("RBAC user '" + username + "' now has role '" + role_name + "'");
}

std::vector<Role> RBACManager::list_roles() const {
    std::vector<Role> out;
    for (const auto& [n, r] : config_.roles) out.push_back(r);
    return out;
}

json RBACManager::status_summary() const {
    const auto users = list_users();
    json per_role = json::object();
    int active = 0;
    for (const auto& u : users) {
        if (u.active) ++active;
        // Counts inactive users too, and roles nobody has do not appear. Two viewers take the
        // entry from 0 to 1 to 2.
        per_role[u.role_name] = per_role.value(u.role_name, 0) + 1;
    }
    json s = json::object();
    s["enabled"] = config_.enabled;
    s["total_users"] = users.size();
    s["active_users"] = active;
    s["roles_defined"] = config_.roles.size();
    s["default_role"] = config_.default_role;
    s["users_per_role"] = per_role;
    return s;
}

// Returns the active user whose stored hash matches, or nothing. Damage anywhere in the store
// refuses every token, including those of users whose own records are intact.
std::optional<RbacUser> RBACManager::verify_token(const std::string& token) const {
    std::optional<RbacUser> found;
    // Every record is checked, so the time taken does not tell which matched.
    json users;
    try {
        users = load_users(false);
    } catch (const std::runtime_error& e) {
        log().error(std::string(e.what()) + " No token is accepted.");
        return std::nullopt;
    }
    try {
        for (const auto& [name, rec] : users.items()) {
            const RbacUser u = user_from(name, rec);
            // `!found` has to stay last: put first, it would skip verify_secret after a match and
            // the time would depend on where the user stands. If two records matched, the first
            // would win.
            if (rec.contains("token") && verify_secret(token, rec["token"]) && !found) found = u;
        }
    } catch (const std::runtime_error& e) {
        log().error(std::string(e.what()) + " No token is accepted.");
        return std::nullopt;
    }
    // Checked after the loop, so a disabled user's token costs the same work as any other before
    // it is refused.
    if (found && !found->active) return std::nullopt;
    return found;
}

// Refuses inactive users and unknown roles. A user's own server list replaces the role's and is
// not combined with it: with "web" in the role and "db" for the user, only "db" is allowed.
bool RBACManager::is_allowed(const RbacUser& user, const std::string& permission, const std::string& server) const {
    if (!user.active) return false;
    auto it = config_.roles.find(user.role_name);
    if (it == config_.roles.end() || !it->second.permissions.count(permission)) return false;
    const auto& servers = user.allowed_servers.empty() ? it->second.allowed_servers : user.allowed_servers;
    // "*" counts only as a whole entry: "web*" is no pattern and matches just a server of exactly
    // that name.
    return std::find(servers.begin(), servers.end(), "*") != servers.end() ||
           std::find(servers.begin(), servers.end(), server) != servers.end();
}

}  // namespace bf::access
