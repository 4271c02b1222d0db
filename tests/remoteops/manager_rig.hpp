#pragma once
// What the Docker and systemd managers' tests share: a real local shell
// with stand-in programs that print the arguments they get (so quoting and
// "-" names are checked by the shell itself, not by string comparison), and
// a remote command function that answers from a script.
#include "transfer/hostflavor.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace bf::testing {

// Runs command lines with /bin/sh, where docker, systemctl, journalctl and
// sudo only print their arguments, one "[arg]" per line.
class LocalShell {
public:
    LocalShell() {
        fs::create_directories(bin());
        const std::string echo_args = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\"\n"
                                      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";
        for (const char* tool : {"docker", "systemctl", "journalctl"}) install(tool, echo_args);
        install("sudo", "#!/bin/sh\nprintf 'sudo\\n'\nexec \"$@\"\n");
    }
    std::string run(const std::string& cmd) {
        RunResult r = run_process({"/bin/sh", "-c", cmd}, {{"PATH", bin().string() + ":/usr/bin:/bin"}},
                                  std::chrono::seconds(120));
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
        return r.out;
    }
    fs::path root() const { return tmp_.path(); }

private:
    fs::path bin() const { return tmp_.path() / "bin"; }
    void install(const std::string& name, const std::string& text) {
        write_all(bin() / name, text);
        ::chmod((bin() / name).c_str(), 0755);
    }
    TempDir tmp_;
};

struct ArgvCase {
    const char* name;
    std::string cmd;
    std::string argv;  // what the stand-ins print
};

// A remote command function that answers from a script and records calls.
struct Scripted {
    std::vector<ExecResult> answers;
    std::vector<std::vector<std::string>> calls;
    ExecFn fn() {
        return [this](const std::string& cmd, const std::string& server, const std::string& cid) {
            calls.push_back({cmd, server, cid});
            ExecResult r = answers.at(calls.size() - 1);
            return r;
        };
    }
};

}  // namespace bf::testing
