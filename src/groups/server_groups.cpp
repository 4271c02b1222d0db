/*
 * Keeps named server groups in one JSON file, which is read afresh on every call, with nothing
 * cached in between. Reading functions go through read_store without taking the lock and see an
 * empty object when the file is unusable. Changing functions take lock_store first, then read,
 * edit and pass the result to write_store together with the Store they read, whose damage text
 * decides whether writing is allowed. The lock has to come before the read: otherwise two
 * processes could start from the same contents and the later write would lose the earlier change.
 */
#include "groups/server_groups.hpp"

#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.server_groups"); }

// When damage is set, data stays an empty object; otherwise every value in data is an array of
// strings, and the other functions rely on that without checking again.
struct Store {
    json data = json::object();
    // Why the existing file cannot be used; empty when it is fine or absent.
    std::string damage;
};

// `quiet`: the caller reports the damage itself.
Store read_store(bool quiet = false) {
    Store s;
    std::optional<std::string> text;
    try {
        text = read_file(GROUPS_FILE());
    } catch (const std::exception& e) {
        s.damage = std::string("cannot be read: ") + e.what();
    }
    // No text and no damage means the file is absent, which is an ordinary empty store and logs
    // nothing.
    if (!text) {
        if (!s.damage.empty() && !quiet) log().warning("Failed to read server groups: " + s.damage);
        return s;
    }
    json parsed;
    try {
        parsed = json_parse(*text);
    } catch (const std::exception& e) {
        s.damage = "is not valid JSON: " + json_error_without_content(e.what());
    }
    // Each check runs only while damage is empty, so the first reason is kept. After a parse
    // failure parsed is still null, and without the guard this line would replace the parse error.
    if (s.damage.empty() && !parsed.is_object()) s.damage = "is not a JSON object";
    if (s.damage.empty()) {
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            // One bad entry makes the whole file unusable: {"web": ["a"], "db": "b"} reads as
            // empty, with the damage naming db. An empty array passes, since a group may have no
            // members.
            bool ok = it->is_array() &&
                      std::all_of(it->begin(), it->end(), [](const json& m) { return m.is_string(); });
            if (!ok) {
                s.damage = "holds group " + quote_text(it.key()) + " that is not a list of names";
                break;
            }
        }
    }
    if (!s.damage.empty()) {
        if (!quiet)
            log().warning("Server group file " + GROUPS_FILE().string() + " " + s.damage + "; reading it as empty.");
        return s;
    }
    s.data = std::move(parsed);
    return s;
}

void refuse_if_damaged(const Store& s) {
    if (!s.damage.empty())
        throw GroupStoreError("Server group file " + GROUPS_FILE().string() + " " + s.damage +
                              "; not overwriting it. Repair or remove it first.");
}

// Takes the Store as read only for its damage. A damaged file was read as empty, so writing data
// built on it would wipe the groups still in the file.
void write_store(const Store& before, const json& data) {
    refuse_if_damaged(before);
    make_dirs(CONFIG_DIR(), 0700);
    atomic_write(GROUPS_FILE(), json_pretty(data) + "\n", 0600);
}

// The lock is held for as long as the caller keeps the returned pointer, so it must be stored in a
// local that outlives the write. It uses a file of its own because the atomic write replaces the
// groups file, and a lock on that would stay with the old one.
std::unique_ptr<FileLock> lock_store() {
    fs::path lock = GROUPS_FILE();
    lock += ".lock";
    return std::make_unique<FileLock>(lock);
}

// Expects an array of strings, as read_store has verified; get would throw on anything else.
GroupMembers members_of(const json& list) {
    GroupMembers out;
    out.reserve(list.size());
    for (const auto& m : list) out.push_back(m.get<std::string>());
    return out;
}

}  // namespace

fs::path GROUPS_FILE() { return CONFIG_DIR() / "server_groups.json"; }

std::optional<std::string> group_store_damage() {
    Store s = read_store(true);
    if (s.damage.empty()) return std::nullopt;
    return "Server group file " + GROUPS_FILE().string() + " " + s.damage;
}

std::map<std::string, GroupMembers> list_groups() {
    Store s = read_store();
    std::map<std::string, GroupMembers> out;
    for (auto it = s.data.begin(); it != s.data.end(); ++it) out[it.key()] = members_of(*it);
    return out;
}

GroupMembers add_to_group(const std::string& group_name, const std::vector<std::string>& server_names) {
    check_group_name(group_name);
    for (const auto& name : server_names) check_server_name(name);
    auto lock = lock_store();
    Store s = read_store();
    json data = s.data;
    // Indexing a missing group inserts null, so the is_array test below tells a new group from an
    // existing one. With members a, b and the names b, c, c the result is a, b, c.
    json& list = data[group_name];
    GroupMembers result = list.is_array() ? members_of(list) : GroupMembers{};
    append_new_members(result, server_names);
    list = result;
    write_store(s, data);
    return result;
}

std::optional<GroupMembers> remove_from_group(const std::string& group_name,
                                              const std::vector<std::string>& server_names) {
    auto lock = lock_store();
    Store s = read_store();
    auto it = s.data.find(group_name);
    // An unknown group returns before write_store, leaving the file as it was.
    if (it == s.data.end()) return std::nullopt;
    json data = s.data;
    json kept = json::array();
    // One lookup per member: many names in one call cost their number.
    const std::unordered_set<std::string> gone(server_names.begin(), server_names.end());
    // Names that are not members are ignored and the order of the rest is kept: a, b, a without a
    // leaves b.
    for (const auto& m : data[group_name])
        if (!gone.count(m.get<std::string>())) kept.push_back(m);
    data[group_name] = kept;
    write_store(s, data);
    return members_of(kept);
}

bool remove_group(const std::string& group_name) {
    auto lock = lock_store();
    Store s = read_store();
    if (s.data.find(group_name) == s.data.end()) return false;
    json data = s.data;
    data.erase(group_name);
    write_store(s, data);
    log().info("Server group " + quote_text(group_name) + " removed.");
    return true;
}

std::optional<GroupMembers> get_group(const std::string& group_name) {
    Store s = read_store();
    auto it = s.data.find(group_name);
    if (it == s.data.end()) return std::nullopt;
    return members_of(*it);
}

void add_group(const std::string& group_name, const GroupMembers& members) { add_groups({{group_name, members}}); }

void add_groups(const std::vector<std::pair<std::string, GroupMembers>>& groups) {
    // All groups are checked before the lock is taken, so one bad name stops the call before the
    // file is touched.
    for (const auto& [group_name, members] : groups) {
        check_group_name(group_name);
        for (const auto& name : members) check_server_name(name);
    }
    auto lock = lock_store();
    Store s = read_store();
    refuse_if_damaged(s);
    // Groups not named here keep their members. If a name occurs twice in the list, the later
    // entry wins.
    for (const auto& [group_name, members] : groups) s.data[group_name] = members;
    write_store(s, s.data);
}

}  // namespace bf
