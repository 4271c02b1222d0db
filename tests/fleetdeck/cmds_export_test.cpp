// export: the summary, the folder list and the credential reminder around
// the archive the export component writes.
#include "fleetdeck/cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "servers/servers.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
