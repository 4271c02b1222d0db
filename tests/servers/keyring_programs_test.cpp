// runbolt, shipcrate and fleetdeck, run as a user runs them, on a profile
// that keeps its passwords in the OS keyring, against every way a keyring
// answers: the distribution's own Secret Service (unlocked, locked with
// nobody to answer its unlock prompt, locked with a prompt shown on a
// screen nobody looks at) and a stand-in (failing every call, gone, slow,
// never answering). A keyring that gives nothing is told in one warning
// line and the run goes on without its passwords, ending as the same run
// on a profile with none would; never with a crash, and within the
// keyring's own bound.
#include "support/fake_daemon.hpp"
#include "support/fake_keyring.hpp"
#include "support/process_fixture.hpp"
#include "support/real_keyring.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::optional<std::string>>;

struct Program {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<Program> PROGRAMS = {
    {"runbolt", {"--client-id", "t", "--server", "k", "true"}},
    {"shipcrate", {"--client-id", "t", "--server", "k", "download", "/srv/f", "/dev/null"}},
    {"fleetdeck", {"connect", "--client-id", "t", "--server", "k"}},
};

// Connects every profile and runs every command; refuses the rest.
FakeDaemon::Answer answer(const json& req) {
    if (req["type"] == "connect")
        return {{json{{"type", "connected"}, {"server", req["server"]}, {"host", "h"}, {"port", 22}, {"username", "u"}}}};
    if (req["type"] == "exec") return {{json{{"type", "done"}, {"exit_code", 0}}}};
    return {{json{{"type", "error"}, {"message", "not here"}}}};
}

// The profile "k", its passwords in the keyring (or in the file).
void write_profile(const FakeDaemon& d, bool in_keyring) {
    write_all(d.dir() / "servers.json",
              std::string(R"({"k": {"name": "k", "host": "h", "port": 22, "username": "u", "password": ")") +
                  (in_keyring ? "" : "file-pw") + R"(", "credentials_in_keyring": )" + (in_keyring ? "true" : "false") +
                  "}}");
}

Env env_for(const FakeDaemon& d, const std::optional<std::string>& bus) {
    Env e = d.env();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus;
    e["XDG_RUNTIME_DIR"] = std::nullopt;
    return e;
}

struct Outcome {
    RunResult run;
    std::optional<json> connect;  // the connect request the daemon got
    std::chrono::steady_clock::duration took{};
};

Outcome run_program(const Program& p, bool in_keyring, const std::optional<std::string>& bus) {
    FakeDaemon d(answer);
    write_profile(d, in_keyring);
    std::vector<std::string> argv = p.args;
    argv.insert(argv.begin(), program_path(p.name));
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    o.run = run_process(argv, env_for(d, bus), std::chrono::seconds(120));
    o.took = std::chrono::steady_clock::now() - start;
    for (const json& r : d.requests())
        if (r.value("type", "") == "connect") o.connect = r;
    return o;
}

// What each program does with a profile that has its password in the file:
// the status every keyring row must end with as well.
int control_status(const Program& p) {
    Outcome o = run_program(p, false, std::nullopt);
    EXPECT_TRUE(o.connect) << p.name << ": " << o.run.err;
    if (o.connect) {
        EXPECT_EQ((*o.connect)["password"], "file-pw") << p.name;
    }
    return o.run.status;
}

struct Row {
    const char* what;
    std::function<std::optional<std::string>()> bus;  // set up; no value: skipped
    std::string told;                                 // in the warning line
    std::string password = "";                        // in the connect request
};

// Each row set up once (in order: a row may build on the one before), then
// run by every program.
void run_rows(const std::vector<Row>& rows) {
    std::vector<int> control;
    for (const Program& p : PROGRAMS) {
        control.push_back(control_status(p));
        EXPECT_NE(control.back(), 128 + SIGABRT) << p.name;
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto bus = row.bus();
        if (!bus) continue;
        for (std::size_t i = 0; i < PROGRAMS.size(); ++i) {
            SCOPED_TRACE(PROGRAMS[i].name);
            Outcome o = run_program(PROGRAMS[i], true, bus);
            EXPECT_EQ(o.run.status, control[i]) << o.run.err;
            ASSERT_TRUE(o.connect) << o.run.err;
            EXPECT_EQ((*o.connect)["password"], row.password);
            if (!row.password.empty()) {
                EXPECT_EQ((*o.connect)["sudo_password"], "keyring-sudo");
            }
            if (row.told.empty()) {
                EXPECT_THAT(o.run.err, Not(HasSubstr("OS keyring"))) << o.run.err;
            } else {
                EXPECT_THAT(o.run.err, HasSubstr("The OS keyring did not give the password of 'k': " + row.told))
                    << o.run.err;
            }
            // Within the keyring's bound (5 s a lookup, the second one at
            // once after a first without answer), with room for a busy
            // machine; the bus's own 25 s would be far more.
            EXPECT_LT(o.took, std::chrono::seconds(20));
        }
    }
}

