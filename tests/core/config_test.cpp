/*
 * Exercises loading, saving and updating of the settings with actual files in the directory that a
 * ScopedConfigDir provides while it is alive. That object has to be created before any path
 * function is used, because CONFIG_FILE() and the others are expected to resolve inside it. Whole
 * configurations are compared through their JSON form. Further tests cover file permissions, an
 * unreachable credential store and malformed files, which must end in ConfigError.
 */
#include "core/config.hpp"

#include "core/fileio.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

using testing::ScopedConfigDir;

// Writes the text as given, without going through save_config, so tests can plant partial or
// broken files. The directory is created first, since a new configuration directory does not exist
// yet.
void write_config(const std::string& text) {
    make_dirs(CONFIG_DIR());
    testing::write_all(CONFIG_FILE(), text);
}

TEST(Config, PathsLiveInTheConfigurationDirectory) {
    ScopedConfigDir cfg;
    EXPECT_EQ(CONFIG_DIR(), cfg.dir());
    EXPECT_EQ(CONFIG_FILE(), cfg.dir() / "config.json");
    EXPECT_EQ(SERVERS_FILE(), cfg.dir() / "servers.json");
    EXPECT_EQ(PID_FILE(), cfg.dir() / "daemon.pid");
    EXPECT_EQ(LOG_FILE(), cfg.dir() / "daemon.log");
}

TEST(Config, NoFileGivesDefaults) {
    ScopedConfigDir cfg;
    AppConfig c = load_config();
    // Compares with a default-constructed AppConfig. The literal checks below are needed as well,
    // since a changed default would alter both sides of this comparison.
    EXPECT_EQ(json_wire(config_to_json(c)), json_wire(config_to_json(AppConfig{})));
    EXPECT_EQ(c.connection.port, 22);
    EXPECT_EQ(c.pty.width, 200);
    EXPECT_EQ(c.pty.height, 50);
    EXPECT_EQ(c.pty.term, "dumb");
    EXPECT_EQ(c.max_sessions, 10);
    EXPECT_EQ(c.session_inactivity_timeout, 1800);
    EXPECT_FALSE(c.connection.sudo_password.has_value());
    EXPECT_TRUE(c.extra.empty());
    EXPECT_FALSE(fs::exists(cfg.dir()));  // loading creates nothing
}

TEST(Config, PartialFileKeepsDefaultsForTheRest) {
    ScopedConfigDir cfg;
    // Covers a section with only some members, a null for an optional password, which counts as
    // not set, and settings missing altogether.
    write_config(R"({"pty": {"width": 120}, "connection": {"host": "h", "sudo_password": null}})");
    AppConfig c = load_config();
    EXPECT_EQ(c.pty.width, 120);
    EXPECT_EQ(c.pty.height, 50);
    EXPECT_EQ(c.connection.host, "h");
    EXPECT_EQ(c.connection.port, 22);
    EXPECT_FALSE(c.connection.sudo_password.has_value());
}

TEST(Config, SaveLoadRoundTripKeepsEveryFieldAndUnknownMembers) {
    ScopedConfigDir cfg;
    // The values differ from the defaults checked in NoFileGivesDefaults, for example port 2222
    // against 22, so a field dropped on the way would come back visibly changed.
    AppConfig c;
    // The braces fill members in declaration order, here and in the next two statements. Swapping
    // two members of the same type in the struct would compile and silently mix up these values.
    c.daemon = {"/run/x.sock", "127.0.0.2", 20000};
    c.connection = {"host.example", 2222, "user", "pw", "SHA256:abc", "/id", std::string("sudo\xc3\xa9")};
    c.pty = {80, 24, "xterm"};
    c.max_sessions = 3;
    c.sudo_prompt_pattern = "[sudo] password";
    c.default_server = "web";
    c.default_output_mode = "json";
    c.session_inactivity_timeout = 0;
    c.log_max_bytes = 1000;
    c.log_backup_count = 7;
    c.policy_encryption_key_source = "env";
    c.policy_signing_pubkey_file = "/pub";
    c.require_signed_policies = true;
    c.policy_dir = "/pol";
    c.policy_reload_interval = 2.5;
    c.recording_dir = "/rec";
    c.recording_hmac_key_source = "file";
    c.sso = json{{"issuer", "x"}};
    c.rbac = json{{"roles", json::array({"a"})}};
    c.extra["future_option"] = json{{"nested", json::array({1, 2.0, "z"})}};
    // An unknown member that is null must still be kept, which is why its presence is checked
    // after loading.
    c.extra["another"] = nullptr;

    save_config(c);
    // The settings include passwords, so only the owner may read the file or enter the directory.
    EXPECT_EQ(testing::file_mode(CONFIG_FILE()), 0600u);
    EXPECT_EQ(testing::file_mode(CONFIG_DIR()), 0700u);
    const std::string text = testing::read_all(CONFIG_FILE());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    AppConfig back = load_config();
    EXPECT_EQ(json_wire(config_to_json(back)), json_wire(config_to_json(c)));
    EXPECT_EQ(back.connection.sudo_password, std::optional<std::string>("sudo\xc3\xa9"));
    EXPECT_EQ(back.extra["future_option"], c.extra["future_option"]);
    EXPECT_TRUE(back.extra.contains("another"));

    // A second save of what was loaded changes nothing.
    save_config(back);
    EXPECT_EQ(testing::read_all(CONFIG_FILE()), text);
}

