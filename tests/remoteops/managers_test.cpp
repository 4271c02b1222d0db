// The Docker and systemd managers: their command lines run through a real
// local shell with stand-in programs that print the arguments they get (so
// quoting and "-" names are checked by the shell itself, not by string
// comparison), and the results they make of scripted remote output.
#include "remoteops/docker_manager.hpp"
#include "remoteops/systemd_manager.hpp"

#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

using namespace bf;
using namespace bf::testing;

namespace {

// Runs command lines with /bin/sh, where docker, systemctl, journalctl and
// sudo only print their arguments, one "[arg]" per line.
class LocalShell {
public:
    // The directory must exist before the scripts are written into it. Each script stays in the
    // temporary directory that this object owns, so the object has to live as long as its commands
    // run.
    LocalShell() {
        fs::create_directories(bin());
        // The quoted "$@" keeps an argument with spaces whole, so 'a b' prints as one line [a b]
        // and not as two. basename strips the directory from $0, which leaves the bare tool name
        // as the first line.
        const std::string echo_args = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\"\n"
                                      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";
        for (const char* tool : {"docker", "systemctl", "journalctl"}) install(tool, echo_args);
        // Passing control on with exec makes the wrapped tool print its own lines after "sudo", so
        // the output shows that sudo came first and what it was given.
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
    // The mode is set after writing because the shell can run the script by name only once it is
    // executable.
    void install(const std::string& name, const std::string& text) {
        write_all(bin() / name, text);
        ::chmod((bin() / name).c_str(), 0755);
    }
    TempDir tmp_;
};

// The name labels a failure, and the command is compared by what it prints, so a builder may
// change its quoting style without breaking a case.
struct ArgvCase {
    const char* name;
    std::string cmd;
    std::string argv;  // what the stand-ins print
};

// Runs Docker and systemd builders through one table, since they share the same rule: a value from
// the user reaches the tool as one word and is not read as an option.
TEST(ManagerCommands, EachUserValueStaysOneArgumentAndNeverAnOption) {
    LocalShell sh;
    const std::string nasty = "web; touch pwned $(id) `id` 'q' \"d\"";
    // Two ways keep a leading dash harmless. Names stand after "--", so "--now" is a unit name
    // there and not a flag; journalctl's values are joined to their option, so "-x" arrives as
    // [--unit=-x]. The since text keeps its spaces, semicolon and tilde in one argument, and an
    // empty since leaves the option out altogether.
    const std::vector<ArgvCase> cases = {
        {"ps", docker_ps_command(false, false), "docker\n[ps]\n[--no-trunc]\n[--format]\n[{{json .}}]\n"},
        {"ps all with sudo", docker_ps_command(true, true),
         "sudo\ndocker\n[ps]\n[--all]\n[--no-trunc]\n[--format]\n[{{json .}}]\n"},
        {"stop, shell syntax in the name", docker_container_command("stop", nasty, false),
         "docker\n[stop]\n[--]\n[" + nasty + "]\n"},
        {"restart, name like an option", docker_container_command("restart", "-f", true),
         "sudo\ndocker\n[restart]\n[--]\n[-f]\n"},
        {"inspect only containers", docker_container_command("inspect", "--help", false),
         "docker\n[inspect]\n[--type]\n[container]\n[--]\n[--help]\n"},
        {"stats once", docker_stats_command(false),
         "docker\n[stats]\n[--no-stream]\n[--no-trunc]\n[--format]\n[{{json .}}]\n"},
        {"compose without path", compose_command("", "up -d", false), "docker\n[compose]\n[up]\n[-d]\n"},
        {"status", systemctl_show_command(nasty, false),
         "systemctl\n[show]\n[--no-pager]\n[--property=" + std::string(SERVICE_STATUS_PROPERTIES) + "]\n[--]\n[" +
             nasty + "]\n"},
        {"action, name like an option", systemctl_action_command("enable", "--now", true),
         "sudo\nsystemctl\n[enable]\n[--no-pager]\n[--]\n[--now]\n"},
        {"list", systemctl_list_command(false),
         "systemctl\n[list-units]\n[--type=service]\n[--all]\n[--no-pager]\n[--no-legend]\n[--plain]\n"},
        {"logs, since with spaces and a dash name", journalctl_command("-x", 20, "1h ago; rm -rf ~", false),
         "journalctl\n[--no-pager]\n[--unit=-x]\n[--lines=20]\n[--since=1h ago; rm -rf ~]\n"},
        {"logs without since", journalctl_command("nginx", 50, "", true),
         "sudo\njournalctl\n[--no-pager]\n[--unit=nginx]\n[--lines=50]\n"},
    };
    // The command itself is printed on a mismatch, because the quoting that went wrong is not
    // visible in the printed arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sh.run(c.cmd), c.argv) << c.cmd;
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(ManagerCommands, ComposeChangesIntoTheGivenDirectoryWhateverItsName) {
    LocalShell sh;
    // These names hold a dash, a quote with a space, and a command substitution; each must reach
    // cd as plain text.
    for (std::string name : {"-dir", "it's here", "$(touch pwned)"}) {
        SCOPED_TRACE(name);
        fs::create_directories(sh.root() / name);
        const std::string cmd = compose_command((sh.root() / name).string(), "ps --format json", true) + " && pwd";
        // "sudo" stands directly before docker: the change of directory is done by the shell
        // itself and is not handed to sudo.
        EXPECT_EQ(sh.run(cmd),
                  "sudo\ndocker\n[compose]\n[ps]\n[--format]\n[json]\n" + (sh.root() / name).string() + "\n");
    }
    EXPECT_FALSE(fs::exists(sh.root() / "pwned"));
}

// A remote command function that answers from a script and records calls.
struct Scripted {
    // Used in order, one for each call; answers left over are not reported.
    std::vector<ExecResult> answers;
    // Each entry is the command, the server and the client id, in that order.
    std::vector<std::vector<std::string>> calls;
    // The returned function points back to this object, which must therefore outlive it. Assigning
    // s = {} is fine, as the object stays in place.
    ExecFn fn() {
        return [this](const std::string& cmd, const std::string& server, const std::string& cid) {
            // Recording comes first so that the size gives the index: after the first call it is
            // 1, and 1 - 1 picks answer 0. A call beyond the script throws from at() instead of
            // getting a made-up answer.
            calls.push_back({cmd, server, cid});
            ExecResult r = answers.at(calls.size() - 1);
            return r;
        };
    }
};

// Follows each Docker operation from scripted output to its result, covering success, failure and
// refusal.
TEST(DockerManager, ResultsFromRemoteOutput) {
    Scripted s;
    s.answers = {{0, "{\"ID\":\"1\",\"Names\":\"web\"}\nWARNING: x\n\n{\"ID\":\"2\",\"Names\":\"db\"}\n", ""}};
    RemoteOpResult r = docker_ps(s.fn(), "srv", "me", true, false);
    // Stops the test here if nothing was called, since the next line reads the first call.
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0], (std::vector<std::string>{docker_ps_command(true, false), "srv", "me"}));
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":true,"operation":"docker ps","server":"srv","all":true,"count":2,)"
              R"("containers":[{"ID":"1","Names":"web"},{"ID":"2","Names":"db"}],"exit_code":0})");

