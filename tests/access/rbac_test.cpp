/*
 * Drives the role manager through its public methods: user changes, token checks, refusals,
 * damaged stores and permissions. Each test opens a temporary configuration directory before it
 * builds a manager from JSON settings. Several tests also read or write the user store file
 * directly, to check what reaches the disk and how bad content is reported.
 */
#include "access/rbac.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace bf::access {
namespace {

using bf::testing::ScopedConfigDir;

RBACManager manager(const char* settings = "{}") { return RBACManager(rbac_config_from_dict(json::parse(settings))); }

TEST(Rbac, UsersAreAddedChangedAndRemovedWithTokensHashed) {
    ScopedConfigDir cfg;
    RBACManager m = manager(R"({"default_role": "operator"})");
    auto [ann, ann_token] = m.add_user("ann");
    EXPECT_EQ(ann.role_name, "operator");
    EXPECT_TRUE(ann.active);
    auto [bob, bob_token] = m.add_user("Bob", std::string("viewer"));
    EXPECT_EQ(bob.role_name, "viewer");
    EXPECT_NE(ann_token, bob_token);
    // Searching backwards from position 0 can match at index 0 alone, so this is a prefix test.
    EXPECT_EQ(ann_token.rfind("bft_", 0), 0u);
    EXPECT_GE(ann_token.size(), 40u);

    const std::string stored = bf::testing::read_all(rbac_users_file());
    EXPECT_EQ(stored.find(ann_token), std::string::npos);
    // Also searches without the four-character "bft_" prefix, since a store that kept the bare
    // remainder in plain text would pass the check above.
    EXPECT_EQ(stored.find(ann_token.substr(4)), std::string::npos);
    EXPECT_EQ(bf::testing::file_mode(rbac_users_file()), 0600u);

    auto who = m.verify_token(ann_token);
    // Stops the test here on a failed lookup, because the next line dereferences the optional.
    ASSERT_TRUE(who);
    EXPECT_EQ(who->username, "ann");
    EXPECT_EQ(m.verify_token(bob_token)->username, "Bob");
    EXPECT_FALSE(m.verify_token(ann_token + "x"));
    EXPECT_FALSE(m.verify_token(""));

    // The token issued earlier is used again: a role change applies to it without a new token
    // being handed out.
    m.set_role("ann", "admin");
    EXPECT_EQ(m.verify_token(ann_token)->role_name, "admin");
    EXPECT_EQ(m.list_users().size(), 2u);

    // With ann now admin and Bob viewer, no one is an operator, and that role is left out of the
    // per-role counts instead of being listed with 0. The three roles exist without being
    // configured.
    json s = m.status_summary();
    EXPECT_EQ(s, json::parse(R"({"enabled": false, "total_users": 2, "active_users": 2, "roles_defined": 3,
                                 "default_role": "operator", "users_per_role": {"admin": 1, "viewer": 1}})"));

    EXPECT_TRUE(m.remove_user("ann"));
    // Removing a missing user answers false and does not throw, while the removed user's token
    // stops working.
    EXPECT_FALSE(m.remove_user("ann"));
    EXPECT_FALSE(m.verify_token(ann_token));
}

TEST(Rbac, RefusedRequests) {
    ScopedConfigDir cfg;
    RBACManager m = manager();
    m.add_user("ann");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // The calls share one manager that already holds "ann", so the order of the rows does not
    // matter as long as every call is refused. An unknown role gets a longer message when adding a
    // user than when changing one.
    const std::vector<Case> cases = {
        {"taken", [&] { m.add_user("ann"); }, "User 'ann' already exists."},
        {"unknown role", [&] { m.add_user("cy", std::string("root")); },
         "Unknown role 'root'. Available roles: admin, operator, viewer."},
        {"bad name", [&] { m.add_user("a/b"); }, "Username may contain only letters, digits, '.', '_', '-' and '@'."},
        {"empty name", [&] { m.add_user(""); }, "Username must be 1 to 64 characters long."},
        {"set unknown user", [&] { m.set_role("zed", "admin"); }, "User 'zed' not found."},
        {"set unknown role", [&] { m.set_role("ann", "root"); }, "Unknown role 'root'."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    // Still just "ann": no refused call left a partly stored user behind.
    EXPECT_EQ(m.list_users().size(), 1u);
}

TEST(Rbac, DamagedStoreIsNeverOverwritten) {
    ScopedConfigDir cfg;
    bf::fs::create_directories(cfg.dir());
    bf::testing::write_all(rbac_users_file(), "{not json");
    // Building the manager must succeed even though the file is broken. The error appears on use:
    // listing and adding throw, while a token check simply answers no.
    RBACManager m = manager();
    EXPECT_THROW(m.list_users(), std::runtime_error);
    EXPECT_FALSE(m.verify_token("bft_x"));
    EXPECT_THROW(m.add_user("ann"), std::runtime_error);
    // The failed add must leave the bytes as they were, so that the content can still be repaired
    // by hand.
    EXPECT_EQ(bf::testing::read_all(rbac_users_file()), "{not json");
}

TEST(Rbac, AWrongTypedStoredFieldNamesTheStore) {
    ScopedConfigDir cfg;
    bf::fs::create_directories(cfg.dir());
    for (const char* field : {"role", "created_at"}) {
        // In the first round this writes {"version": 1, "users": {"ann": {"role": 5}}}, which is
        // valid JSON, so the type check of the field is what must catch it.
        bf::testing::write_all(rbac_users_file(), std::string(R"({"version": 1, "users": {"ann": {")") + field +
                                                      R"(": 5}}})");
        try {
            // A new manager for each field, so that nothing kept from the previous round can hide
            // the new file content.
            manager().list_users();
            ADD_FAILURE() << field << ": a damaged store read as good";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "RBAC user store " + rbac_users_file() + " is damaged: " + field +
                                                 " of user 'ann' is not text.");
        }
    }
}

TEST(Rbac, PermissionsFollowRoleAndServers) {
    ScopedConfigDir cfg;
    // The configured role is added to the three built-in ones, which is why four are listed at the
    // end.
    RBACManager m = manager(R"({"roles": {"deployer": {"permissions": ["exec"], "allowed_servers": ["web1"]}}})");
    const auto deployer = m.add_user("d", std::string("deployer")).first;
    const auto viewer = m.add_user("v", std::string("viewer")).first;
    const auto admin = m.add_user("a", std::string("admin")).first;
    struct Case {
        // Points at the local users above, which therefore have to outlive the loop.
        const RbacUser* user;
        const char* perm;
        const char* server;
        bool allowed;
    };
    // A request needs both the permission and the server. The deployer may "exec" on web1, fails
    // on db1 because of the server list, and fails "upload" on web1 because of the permission.
    for (const auto& c : std::vector<Case>{{&deployer, "exec", "web1", true},
                                           {&deployer, "exec", "db1", false},
                                           {&deployer, "upload", "web1", false},
                                           {&viewer, "status", "db1", true},
                                           {&viewer, "exec", "db1", false},
                                           {&admin, "manage_users", "any", true}})
        EXPECT_EQ(m.is_allowed(*c.user, c.perm, c.server), c.allowed) << c.user->username << " " << c.perm;
    EXPECT_EQ(m.list_roles().size(), 4u);
    // A single string where a list of permissions belongs is refused while the settings are read,
    // not treated as a list of one.
    EXPECT_THROW(rbac_config_from_dict(json::parse(R"({"roles": {"x": {"permissions": "exec"}}})")),
                 std::invalid_argument);
}

}  // namespace
}  // namespace bf::access