// A credential store that can be switched off, as a locked or unreachable
// keyring is.
class SwitchableStore : public ConfigSecretStore {
public:
    // Only available() looks at this flag. The other methods keep answering while it is false, so
    // the code under test has to ask available() itself.
    bool up = true;
    std::string pw;
    std::optional<std::string> sudo;
    bool available() override { return up; }
    bool store(const std::string& password, const std::optional<std::string>& sudo_password) override {
        pw = password;
        sudo = sudo_password;
        return true;
    }
    std::optional<std::string> password() override { return pw; }
    std::optional<std::string> sudo_password() override { return sudo; }
};

TEST(Config, ChangesWhileTheCredentialStoreIsUnreachableNeverLoseThePasswords) {
    ScopedConfigDir cfg;
    // The test keeps its own pointer so that it can flip the flag after handing the store over.
    auto store = std::make_shared<SwitchableStore>();
    set_config_secret_store(store);
    // The store is set globally, so it must be removed however the test ends. Declared after cfg,
    // this guard is destroyed first, while the configuration directory is still in place.
    struct Restore {
        ~Restore() { set_config_secret_store(nullptr); }
    } restore;
    update_config([](AppConfig& c) {
        c.connection.host = "h";
        c.connection.password = "login-pw";
        c.connection.sudo_password = "sudo-pw";
    });

    store->up = false;
    // Another setting: saved, the passwords stay where they are.
    update_config([](AppConfig& c) { c.max_sessions = 4; });
    // A password: refused, the file stays as it was.
    const std::string before = testing::read_all(CONFIG_FILE());
    // The new password cannot be stored, so the update must throw. Comparing the file with its
    // earlier content shows that the refusal left nothing half written.
    EXPECT_THROW(update_config([](AppConfig& c) { c.connection.sudo_password = "new"; }), ConfigError);
    EXPECT_EQ(testing::read_all(CONFIG_FILE()), before);

    store->up = true;
    // Once the store is back, both the setting changed during the outage and the original
    // passwords must be there.
    AppConfig c = load_config();
    EXPECT_EQ(c.max_sessions, 4);
    EXPECT_EQ(c.connection.password, "login-pw");
    EXPECT_EQ(c.connection.sudo_password, "sudo-pw");
}

TEST(Config, SavedModeIsPrivateEvenOverAWideFile) {
    ScopedConfigDir cfg;
    write_config("{}");
    ::chmod(CONFIG_FILE().c_str(), 0644);
    // Overwriting an existing file normally keeps its mode, so a save that relied on the mode used
    // at creation would leave 0644 here.
    save_config(AppConfig{});
    EXPECT_EQ(testing::file_mode(CONFIG_FILE()), 0600u);
}

TEST(Config, BadFilesRaiseConfigErrorNamingTheField) {
    struct Case {
        const char* text;
        const char* must_name;  // part of the message
    };
    // Types are checked strictly: text, true or 22.0 is not accepted for an integer. Nested fields
    // are named with their section, as in "daemon.tcp_port". The large port is 4294967296 + 22,
    // which cut to 32 bits would look like a valid 22.
    const Case cases[] = {
        {"{not json", "config.json"},
        {"", "config.json"},
        {"[1, 2]", "top level"},
        {R"({"max_sessions": "10"})", "max_sessions"},
        {R"({"max_sessions": 10.5})", "max_sessions"},
        {R"({"require_signed_policies": "yes"})", "require_signed_policies"},
        {R"({"policy_reload_interval": "30"})", "policy_reload_interval"},
        {R"({"log_max_bytes": true})", "log_max_bytes"},
        {R"({"daemon": {"tcp_port": "19222"}})", "daemon.tcp_port"},
        {R"({"daemon": []})", "daemon"},
        {R"({"connection": {"port": 22.0}})", "connection.port"},
        {R"({"connection": {"sudo_password": 5}})", "connection.sudo_password"},
        {R"({"pty": {"term": 1}})", "pty.term"},
        {R"({"pty": "wide"})", "pty"},
        // Integers that do not fit the field must not wrap round to another
        // value (4294967318 would otherwise become port 22).
        {R"({"connection": {"port": 4294967318}})", "connection.port"},
        {R"({"max_sessions": -9999999999})", "max_sessions"},
        {R"({"log_backup_count": 18446744073709551615})", "log_backup_count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedConfigDir cfg;
        write_config(c.text);
        try {
            load_config();
            // Reached only if load_config returns. Exceptions other than ConfigError are not
            // caught, so they fail the test as well.
            ADD_FAILURE() << "no ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.must_name), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace bf
