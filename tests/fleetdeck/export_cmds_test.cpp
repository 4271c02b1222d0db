// export: the summary, the folder list and the credential reminder around
// the archive the export component writes.
#include "fleetdeck/cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "core/jsonform.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <sstream>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;

namespace {

const std::string FOLDERS =
    "\nThe ZIP archive contains:\n"
    "  profiles/      — Server profiles (credentials excluded)\n"
    "  ca/            — CA keys and signed certificates\n"
    "  policies/      — Policy configurations (Brackenfold-specific)\n"
    "  config/        — Daemon configuration\n"
    "  openssh/config — OpenSSH-compatible config for basic SSH access\n";
const std::string RECORDINGS_LINE = "  recordings/    — Session recordings\n";
const std::string REMINDER =
    "\nCredentials are NOT included (security policy).\nAfter migration, re-enter passwords in your new tool.\n";

class ExportCmd : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(cfg_.dir()); }
    json args(bool recordings, bool policies) const {
        return {{"command", "export"}, {"output", out().string()}, {"include_recordings", recordings},
                {"include_policies", policies}};
    }
    std::filesystem::path out() const { return tmp_.path() / "all.zip"; }
    ScopedConfigDir cfg_;
    TempDir tmp_;
};

TEST_F(ExportCmd, PrintsSummaryFoldersAndReminder) {
    add_server({.name = "web", .host = "h", .username = "u", .password = "pw"});
    std::filesystem::create_directories(cfg_.dir() / "policies");
    write_all(cfg_.dir() / "policies" / "p.json", "{}");
    std::filesystem::create_directories(cfg_.dir() / "recordings");
    write_all(cfg_.dir() / "recordings" / "a.sshrec", "x");
    const std::string head = "Data exported to: " + out().string() + "\n  Server profiles: 1\n";
    struct Case {
        bool recordings, policies;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, true,
         head + "  Policies:        1\n  Recordings:      0\n  CA certificates: no\n  OpenSSH config:  yes\n" + FOLDERS +
             REMINDER},
        // The folder list names policies/ even when they were left out.
        {true, false,
         head + "  Policies:        0\n  Recordings:      1\n  CA certificates: no\n  OpenSSH config:  yes\n" + FOLDERS +
             RECORDINGS_LINE + REMINDER},
    };
    for (const auto& c : cases) {
        auto o = run_cmd(SUBCOMMAND_MAP().at("export"), args(c.recordings, c.policies));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.expected);
        EXPECT_TRUE(std::filesystem::exists(out()));
    }
}

TEST_F(ExportCmd, WarningsFollowTheSummary) {
    std::filesystem::create_directories(cfg_.dir() / "ca");
    write_all(cfg_.dir() / "ca" / "ca_key", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    write_all(cfg_.dir() / "ca" / "ca_key.pub", "ssh-ed25519 AAAA CA\n");
    auto o = run_cmd(SUBCOMMAND_MAP().at("export"), args(false, true));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Data exported to: " + out().string() +
                         "\n  Server profiles: 0\n  Policies:        0\n  Recordings:      0\n  CA certificates: yes\n"
                         "  OpenSSH config:  no\n\nWarnings:\n  - The CA private key was not exported; copy it "
                         "separately if the new tool must sign certificates with this CA.\n" +
                         FOLDERS + REMINDER);
}

TEST_F(ExportCmd, AFailedExportPrintsNothingAndExits1) {
    json a = args(false, true);
    a["output"] = (tmp_.path() / "no" / "such" / "dir.zip").string();
    auto o = run_cmd(SUBCOMMAND_MAP().at("export"), a);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, ::testing::StartsWith("Error: "));
}

// ------------------------------------------------ the real program

class ExportProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(program_path("fleetdeck"))) GTEST_SKIP() << "fleetdeck program not built";
        std::filesystem::create_directories(dir());
    }
    std::filesystem::path dir() const { return home_.path() / ".brackenfold"; }
    std::filesystem::path zip() const { return home_.path() / "all.zip"; }
    RunResult fleetdeck(std::vector<std::string> args) {
        args.insert(args.begin(), program_path("fleetdeck"));
        return run_process(args, {{"HOME", home_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                           std::chrono::seconds(120));
    }
    TempDir home_;
};

std::string zip_entry(const std::filesystem::path& path, const std::string& name) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return "";
    std::string data;
    zip_stat_t st;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) {
        data.resize(st.size);
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        if (f && st.size) zip_fread(f, data.data(), st.size);
        if (f) zip_fclose(f);
    }
    zip_close(za);
    return data;
}

