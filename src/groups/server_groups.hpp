#pragma once
// Named groups of server profile names, the targets of fleet runs.
//
// Kept in server_groups.json in the configuration directory: one JSON object
// from group name to the list of member names, in member order. Every change
// is a read-change-write of the whole file under an advisory lock
// (server_groups.json.lock), replaced atomically with mode 0600. A file that
// cannot be read or parsed reads as empty but is never overwritten: changes
// refuse with GroupStoreError until it is repaired or removed.
#include "core/config.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bf {

using GroupMembers = std::vector<std::string>;

class GroupStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

fs::path GROUPS_FILE();

// Every group, by name; empty when there are none (or the file is unusable).
std::map<std::string, GroupMembers> list_groups();
// Why the file, which exists, cannot be used ("Server group file <path> is
// not valid JSON: ..."); no value when it can or does not exist.
std::optional<std::string> group_store_damage();

// Appends to `members` each of `names` it does not hold yet, in the order
// given (a name given twice once): every name is hashed and looked up once,
// so a call with many names costs no more than their number.
template <class Hash = std::hash<std::string>, class Equal = std::equal_to<std::string>>
void append_new_members(GroupMembers& members, const std::vector<std::string>& names) {
    std::unordered_set<std::string, Hash, Equal> held(members.begin(), members.end());
    for (const std::string& name : names)
        if (held.insert(name).second) members.push_back(name);
}

// Adds the names not yet in the group, in the order given (a name given
// twice is added once), creating the group when missing. Returns the members
// after the change. A member name that no request can carry, and a group
// name that is empty or holds a control character, are refused with
// ServerNameError before anything is written (also by add_group).
GroupMembers add_to_group(const std::string& group_name, const std::vector<std::string>& server_names);

// Removes every occurrence of the given names. Returns the remaining members
// (the group stays, possibly empty), or no value when there is no such group.
std::optional<GroupMembers> remove_from_group(const std::string& group_name,
                                              const std::vector<std::string>& server_names);

// False when there was no such group.
bool remove_group(const std::string& group_name);

std::optional<GroupMembers> get_group(const std::string& group_name);

// Creates the group or replaces its members with `members`, as given.
void add_group(const std::string& group_name, const GroupMembers& members);
// The same for many groups, in order, in one read-change-write of the file;
// a member name no request can carry refuses them all before any is written.
void add_groups(const std::vector<std::pair<std::string, GroupMembers>>& groups);

}  // namespace bf
