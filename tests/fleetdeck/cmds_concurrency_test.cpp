// Several fleetdeck processes changing the same local state at once: the
// configuration, the policy key and the files sealed under it, and a
// principal's certificate. Every change that reports success stays, and
// nothing is left that the current key or certificate cannot open.
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include "core/config.hpp"
#include "core/jsonform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

class ConcurrentFleetdeck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program_path("fleetdeck"))) GTEST_SKIP() << "fleetdeck program not built";
    }
    fs::path home() const { return tmp_.path(); }
    fs::path config_dir() const { return home() / ".brackenfold"; }
    RunResult fleetdeck(std::vector<std::string> args) {
        args.insert(args.begin(), program_path("fleetdeck"));
        // No session bus: the OS keyring is unavailable, as on a server.
        return run_process(args, {{"HOME", home().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                  {"XDG_RUNTIME_DIR", std::nullopt}});
    }
    // Runs all of them at the same time; their outcomes in the same order.
    std::vector<RunResult> together(const std::vector<std::vector<std::string>>& runs) {
        std::vector<RunResult> out(runs.size());
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < runs.size(); ++i) ts.emplace_back([&, i] { out[i] = fleetdeck(runs[i]); });
        for (auto& t : ts) t.join();
        return out;
    }
    json config() { return json_parse(read_all(config_dir() / "config.json")); }

    TempDir tmp_;
};

TEST_F(ConcurrentFleetdeck, ConfigurationChangesMadeAtOnceAllStay) {
    for (const char* p : {"p0", "p1"}) ASSERT_EQ(fleetdeck({"server", "add", "--name", p, "-H", "h", "-u", "u"}).status, 0);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string n = std::to_string(trial);
        auto r = together({{"server", "set-default", trial % 2 ? "p1" : "p0"},
                           {"set-sudo-password", "sudo-" + n},
                           {"save-config", "-H", "host-" + n, "-u", "user-" + n}});
        for (const auto& x : r) ASSERT_EQ(x.status, 0) << x.out << x.err;
        json c = config();
        EXPECT_EQ(c["default_server"], trial % 2 ? "p1" : "p0");
        EXPECT_EQ(c["connection"]["sudo_password"], "sudo-" + n);
        EXPECT_EQ(c["connection"]["host"], "host-" + n);
        EXPECT_EQ(c["connection"]["username"], "user-" + n);
    }
}

class ConcurrentPolicy : public ConcurrentFleetdeck {
protected:
    void SetUp() override {
        ConcurrentFleetdeck::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(fleetdeck({"policy", "keygen"}).status, 0);
        fs::create_directories(policies());
        fs::create_directories(plain());
    }
    fs::path policies() const { return config_dir() / "policies"; }
    fs::path plain() const { return home() / "plain"; }
    // Encrypts a new policy named `name` into the policy folder.
    std::vector<std::string> encrypt(const std::string& name) {
        write_all(plain() / (name + ".json"), R"({"rules": [")" + name + R"("]})");
        return {"policy", "encrypt", "--input", (plain() / (name + ".json")).string(), "--output",
                (policies() / (name + ".policy.enc")).string()};
    }
    // Every encrypted policy of the folder opens with the current key and
    // holds what was sealed; no staging copies are left.
    void expect_all_open(std::size_t count) {
        std::size_t seen = 0;
        for (const auto& e : fs::directory_iterator(policies())) {
            const std::string name = e.path().filename().string();
            EXPECT_THAT(name, ::testing::EndsWith(".policy.enc")) << "left over";
            ++seen;
            RunResult d = fleetdeck({"policy", "decrypt", "--input", e.path().string()});
            EXPECT_EQ(d.status, 0) << name << ": " << d.err;
            EXPECT_THAT(d.out, ::testing::HasSubstr(name.substr(0, name.size() - 11))) << name;
        }
        EXPECT_EQ(seen, count);
    }
};

TEST_F(ConcurrentPolicy, TwoRotationsAtOnceLeaveEveryFileReadable) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(fleetdeck(encrypt("base" + std::to_string(i))).status, 0);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        for (const auto& x : together({{"policy", "rotate-key", "--re-encrypt"}, {"policy", "rotate-key", "--re-encrypt"}}))
            EXPECT_EQ(x.status, 0) << x.err;
        expect_all_open(5);
    }
}

TEST_F(ConcurrentPolicy, RotationBesideEncryptionLeavesEveryFileReadable) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(fleetdeck(encrypt("base" + std::to_string(i))).status, 0);
    std::size_t files = 2;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<std::vector<std::string>> runs = {{"policy", "rotate-key", "--re-encrypt"}};
        for (int i = 0; i < 3; ++i) runs.push_back(encrypt("new" + std::to_string(trial) + "-" + std::to_string(i)));
        for (const auto& x : together(runs)) EXPECT_EQ(x.status, 0) << x.err;
        files += 3;
        expect_all_open(files);
    }
}

TEST_F(ConcurrentFleetdeck, SigningOnePrincipalAtOnceGivesOneMatchingSet) {
    ASSERT_EQ(fleetdeck({"ca", "init"}).status, 0);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        for (const auto& x : together({{"ca", "sign", "--principal", "ops"},
                                       {"ca", "sign", "--principal", "ops"},
                                       {"ca", "sign", "--principal", "ops"}}))
            EXPECT_EQ(x.status, 0) << x.out << x.err;
        const fs::path certs = config_dir() / "certs";
        // The certificate certifies the public key that stands beside it.
        RunResult pub = run_process({"/usr/bin/ssh-keygen", "-l", "-f", (certs / "ops_key.pub").string()});
        RunResult cert = run_process({"/usr/bin/ssh-keygen", "-L", "-f", (certs / "ops_key-cert.pub").string()});
        ASSERT_EQ(pub.status, 0) << pub.err;
        ASSERT_EQ(cert.status, 0) << cert.err;
        const std::string fp = pub.out.substr(pub.out.find("SHA256:"), 50);
        EXPECT_THAT(cert.out, ::testing::HasSubstr(fp.substr(0, fp.find(' '))));
        RunResult derived = run_process({"/usr/bin/ssh-keygen", "-y", "-f", (certs / "ops_key").string()});
        EXPECT_EQ(derived.out.substr(0, 80), read_all(certs / "ops_key.pub").substr(0, 80));
        for (const auto& e : fs::directory_iterator(certs))
            EXPECT_THAT(e.path().filename().string(), ::testing::StartsWith("ops_key")) << "left over";
    }
}

}  // namespace
}  // namespace bf::testing