// What OpenSSH makes of one host of a configuration file: its "ssh -G" lines.
std::map<std::string, std::string> ssh_reads(const std::string& ssh, const std::filesystem::path& config,
                                             const std::string& host, int& status) {
    RunResult r = run_process({ssh, "-G", "-F", config.string(), "--", host}, {}, std::chrono::seconds(60));
    status = r.status;
    std::map<std::string, std::string> seen;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        seen.emplace(line.substr(0, sp), line.substr(sp + 1));  // the first of repeated keys
    }
    return seen;
}

// The OpenSSH file of the archive is read by OpenSSH itself: every host it
// holds reads back with the profile's values, and a profile that OpenSSH
// would refuse (which stops ssh for every host) is left out with a warning.
TEST_F(ExportProgram, OpenSshConfigReadsBackInOpenSsh) {
    const std::string ssh = "/usr/bin/ssh";
    if (!std::filesystem::exists(ssh)) GTEST_SKIP() << "no OpenSSH client";
    struct Case {
        std::string name, host;
        json port;
        std::string user, identity;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"plain", "plain.example", 2222, "deploy", "", true},
        {"spaced", "spaced.example", 22, "svc", "/keys/id ed", true},
        {"hash-user", "h.example", 22, "#ops", "", true},
        {"percent", "p%x.example", 22, "a%b", "", true},
        {"backslash", "b.example", 22, "dom\\user", "/keys/a\\b", true},
        {"#hash-name", "n.example", 22, "u", "", true},
        {"port-high", "x.example", 70000, "u", "", false},
        {"port-zero", "x.example", 0, "u", "", false},
        {"port-negative", "x.example", -5, "u", "", false},
        {"quote-host", "h'x.example", 22, "u", "", false},
        {"quote-user", "x.example", 22, "o'brien", "", false},
        {"env-identity", "x.example", 22, "u", "/keys/${HOME}/id", false},
    };
    json store = json::object();
    for (const auto& c : cases)
        store[c.name] = {{"host", c.host}, {"port", c.port}, {"username", c.user}, {"identity_file", c.identity}};
    write_all(dir() / "servers.json", json_pretty(store) + "\n");

    RunResult r = fleetdeck({"export", "--output", zip().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto config = home_.path() / "openssh_config";
    write_all(config, zip_entry(zip(), "openssh/config"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool warned = r.out.find("  - Profile '" + c.name + "' left out of the OpenSSH config: ") !=
                            std::string::npos;
        EXPECT_EQ(warned, !c.kept) << r.out;
        if (!c.kept) continue;
        int status = -1;
        auto seen = ssh_reads(ssh, config, c.name, status);
        ASSERT_EQ(status, 0) << "ssh could not read the file";
        EXPECT_EQ(seen["hostname"], c.host);
        EXPECT_EQ(seen["port"], c.port.dump());
        EXPECT_EQ(seen["user"], c.user);
        if (!c.identity.empty()) {
            EXPECT_EQ(seen["identityfile"], c.identity);
        }
    }
}

// A store that cannot be read reads as empty: the export refuses instead of
// writing an archive that looks complete and holds none of it.
TEST_F(ExportProgram, RefusesDamagedStores) {
    struct Case {
        const char* file;
        const char* content;
        std::string error_start;
    } cases[] = {
        {"servers.json", "{\"web\": {\"host\": ", "Error: Profile store " + (dir() / "servers.json").string() +
                                                      " is not valid JSON ("},
        {"servers.json", "[]", "Error: Profile store " + (dir() / "servers.json").string() +
                                   " does not hold a JSON object; not exporting an archive without it. Repair the "
                                   "file or move it aside.\n"},
        {"server_groups.json", "{\"g\": ", "Error: Server group file " + (dir() / "server_groups.json").string() +
                                               " is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.content);
        std::filesystem::remove(dir() / "servers.json");
        std::filesystem::remove(dir() / "server_groups.json");
        write_all(dir() / c.file, c.content);
        RunResult r = fleetdeck({"export", "--output", zip().string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.error_start, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("; not exporting an archive without it."), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(zip()));
    }
}

}  // namespace
