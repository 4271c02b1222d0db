// What the built programs do at start on a machine they share with others:
// no code is loaded from the folder they are started in, a library that
// cannot be loaded does not abort them, and a crash leaves no core file
// with the secrets they hold.
#include "core/shellword.hpp"
#include "support/fake_daemon.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef BRK_PLANTED_MODULE
#error "BRK_PLANTED_MODULE must name the planted keyring module"
#endif
#ifndef BRK_NO_ICU_PRELOAD
#error "BRK_NO_ICU_PRELOAD must name the library that hides ICU"
#endif

namespace bf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string sh_quote(const std::string& s) { return bf::shell_quote_always(s); }

std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + sh_quote(a);
    return out;
}

const std::string BIN_DIR = fs::path(program_path("runbolt")).parent_path().string();

// A HOME whose configuration keeps the saved connection's passwords in the
// OS keyring: loading it asks the keyring, so the keyring module is loaded
// before anything needs a daemon.
fs::path keyring_home(const fs::path& root) {
    fs::path home = root / "home";
    fs::create_directories(home / ".brackenfold");
    write_all(home / ".brackenfold" / "config.json",
              R"({"connection": {"host": "h", "username": "u", "passwords_in_keyring": true}})");
    return home;
}

void plant(const fs::path& where, mode_t mode = 0644) {
    fs::create_directories(where.parent_path());
    fs::copy_file(BRK_PLANTED_MODULE, where, fs::copy_options::overwrite_existing);
    ::chmod(where.c_str(), mode);
}

struct ProgramRun {
    const char* program;
    std::vector<std::string> args;
};

const std::vector<ProgramRun> CLIENTS = {
    {"runbolt", {"--server", "web", "--client-id", "t", "true"}},
    {"shipcrate", {"--client-id", "t", "--server", "web", "upload", "/dev/null", "/tmp/x"}},
};

TEST(ProgramStart, AKeyringModulePlantedInTheCurrentFolderIsNeverLoaded) {
    for (const auto& c : CLIENTS) {
        SCOPED_TRACE(c.program);
        TempDir t;
        const fs::path cwd = t.path() / "work";
        // Both names a program started through PATH used to try.
        plant(cwd / "lib" / "libcredentials_secret.so");
        plant(cwd / "libcredentials_secret.so");
        const fs::path marker = t.path() / "loaded";
        // Started by name through PATH, as a user types it: argv[0] is
        // relative.
        RunResult r = run_process({"/bin/sh", "-c", "cd " + sh_quote(cwd.string()) + " && exec " + c.program +
                                                        joined_args(c.args)},
                                  {{"PATH", BIN_DIR + ":/usr/bin:/bin"},
                                   {"HOME", keyring_home(t.path()).string()},
                                   {"BRK_PLANTED_MARKER", marker.string()}});
        EXPECT_FALSE(fs::exists(marker)) << "the planted module ran: " << r.err;
        EXPECT_EQ(r.status, 3) << r.err;  // went on to look for the daemon
    }
}

// A copy of the program in a folder of the test's own, the module in the
// library folder beside it: that is where the program looks.
TEST(ProgramStart, TheModuleBesideTheProgramLoadsOnlyWhenNoOneElseCanChangeIt) {
    struct Case {
        const char* what;
        mode_t module_mode, folder_mode;
        bool loads;
    } cases[] = {
        {"owner-only writable", 0644, 0755, true},
        {"module writable by others", 0666, 0755, false},
        {"module writable by the group", 0664, 0755, false},
        {"folder writable by others", 0644, 0777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        ::chmod(t.path().c_str(), 0755);
        fs::create_directories(t.path() / "bin");
        fs::copy_file(program_path("runbolt"), t.path() / "bin" / "runbolt");
        const fs::path module = t.path() / "lib" / "libcredentials_secret.so";
        plant(module, c.module_mode);
        ::chmod(module.parent_path().c_str(), c.folder_mode);
        const fs::path marker = t.path() / "loaded";
        RunResult r = run_process({(t.path() / "bin" / "runbolt").string(), "--server", "web", "--client-id", "t", "true"},
                                  {{"HOME", keyring_home(t.path()).string()}, {"BRK_PLANTED_MARKER", marker.string()}});
        EXPECT_EQ(fs::exists(marker), c.loads) << r.err;
        if (!c.loads) {
            // Named in a warning, instead of a later "no credentials given".
            EXPECT_THAT(r.err, HasSubstr("OS keyring module " + module.string() + " not loaded: "));
            EXPECT_THAT(r.err, HasSubstr("writable by"));
        }
    }
}

TEST(ProgramStart, WithoutIcuANonAsciiDigitIsRefusedNotAborted) {
    for (const char* program : {"runbolt", "shipcrate"}) {
        SCOPED_TRACE(program);
        TempDir t;
        std::vector<std::string> argv = {program_path(program)};
        if (std::string(program) == "runbolt")
            argv.insert(argv.end(), {"--timeout", "\xd9\xa3", "--client-id", "t", "true"});  // Arabic-Indic three
        else
            argv.insert(argv.end(), {"--daemon-port", "\xd9\xa3", "--client-id", "t", "download", "/a", "/b"});
        // A sanitizer build's runtime must otherwise be the first library.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        RunResult hidden = run_process(argv, {{"HOME", t.path().string()},
                                              {"LD_PRELOAD", BRK_NO_ICU_PRELOAD},
                                              {"ASAN_OPTIONS", asan_options}});
        EXPECT_NE(hidden.status, 128 + SIGABRT) << hidden.err;
        EXPECT_EQ(hidden.status, 2) << hidden.err;  // a usage error
        EXPECT_THAT(hidden.err, HasSubstr("cannot be loaded"));
        EXPECT_THAT(hidden.err, HasSubstr("error: argument"));
        EXPECT_THAT(hidden.err, HasSubstr("(got '\\u0663')"));
        // With ICU the same digit is read as 3.
        RunResult with_icu = run_process(argv, {{"HOME", t.path().string()}});
        EXPECT_EQ(with_icu.status, 3) << with_icu.err;  // no daemon here
    }
}

