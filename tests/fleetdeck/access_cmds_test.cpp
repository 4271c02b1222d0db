#include "cmds_test_util.hpp"

#include "access/fake_sso.hpp"
#include "access/rbac.hpp"
#include "access/sso_auth.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

namespace bf::fleetdeck {
void cmd_auth(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_rbac(const Args& args, const std::string& daemon_host, int daemon_port);
}

namespace bf {
namespace {

using testing::run_cmd;

void set_config(json sso, json rbac) {
    AppConfig c;
    c.sso = std::move(sso);
    c.rbac = std::move(rbac);
    save_config(c);
}

class AccessCmdTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(cfg_.dir()); }
    testing::ScopedConfigDir cfg_;
};

// --- rbac ---------------------------------------------------------------------

TEST_F(AccessCmdTest, RbacWithoutOrWithUnknownAction) {
    auto o = run_cmd(fleetdeck::cmd_rbac, json::object());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: rbac subcommand required (user-add, user-remove, user-list, set-role, roles, status).\n");
    auto u = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "nope"}});
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out + u.err, "");
}

TEST_F(AccessCmdTest, RbacUserLifecycleOutput) {
    // A settings value of the wrong kind builds the manager from defaults.
    set_config(nullptr, "not a record");
    auto empty = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-list"}});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No RBAC users configured.\nAdd one with: fleetdeck rbac user-add USERNAME --role ROLE\n");

    testing::ScopedLogCapture logs;
    auto add = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-add"}, {"username", "zed"}, {"role", nullptr}});
    EXPECT_EQ(add.status, 0);
    const std::string prefix = "User 'zed' created with role 'viewer'.\n\n  Auth token (SAVE THIS \xE2\x80\x94 shown only once):\n  ";
    ASSERT_EQ(add.out.rfind(prefix, 0), 0u) << add.out;
    const std::string token = add.out.substr(prefix.size(), add.out.find('\n', prefix.size()) - prefix.size());
    EXPECT_EQ(add.out, prefix + token + "\n\n  Set as env variable: BRKFOLD_AUTH_TOKEN=" + token + "\n");
    EXPECT_EQ(add.err, "");
    for (const auto& r : logs->snapshot()) EXPECT_EQ(r.message.find(token), std::string::npos);
    EXPECT_EQ(testing::read_all(access::rbac_users_file()).find(token), std::string::npos);
    EXPECT_EQ(access::RBACManager(access::rbac_config_from_dict({})).verify_token(token)->username, "zed");

    EXPECT_EQ(run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-add"}, {"username", "Amy"}, {"role", "admin"}}).status, 0);
    auto dup = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-add"}, {"username", "Amy"}, {"role", "admin"}});
    EXPECT_EQ(dup.status, 1);
    EXPECT_EQ(dup.out, "");
    EXPECT_EQ(dup.err, "Error: User 'Amy' already exists.\n");

    auto set = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "set-role"}, {"username", "zed"}, {"role", "operator"}});
    EXPECT_EQ(set.out, "User 'zed' role changed to 'operator'.\n");
    auto bad_set = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "set-role"}, {"username", "zed"}, {"role", "root"}});
    EXPECT_EQ(bad_set.status, 1);
    EXPECT_EQ(bad_set.out, "");
    EXPECT_EQ(bad_set.err, "Error: Unknown role 'root'.\n");

    auto list = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-list"}});
    EXPECT_EQ(list.out,
              "RBAC Users (2):\n"
              "  Amy: role=admin, status=active, servers=(role default)\n"
              "  zed: role=operator, status=active, servers=(role default)\n");

    auto status = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "status"}});
    EXPECT_EQ(status.out,
              "RBAC Status:\n"
              "  Enabled:       NO\n"
              "  Total users:   2\n"
              "  Active users:  2\n"
              "  Roles defined: 3\n"
              "  Default role:  viewer\n"
              "  Users per role:\n"
              "    admin: 1\n"
              "    operator: 1\n");

    auto rm = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-remove"}, {"username", "zed"}});
    EXPECT_EQ(rm.status, 0);
    EXPECT_EQ(rm.out, "User 'zed' removed.\n");
    auto rm2 = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "user-remove"}, {"username", "zed"}});
    EXPECT_EQ(rm2.status, 1);
    EXPECT_EQ(rm2.out, "");
    EXPECT_EQ(rm2.err, "Error: User 'zed' not found.\n");
}

