// The portable ZIP export read back with libzip: what goes in, under which
// names, and that no credential, private key or the daemon's secret does.
#include "export/portable_export.hpp"

#include "core/config.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

using namespace bf;
using namespace bf::testing;

namespace {

void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    write_all(p, data);
}

std::map<std::string, std::string> read_zip(const fs::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << "zip_open error " << err;
    std::map<std::string, std::string> entries;
    if (!za) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (st.size) zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        entries[st.name] = data;
    }
    zip_close(za);
    return entries;
}

class PortableExport : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(cfg_.dir());
        add_server({.name = "web", .host = "web.example.com", .port = 2222, .username = "deploy",
                    .password = "PROFILE-PASSWORD", .sudo_password = "SUDO-PASSWORD", .identity_file = "/k/id ed"});
        add_server({.name = "db", .host = "10.0.0.5", .username = "admin", .password = "DB-PASSWORD",
                    .agent_forwarding = true});
        add_group("prod", {"web", "db"});
        AppConfig c;
        c.default_server = "web";
        c.connection.host = "legacy";
        c.connection.password = "CONFIG-PASSWORD";
        c.connection.sudo_password = "CONFIG-SUDO";
        c.sso = json{{"provider", "oidc"}, {"client_id", "app"}, {"client_secret", "SSO-SECRET"}};
        c.rbac = json{{"enabled", true}, {"users", {{"ann", {{"role", "admin"}, {"token_hash", "TOKEN-HASH"}}}}}};
        save_config(c);
        put(cfg_.dir() / "ipc_secret", std::string(64, 'f'));

        put(cfg_.dir() / "ca" / "ca_key", PRIVATE_KEY);
        put(cfg_.dir() / "ca" / "ca_key.pub", "ssh-ed25519 AAAACA Brackenfold CA\n");
        put(cfg_.dir() / "certs" / "alice", PRIVATE_KEY);
        put(cfg_.dir() / "certs" / "alice.pub", "ssh-ed25519 AAAAUSER alice\n");
        put(cfg_.dir() / "certs" / "alice-cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAACERT alice\n");
        // A private key dressed as a public one stays out too.
        put(cfg_.dir() / "certs" / "odd.pub", PRIVATE_KEY);

        put(cfg_.dir() / "policies" / "base.json", "{\"name\":\"base\"}\n");
        put(cfg_.dir() / "policies" / "team.policy.enc", "ENC");
        put(cfg_.dir() / "policies" / "README.txt", "notes");
        put(outside_.path() / "id_rsa", PRIVATE_KEY);
        fs::create_symlink(outside_.path() / "id_rsa", cfg_.dir() / "policies" / "stolen.json");

        put(cfg_.dir() / "recordings" / "s1.sshrec", "REC1");
        put(cfg_.dir() / "recordings" / "hmac.key", "RECORDING-HMAC-KEY");
    }
    fs::path out() const { return outside_.path() / "export.zip"; }

    static inline const std::string PRIVATE_KEY =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nPRIVATE-KEY-MATERIAL\n-----END OPENSSH PRIVATE KEY-----\n";
    ScopedConfigDir cfg_;
    TempDir outside_;
};