// ---- core dumps ----

// Runs `command` in `dir` with core files allowed (as large as the system
// lets them be), then kills it with SIGABRT once `ready` holds; true when
// the kernel reports a core dump or a core file appears in `dir`.
bool dumps_core(const fs::path& dir, const std::string& command, const std::map<std::string, std::optional<std::string>>& env,
                const std::function<bool()>& ready) {
    pid_t pid = start_process({"/bin/sh", "-c", "ulimit -c unlimited 2>/dev/null; cd " + sh_quote(dir.string()) +
                                                    " && exec " + command},
                              env, dir.parent_path() / (dir.filename().string() + ".log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ready()) << command << " did not get ready";
    ::kill(pid, SIGABRT);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(st)) << command;
    bool file = false;
    for (const auto& e : fs::directory_iterator(dir)) file = file || e.path().filename().string().rfind("core", 0) == 0;
    return (WIFSIGNALED(st) && WCOREDUMP(st)) || file;
}

class CoreDumps : public ::testing::Test {
protected:
    void SetUp() override {
        // Whether this machine writes core files at all: a program that
        // does nothing about them.
        fs::create_directories(t_.path() / "control");
        const fs::path started = t_.path() / "control-started";
        if (!dumps_core(t_.path() / "control", "/bin/sh -c " + sh_quote("touch " + sh_quote(started.string()) + "; exec sleep 60"), {},
                        [&] { return fs::exists(started); }))
            GTEST_SKIP() << "this machine writes no core files (core_pattern, limits)";
    }
    TempDir t_;
};

TEST_F(CoreDumps, TheDaemonHoldingTheSecretLeavesNone) {
    const fs::path dir = t_.path() / "daemon";
    fs::create_directories(dir);
    const fs::path home = t_.path() / "home";
    fs::create_directories(home);
    const std::string sock = (home / ".brackenfold" / "daemon.sock").string();
    EXPECT_FALSE(dumps_core(dir,
                            sh_quote(program_path("daemon")) + " --port " + std::to_string(free_port()) +
                                " --socket-path " + sh_quote(sock),
                            {{"HOME", home.string()}},
                            [&] { return fs::exists(home / ".brackenfold" / "ipc_secret") && fs::exists(sock); }));
}

TEST_F(CoreDumps, TheClientProgramsLeaveNone) {
    const fs::path payload = t_.path() / "payload";
    write_all(payload, "data\n");
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* request;  // the request it waits on when killed
    } cases[] = {
        {"runbolt", {"--client-id", "t", "--sudo-password", "pw-in-memory", "true"}, "exec"},
        {"shipcrate", {"--client-id", "t", "upload", payload.string(), "/tmp/x"}, "upload"},
        {"fleetdeck", {"connect", "--client-id", "t", "-H", "h", "-u", "u", "-P", "pw-in-memory"}, "connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::atomic<bool> release{false};
        // Holds every request unanswered until the test is done with it.
        FakeDaemon daemon([&](const json&) {
            for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return FakeDaemon::Answer{{}, true};
        });
        const fs::path dir = t_.path() / c.program;
        fs::create_directories(dir);
        auto asked = [&] {
            for (const auto& r : daemon.requests())
                if (r.value("type", "") == c.request) return true;
            return false;
        };
        EXPECT_FALSE(dumps_core(dir, sh_quote(program_path(c.program)) + joined_args(c.args), daemon.env(), asked));
        release = true;
    }
}

}  // namespace
}  // namespace bf::testing