    s = {};
    s.answers = {{1, "", "Error response from daemon: No such container: nope\n"}};
    r = docker_inspect(s.fn(), "srv", "me", "nope");
    // The failure keeps the container's name and exit code, takes its error from stderr without
    // the final newline, and has no "details".
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":false,"operation":"docker inspect","server":"srv","container":"nope","exit_code":1,)"
              R"("error":"Error response from daemon: No such container: nope"})");

    s = {};
    s.answers = {{0, "[{\"Id\":\"abc\",\"State\":{\"Running\":true}}]\r\n", ""}};
    r = docker_inspect(s.fn(), "srv", "me", "web");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data["details"]["State"]["Running"], true);

    // Output on a terminal: colour sequences and carriage returns go.
    s = {};
    // The reset sequence, carriage return and newline after the name go too, leaving exactly three
    // characters.
    s.answers = {{0, "\x1b[32mweb\x1b[0m\r\n", ""}};
    r = docker_restart(s.fn(), "", "me", "web");
    EXPECT_EQ(r.data["output"], "web");

    // Nothing runs for an empty name.
    s = {};
    r = docker_stop(s.fn(), "srv", "me", "");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(s.calls.empty());

    // Compose: one array (older releases) or one object per line.
    for (std::string text : {"[{\"Service\":\"a\"},{\"Service\":\"b\"}]\n", "{\"Service\":\"a\"}\n{\"Service\":\"b\"}\n"}) {
        s = {};
        // Both spellings must give the same two services, so callers need not know which one the
        // server printed.
        s.answers = {{0, text, ""}};
        r = compose_ps(s.fn(), "srv", "me", "/srv/app");
        EXPECT_EQ(json_wire(r.data), R"({"path":"/srv/app","count":2,"services":[{"Service":"a"},{"Service":"b"}]})");
    }
    // An error with no text still says why.
    s = {};
    // With both streams empty, the exit code is all there is to build the message from.
    s.answers = {{255, "", ""}};
    r = compose_up(s.fn(), "srv", "me");
    EXPECT_EQ(r.error, "Remote command failed with exit code 255.");
}