TEST(KeyringPrograms, TheDistributionsSecretService) {
    RealKeyring keyring;
    if (!keyring.why_not().empty()) GTEST_SKIP() << keyring.why_not();
    // Stored by fleetdeck itself, as a user does.
    {
        FakeDaemon d(answer);
        RunResult r = run_process({program_path("fleetdeck"), "server", "add", "--name", "k", "-H", "h", "-u", "u", "-P",
                                   "keyring-pw", "-s", "keyring-sudo", "--store"},
                                  env_for(d, keyring.address()));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_THAT(r.out, HasSubstr("(credentials in OS keyring)")) << r.out << r.err;
    }
    bool locked = false;
    const std::string address = keyring.address();
    run_rows({
        {"unlocked", [&]() -> std::optional<std::string> { return address; }, "", "keyring-pw"},
        {"locked, nobody to answer the unlock prompt",
         [&]() -> std::optional<std::string> {
             locked = keyring.lock();
             EXPECT_TRUE(locked);
             return locked ? std::optional<std::string>(address) : std::nullopt;
         },
         "it is locked"},
        {"locked, the unlock prompt never answered",
         [&]() -> std::optional<std::string> {
             if (!locked || !keyring.hold_prompts()) return std::nullopt;
             return address;
         },
         "it is locked"},
    });
    // Nothing ever asked to unlock it.
    EXPECT_EQ(keyring.prompts(), 0);
}

TEST(KeyringPrograms, AStandIn) {
    FakeKeyring failing;
    FakeKeyring gone;
    gone.release();
    FakeKeyring slow(std::chrono::seconds(10));
    if (!failing.ok()) GTEST_SKIP() << "dbus-daemon not available";
    run_rows({
        {"every call fails", [&]() -> std::optional<std::string> { return failing.address(); },
         "the keyring is locked"},
        {"no keyring on the bus", [&]() -> std::optional<std::string> { return gone.address(); },
         "no keyring answers on the session bus"},
        {"answers after 10 s", [&]() -> std::optional<std::string> { return slow.address(); }, "no answer within 5 s"},
    });
    EXPECT_GT(failing.calls(), 0);
    EXPECT_GT(slow.calls(), 0);
}

// A keyring that never answers: the run gives up at the bound, and SIGTERM
// or Ctrl-C during the wait ends it at once, as they end any other wait.
TEST(KeyringPrograms, AKeyringThatNeverAnswersIsBoundedAndInterruptible) {
    FakeKeyring silent(FakeKeyring::NEVER);
    if (!silent.ok()) GTEST_SKIP() << "dbus-daemon not available";
    for (const Program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        {
            SCOPED_TRACE("left alone");
            Outcome o = run_program(p, true, silent.address());
            EXPECT_EQ(o.run.status, control_status(p)) << o.run.err;
            EXPECT_THAT(o.run.err, HasSubstr("The OS keyring did not give the password of 'k': no answer within 5 s"));
            EXPECT_LT(o.took, std::chrono::seconds(20));
        }
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(sig);
            FakeDaemon d(answer);
            write_profile(d, true);
            std::vector<std::string> argv = p.args;
            argv.insert(argv.begin(), program_path(p.name));
            const int before = silent.calls();
            TempDir t;
            const auto log = t.path() / "out";
            pid_t pid = start_process(argv, env_for(d, silent.address()), log);
            // Its lookup is held by the keyring.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (silent.calls() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GT(silent.calls(), before) << read_all(log);
            ::kill(pid, sig);
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            const std::string text = read_all(log);
            EXPECT_EQ(status, 128 + sig) << text;
            // Ended by the signal, not by the bound.
            EXPECT_THAT(text, Not(HasSubstr("no answer within"))) << text;
            if (std::string(p.name) != "fleetdeck") {
                EXPECT_THAT(text, HasSubstr("Error: Interrupted.")) << text;
            }
            EXPECT_TRUE(d.requests().empty()) << "went on after the signal";
        }
    }
}

}  // namespace
}  // namespace bf::testing