TEST_F(PortableExport, ArchiveHoldsTheDataAndNoSecret) {
    ExportResult r = export_data(out().string(), true, true);
    EXPECT_EQ(r.file_path, out().string());
    EXPECT_EQ(r.server_count, 2);
    EXPECT_EQ(r.policy_count, 2);
    EXPECT_EQ(r.recording_count, 1);
    EXPECT_TRUE(r.has_ca);
    EXPECT_TRUE(r.has_openssh_config);
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{
                  "The CA private key was not exported; copy it separately if the new tool must sign certificates "
                  "with this CA.",
                  "Skipped symbolic link " + (cfg_.dir() / "policies" / "stolen.json").string()}));
    EXPECT_EQ(file_mode(out()), 0600);

    auto entries = read_zip(out());
    std::vector<std::string> names;
    for (const auto& [n, d] : entries) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"ca/ca_key.pub", "ca/certs/alice-cert.pub", "ca/certs/alice.pub",
                                               "config/config.json", "openssh/config", "policies/base.json",
                                               "policies/team.policy.enc", "profiles/groups.json",
                                               "profiles/servers.json", "recordings/s1.sshrec"}));
    for (const auto& [name, data] : entries) {
        SCOPED_TRACE(name);
        for (const std::string& secret :
             {std::string("PASSWORD"), std::string("CONFIG-SUDO"), std::string("SSO-SECRET"),
              std::string("TOKEN-HASH"), std::string("PRIVATE"), std::string(64, 'f'),
              std::string("RECORDING-HMAC-KEY")})
            EXPECT_EQ(data.find(secret), std::string::npos) << secret;
    }
    json servers = json::parse(entries["profiles/servers.json"]);
    EXPECT_EQ(json_wire(servers["web"]),
              R"({"host":"web.example.com","port":2222,"username":"deploy","hostkey_fingerprint":"",)"
              R"("identity_file":"/k/id ed","sudo_prompt_pattern":"","auth_mode":"","cert_key_path":"",)"
              R"("cert_deployed":false,"agent_forwarding":false})");
    EXPECT_EQ(json::parse(entries["profiles/groups.json"]), json::parse(R"({"prod":["web","db"]})"));
    json config = json::parse(entries["config/config.json"]);
    EXPECT_EQ(config["default_server"], "web");
    EXPECT_EQ(config["connection"]["host"], "legacy");
    EXPECT_FALSE(config["connection"].contains("password"));
    EXPECT_EQ(json_wire(config["sso"]), R"({"provider":"oidc","client_id":"app"})");
    EXPECT_EQ(entries["openssh/config"],
              "# OpenSSH client configuration generated from Brackenfold server profiles.\n"
              "# Passwords are not included.\n"
              "\nHost web\n    HostName web.example.com\n    Port 2222\n    User deploy\n"
              "    IdentityFile \"/k/id ed\"\n"
              "\nHost db\n    HostName 10.0.0.5\n    Port 22\n    User admin\n    ForwardAgent yes\n");
}

TEST_F(PortableExport, OptionsLeaveOutPoliciesAndRecordings) {
    ExportResult r = export_data(out().string(), false, false);
    EXPECT_EQ(r.policy_count, 0);
    EXPECT_EQ(r.recording_count, 0);
    for (const auto& [name, d] : read_zip(out())) {
        EXPECT_NE(name.rfind("policies/", 0), 0u) << name;
        EXPECT_NE(name.rfind("recordings/", 0), 0u) << name;
    }
}

TEST(PortableExportPieces, OpenSshConfigLeavesOutWhatOpenSshWouldMisread) {
    json profiles = json::parse(R"({
        "ok": {"host": "h", "port": 22, "username": "u%n", "identity_file": ""},
        "inject": {"host": "h\n    ProxyCommand touch /tmp/x", "port": 22, "username": "u"},
        "quote": {"host": "h", "port": 22, "username": "a\"b"},
        "bad name*": {"host": "h", "port": 22, "username": "u"},
        "nohost": {"host": "", "port": 22}
    })");
    std::vector<std::string> warnings;
    int hosts = 0;
    std::string text = openssh_config_text(profiles, warnings, hosts);
    EXPECT_EQ(hosts, 1);
    // OpenSSH takes a User value as written: no "%" token in it.
    EXPECT_NE(text.find("\nHost ok\n    HostName h\n    Port 22\n    User u%n\n"), std::string::npos);
    EXPECT_EQ(text.find("ProxyCommand"), std::string::npos);
    EXPECT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0], "Profile 'inject' left out of the OpenSSH config: a value has characters OpenSSH cannot read.");
}

TEST(PortableExportPieces, OpenSshConfigTakesProfileNamesItReadsBackAsOneHost) {
    // Profile names are any text; a Host line splits at blanks and takes
    // "*", "?" and "!" as patterns, so such names stay out with a warning.
    json profiles = json::object();
    for (const char* name : {"m\u00fcller", "~tilde", "web1 web2", "", "a*b", "../../x"})
        profiles[name] = {{"host", "h"}, {"port", 22}, {"username", "u"}};
    std::vector<std::string> warnings;
    int hosts = 0;
    std::string text = openssh_config_text(profiles, warnings, hosts);
    EXPECT_EQ(hosts, 3);
    for (const char* written : {"\nHost m\u00fcller\n", "\nHost ~tilde\n", "\nHost ../../x\n"})
        EXPECT_NE(text.find(written), std::string::npos) << written;
    EXPECT_EQ(text.find("web1"), std::string::npos);
    EXPECT_EQ(warnings.size(), 3u);
}