TEST_F(AccessCmdTest, RbacRolesAndStatusFromSettings) {
    set_config(nullptr, json::parse(R"({"enabled": true, "default_role": "operator", "roles": {
        "deployer": {"permissions": ["upload", "exec"], "allowed_servers": ["web1", "web2"],
                     "allowed_commands": ["systemctl restart app", "ls"]},
        "Nobody": {}}})"));
    auto roles = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "roles"}});
    EXPECT_EQ(roles.status, 0);
    EXPECT_EQ(roles.out,
              "Roles (5):\n"
              "  Nobody:\n"
              "    Permissions: \n"
              "    Servers:     (none)\n"
              "  admin:\n"
              "    Permissions: connect, disconnect, download, exec, manage_policies, manage_servers, manage_users, "
              "status, sudo, sync, upload\n"
              "    Servers:     *\n"
              "  deployer:\n"
              "    Permissions: exec, upload\n"
              "    Servers:     web1, web2\n"
              "    Commands:    systemctl restart app, ls\n"
              "  operator:\n"
              "    Permissions: connect, disconnect, download, exec, status, sync, upload\n"
              "    Servers:     *\n"
              "  viewer:\n"
              "    Permissions: status\n"
              "    Servers:     *\n");
    auto status = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "status"}});
    EXPECT_EQ(status.out,
              "RBAC Status:\n"
              "  Enabled:       YES\n"
              "  Total users:   0\n"
              "  Active users:  0\n"
              "  Roles defined: 5\n"
              "  Default role:  operator\n");
}

// A store that cannot be read is never shown as an empty one: every command
// ends with 1 naming the file and leaves it as it was, and no token passes.
TEST_F(AccessCmdTest, DamagedStoresEndWithOneNamingTheFile) {
    set_config(testing::sso_settings_json(), nullptr);
    const std::string rbac_file = access::rbac_users_file();
    const std::string sso_file = access::sso_token_file();
    struct Row {
        std::string file;
        const char* content;
        void (*cmd)(const fleetdeck::Args&, const std::string&, int);
        json args;
    };
    const std::vector<json> rbac_args = {
        {{"rbac_action", "user-list"}},
        {{"rbac_action", "status"}},
        {{"rbac_action", "user-remove"}, {"username", "ann"}},
        {{"rbac_action", "user-add"}, {"username", "bob"}, {"role", nullptr}},
        {{"rbac_action", "set-role"}, {"username", "ann"}, {"role", "admin"}},
    };
    const std::vector<json> sso_args = {
        {{"auth_action", "status"}, {"provider", nullptr}},
        {{"auth_action", "logout"}, {"provider", nullptr}},
    };
    for (const char* content : {"{\"users\": {\"ann\": {}", "{\"users\": []}", "[]"}) {
        for (const auto& args : rbac_args) {
            SCOPED_TRACE(std::string(content) + " " + args.dump());
            testing::write_all(rbac_file, content);
            auto o = run_cmd(fleetdeck::cmd_rbac, args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find("RBAC user store " + rbac_file + " is damaged"), std::string::npos) << o.err;
            EXPECT_EQ(testing::read_all(rbac_file), content);
        }
        EXPECT_FALSE(access::RBACManager(access::rbac_config_from_dict({})).verify_token("bft_x"));
    }
    // A user's record that cannot say whether the user is active is never
    // listed as an active user.
    for (const char* content : {R"({"users": {"ann": 3}})", R"({"users": {"ann": {"role": "admin", "active": "no"}}})"}) {
        for (const auto& args : {rbac_args[0], rbac_args[1]}) {
            SCOPED_TRACE(std::string(content) + " " + args.dump());
            testing::write_all(rbac_file, content);
            auto o = run_cmd(fleetdeck::cmd_rbac, args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find("RBAC user store " + rbac_file + " is damaged: "), std::string::npos) << o.err;
        }
        EXPECT_FALSE(access::RBACManager(access::rbac_config_from_dict({})).verify_token("bft_x"));
    }
    for (const char* content : {"{\"providers\": ", "{\"providers\": 3}"}) {
        for (const auto& args : sso_args) {
            SCOPED_TRACE(std::string(content) + " " + args.dump());
            testing::write_all(sso_file, content);
            auto o = run_cmd(fleetdeck::cmd_auth, args);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_NE(o.err.find("SSO token store " + sso_file + " is damaged"), std::string::npos) << o.err;
            EXPECT_EQ(testing::read_all(sso_file), content);
        }
        EXPECT_FALSE(access::verify_access_token("corp", "token"));
    }
    // Status fails also on a provider's entry that is no record, and where
    // no provider is configured to look for.
    const std::pair<bool, const char*> status_rows[] = {
        {true, "{\"providers\": {\"corp\": 1}}"}, {false, "{\"providers\": "}, {false, "{\"providers\": 3}"}};
    for (const auto& [configured, content] : status_rows) {
        SCOPED_TRACE(std::string(content) + (configured ? "" : ", no provider configured"));
        set_config(configured ? testing::sso_settings_json() : json(nullptr), nullptr);
        testing::write_all(sso_file, content);
        auto o = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", nullptr}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("SSO token store " + sso_file + " is damaged"), std::string::npos) << o.err;
    }
}