TEST(SystemdManager, ResultsFromRemoteOutput) {
    Scripted s;
    // Each Name=value line becomes a member of "status" and stays text, so MainPID is "42" and not
    // a number. The separate "active" flag is a real boolean.
    s.answers = {{0, "Id=nginx.service\nDescription=A high performance web server\nLoadState=loaded\n"
                     "ActiveState=active\nSubState=running\nMainPID=42\n", ""}};
    RemoteOpResult r = service_status(s.fn(), "srv", "me", "nginx");
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":true,"operation":"service status","server":"srv","service":"nginx","active":true,)"
              R"("status":{"Id":"nginx.service","Description":"A high performance web server","LoadState":"loaded",)"
              R"("ActiveState":"active","SubState":"running","MainPID":"42"},"exit_code":0})");

    s = {};
    // The command succeeds with exit code 0 here, so the failure has to come from LoadState. The
    // message names the service as the caller gave it, without ".service".
    s.answers = {{0, "Id=nope.service\nLoadState=not-found\nActiveState=inactive\n", ""}};
    r = service_status(s.fn(), "srv", "me", "nope");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Service 'nope' not found.");

    s = {};
    // The first four columns are split at runs of spaces of varying width; what remains is the
    // description, whose own spaces are kept.
    s.answers = {{0, "cron.service loaded active running Regular background program processing daemon\n"
                     "ssh.service  loaded inactive dead    OpenBSD Secure Shell server\n", ""}};
    r = service_list(s.fn(), "srv", "me");
    EXPECT_EQ(json_wire(r.data),
              R"({"count":2,"services":[{"unit":"cron.service","load":"loaded","active":"active","sub":"running",)"
              R"("description":"Regular background program processing daemon"},{"unit":"ssh.service","load":"loaded",)"
              R"("active":"inactive","sub":"dead","description":"OpenBSD Secure Shell server"}]})");

    s = {};
    // The notice is a line of output but not a log entry, so the count is 0 and the operation
    // still succeeds.
    s.answers = {{0, "-- No entries --\n", ""}};
    r = service_logs(s.fn(), "srv", "me", "nginx", 10, "");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data["count"], 0);

    s = {};
    s.answers = {{1, "", "Failed to restart nginx.service: Access denied\n"}};
    r = service_action(s.fn(), "srv", "me", "nginx", "restart");
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":false,"operation":"service restart","server":"srv","service":"nginx","action":"restart",)"
              R"("exit_code":1,"error":"Failed to restart nginx.service: Access denied"})");

    // Refused before anything runs.
    s = {};
    // A negative line count, an action that is not accepted and an empty name each fail, and the
    // shared call list proves that none of them reached the server.
    EXPECT_FALSE(service_logs(s.fn(), "srv", "me", "nginx", -5, "").success);
    EXPECT_FALSE(service_action(s.fn(), "srv", "me", "nginx", "mask").success);
    EXPECT_FALSE(service_status(s.fn(), "srv", "me", "").success);
    EXPECT_TRUE(s.calls.empty());
}

}  // namespace