TEST(PortableExportPieces, RedactConfigDropsCredentialMembersAtAnyDepth) {
    json in = json::parse(R"({"a": 1, "password": "x", "nested": {"sudo_password": "x", "api_token": "x",
        "hmac_key": "x", "recording_hmac_key_source": "keyring", "policy_signing_pubkey_file": "/p",
        "list": [{"client_secret": "x", "keep": true}]}})");
    EXPECT_EQ(json_wire(redact_config(in)),
              R"({"a":1,"nested":{"recording_hmac_key_source":"keyring","policy_signing_pubkey_file":"/p",)"
              R"("list":[{"keep":true}]}})");
}

TEST_F(PortableExport, UnwritableOutputRaisesAndLeavesNothing) {
    const fs::path target = outside_.path() / "missing" / "x.zip";
    EXPECT_THROW(export_data(target.string()), std::system_error);
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

// Recordings go into the archive file as it is written, one piece at a time:
// the peak grows by far less than the recordings' size (held whole, they
// cost about three times their size).
TEST_F(PortableExport, RecordingsAreStreamedIntoTheArchive) {
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');  // incompressible, so the archive is as large as its input
    for (auto& c : block) c = static_cast<char>(rng());
    const int files = 3, blocks = 24;  // 72 MiB of recordings
    for (int f = 0; f < files; ++f) {
        std::ofstream o(cfg_.dir() / "recordings" / ("big" + std::to_string(f) + ".sshrec"), std::ios::binary);
        for (int b = 0; b < blocks; ++b) o.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before_kb = status_kb(::getpid(), "VmHWM");
    ExportResult r = export_data(out().string(), true, true);
    const long peak_kb = status_kb(::getpid(), "VmHWM");
    EXPECT_EQ(r.recording_count, files + 1);
    EXPECT_EQ(file_mode(out()), 0600u);
    if (kMemoryBoundsHold) {
        EXPECT_LT(peak_kb - before_kb, 16 * 1024) << "peak grew by " << peak_kb - before_kb << " kB";
    }

    const auto entries = read_zip(out());
    const std::string& big = entries.at("recordings/big2.sshrec");
    ASSERT_EQ(big.size(), block.size() * blocks);
    EXPECT_EQ(big.compare(big.size() - block.size(), block.size(), block), 0);
    EXPECT_EQ(entries.at("recordings/s1.sshrec"), "REC1");
    // Nothing is left beside the archive.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(outside_.path())) beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"export.zip", "id_rsa"}));
}

// Entries are deflated at gzip's usual level, not the slowest: the local
// header's deflate option bits say "normal" (libzip marks its level there).
TEST_F(PortableExport, EntriesAreDeflatedAtTheUsualLevel) {
    std::string text;
    for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of a session\n";
    put(cfg_.dir() / "recordings" / "text.sshrec", text);
    export_data(out().string(), true, true);
    const std::string archive = read_all(out());
    const std::string name = "recordings/text.sshrec";
    std::size_t at = 0;
    bool found = false;
    auto u16 = [&](std::size_t p) {
        return static_cast<unsigned>(static_cast<unsigned char>(archive[p])) |
               static_cast<unsigned>(static_cast<unsigned char>(archive[p + 1])) << 8;
    };
    while ((at = archive.find(std::string("PK\x03\x04", 4), at)) != std::string::npos && at + 30 <= archive.size()) {
        const unsigned name_len = u16(at + 26);
        if (archive.compare(at + 30, name_len, name) == 0) {
            found = true;
            EXPECT_EQ(u16(at + 8), static_cast<unsigned>(ZIP_CM_DEFLATE));
            EXPECT_EQ(u16(at + 6) & 0x6u, 0u) << "deflate option bits " << (u16(at + 6) & 0x6u);
            break;
        }
        at += 4;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(read_zip(out()).at(name), text);
}

}  // namespace