// A token store others may change is used, but never without a word.
TEST_F(AccessCmdTest, TokenStoreOpenToOthersIsWarnedAbout) {
    set_config(testing::sso_settings_json(), nullptr);
    const std::string file = access::sso_token_file();
    testing::write_all(file, R"({"version": 1, "providers": {}})");
    for (const mode_t mode : {0600, 0640, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        auto o = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", nullptr}});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "SSO: Not authenticated\n  Provider: corp\n");
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(o.err, mode == 0600 ? std::string()
                                      : "Warning: SSO token store " + file + " has mode " + shown +
                                            ": other users may read or change the logins it holds; it should be "
                                            "0600 (chmod 600 " + file + ").\n");
    }
}

TEST_F(AccessCmdTest, UnknownPermissionNamesAreWarnedAbout) {
    set_config(nullptr, json::parse(R"({"roles": {"deployer": {"permissions": ["upload", "exce", "Exec"]}}})"));
    auto o = run_cmd(fleetdeck::cmd_rbac, {{"rbac_action", "roles"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err,
              "Warning: RBAC role 'deployer' names the unknown permission 'exce'; it grants nothing.\n"
              "Warning: RBAC role 'deployer' names the unknown permission 'Exec'; it grants nothing.\n");
    EXPECT_NE(o.out.find("    Permissions: Exec, exce, upload\n"), std::string::npos) << o.out;
}

// --- auth ---------------------------------------------------------------------

TEST_F(AccessCmdTest, AuthWithoutActionAndWhenDisabled) {
    auto o = run_cmd(fleetdeck::cmd_auth, json::object());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: auth subcommand required (login, logout, status).\n");

    testing::FakeSsoScope f;
    set_config(testing::sso_settings_json(false), nullptr);
    auto off = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "login"}, {"provider", nullptr}});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.out, "");
    EXPECT_EQ(off.err, "Error: SSO is not enabled. Set sso.enabled=true in config.json.\n");
    EXPECT_TRUE(f.idp->requests.empty());
}

TEST_F(AccessCmdTest, AuthLoginStatusLogoutThroughFakeProvider) {
    testing::FakeSsoScope f;
    // Login parses settings given as JSON text.
    set_config(testing::sso_settings_json().dump(), nullptr);
    f.device_ok(1);
    f.token_error("authorization_pending");
    f.token_ok(5400);
    auto login = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "login"}, {"provider", nullptr}});
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out,
              "\nAuthenticated successfully via SSO.\n"
              "  Provider:  corp\n"
              "  Subject:   u-42\n"
              "  Email:     ann@example.com\n"
              "  Expires:   1.5h\n");
    EXPECT_NE(login.err.find("WXYZ-1234"), std::string::npos);

    // Logout and status read only a record, so text settings count as empty:
    // with no default provider status reports nobody logged in.
    auto text_status = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", nullptr}});
    EXPECT_EQ(text_status.out, "SSO: Not authenticated\n");

    set_config(testing::sso_settings_json(), nullptr);
    auto st = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", nullptr}});
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.out,
              "SSO: Authenticated\n"
              "  Provider:    corp\n"
              "  Subject:     u-42\n"
              "  Email:       ann@example.com\n"
              "  Expires in:  1.5h\n"
              "  Roles:       admin, ops\n"
              "  Refresh:     yes\n");

    f.clock += 6000;
    auto expired = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", "corp"}});
    EXPECT_EQ(expired.out,
              "SSO: Authenticated\n"
              "  Provider:    corp\n"
              "  Subject:     u-42\n"
              "  Email:       ann@example.com\n"
              "  Status:      EXPIRED\n"
              "  Roles:       admin, ops\n"
              "  Refresh:     yes\n");

    EXPECT_EQ(run_cmd(fleetdeck::cmd_auth, {{"auth_action", "logout"}, {"provider", nullptr}}).out, "SSO token removed.\n");
    EXPECT_EQ(run_cmd(fleetdeck::cmd_auth, {{"auth_action", "logout"}, {"provider", nullptr}}).out, "No SSO token found.\n");
    auto after = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "status"}, {"provider", nullptr}});
    EXPECT_EQ(after.out, "SSO: Not authenticated\n  Provider: corp\n");
}

TEST_F(AccessCmdTest, AuthLoginExpiryAndFailures) {
    set_config(testing::sso_settings_json(), nullptr);
    struct Case {
        double seconds;
        const char* shown;
    };
    for (const auto& c : std::vector<Case>{{3600, "60m"}, {3601, "1.0h"}, {150, "2m"}, {90, "2m"}, {30, "0m"}, {-5, "0m"}}) {
        testing::FakeSsoScope f;
        f.device_ok();
        f.token_ok(c.seconds, R"({"aud": "bf-cli"})", false);
        auto o = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "login"}, {"provider", nullptr}});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, std::string("\nAuthenticated successfully via SSO.\n  Provider:  corp\n  Subject:   N/A\n"
                                     "  Email:     N/A\n  Expires:   ") + c.shown + "\n") << c.seconds;
    }

    testing::FakeSsoScope f;
    f.device_ok();
    f.token_error("access_denied");
    auto denied = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "login"}, {"provider", nullptr}});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, "");
    EXPECT_NE(denied.err.find("Error: SSO login was denied.\n"), std::string::npos);

    auto unknown = run_cmd(fleetdeck::cmd_auth, {{"auth_action", "login"}, {"provider", ""}});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: Unknown SSO provider ''.\n");
}

}  // namespace
}  // namespace bf
