#pragma once
// Role-based access control. Settings (the "rbac" member of config.json):
//
//   {"enabled": true, "default_role": "viewer",
//    "roles": {"deployer": {"permissions": ["exec", "upload"], "allowed_servers": ["web1"],
//                           "allowed_commands": ["systemctl restart app"]}}}
//
// Roles in the settings add to or replace the built-in roles admin, operator
// and viewer. Users live in rbac_users.json (0600) in the configuration
// directory; a user's token is shown once at creation and kept only as a
// salted hash.
#include "core/jsonform.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bf::access {

// Permission names the roles grant.
inline const std::vector<std::string> ALL_PERMISSIONS = {
    "connect", "disconnect", "download", "exec", "manage_policies", "manage_servers", "manage_users",
    "status",  "sudo",       "sync",     "upload"};

struct Role {
    std::string name;
    std::set<std::string> permissions;
    std::vector<std::string> allowed_servers;   // "*": every server
    std::vector<std::string> allowed_commands;  // empty: any command
};

struct RbacConfig {
    bool enabled = false;
    std::string default_role = "viewer";
    std::map<std::string, Role> roles;
    // What the settings hold that has no effect (unknown permission names).
    std::vector<std::string> warnings;
};

struct RbacUser {
    std::string username;
    std::string role_name;
    bool active = true;
    std::vector<std::string> allowed_servers;  // empty: the role's servers
    std::string created_at;
};

// Throws std::invalid_argument for settings of the wrong shape.
RbacConfig rbac_config_from_dict(const json& record);

class RBACManager {
public:
    explicit RBACManager(RbacConfig config);

    // The new user and its token. std::invalid_argument for a bad or taken
    // name or an unknown role.
    std::pair<RbacUser, std::string> add_user(const std::string& username,
                                              const std::optional<std::string>& role_name = std::nullopt);
    bool remove_user(const std::string& username);
    std::vector<RbacUser> list_users() const;
    // std::invalid_argument for an unknown user or role.
    void set_role(const std::string& username, const std::string& role_name);
    std::vector<Role> list_roles() const;
    json status_summary() const;

    // The active user whose token this is.
    std::optional<RbacUser> verify_token(const std::string& token) const;
    // True when the user's role grants `permission` on `server`.
    bool is_allowed(const RbacUser& user, const std::string& permission, const std::string& server) const;

    const RbacConfig& config() const { return config_; }

private:
    RbacConfig config_;
};

std::string rbac_users_file();

}  // namespace bf::access
