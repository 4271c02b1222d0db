// The Docker manager: its command lines through a real local shell, and the
// results it makes of scripted remote output.
#include "remoteops/docker_manager.hpp"
#include "manager_rig.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace bf;
using namespace bf::testing;

namespace {

TEST(DockerManager, EachUserValueStaysOneArgumentAndNeverAnOption) {
    LocalShell sh;
    const std::string nasty = "web; touch pwned $(id) `id` 'q' \"d\"";
    // The tool's own name comes first without brackets, then one bracketed line per argument.
    // {{json .}} holds a space, so unquoted it would print as [{{json] and [.}}]. The compose
    // words are meant to split: "up -d" becomes [up] and [-d].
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sh.run(c.cmd), c.argv) << c.cmd;
    }
    // The semicolon in the nasty name would end the docker command and run touch if the name were
    // not quoted.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(DockerManager, ComposeChangesIntoTheGivenDirectoryWhateverItsName) {
    LocalShell sh;
    for (std::string name : {"-dir", "it's here", "$(touch pwned)"}) {
        SCOPED_TRACE(name);
        fs::create_directories(sh.root() / name);
        // The added pwd runs in the same shell after compose succeeds, so its line shows where the
        // builder's cd really went.
        const std::string cmd = compose_command((sh.root() / name).string(), "ps --format json", true) + " && pwd";
        EXPECT_EQ(sh.run(cmd),
                  "sudo\ndocker\n[compose]\n[ps]\n[--format]\n[json]\n" + (sh.root() / name).string() + "\n");
    }
    EXPECT_FALSE(fs::exists(sh.root() / "pwned"));
}

TEST(DockerManager, ResultsFromRemoteOutput) {
    Scripted s;
    // Four lines but two containers: the warning and the blank line are not JSON objects and are
    // passed over without failing the operation.
    s.answers = {{0, "{\"ID\":\"1\",\"Names\":\"web\"}\nWARNING: x\n\n{\"ID\":\"2\",\"Names\":\"db\"}\n", ""}};
    RemoteOpResult r = docker_ps(s.fn(), "srv", "me", true, false);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0], (std::vector<std::string>{docker_ps_command(true, false), "srv", "me"}));
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":true,"operation":"docker ps","server":"srv","all":true,"count":2,)"
              R"("containers":[{"ID":"1","Names":"web"},{"ID":"2","Names":"db"}],"exit_code":0})");

    // Emptying calls matters as much as setting answers: the script picks answers by the number of
    // calls so far, so a leftover call would make the next one ask for index 1 of a one-element
    // list and throw.
    s = {};
    s.answers = {{1, "", "Error response from daemon: No such container: nope\n"}};
    r = docker_inspect(s.fn(), "srv", "me", "nope");
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":false,"operation":"docker inspect","server":"srv","container":"nope","exit_code":1,)"
              R"("error":"Error response from daemon: No such container: nope"})");

    s = {};
    // docker inspect prints an array even for one container; its element, not the array, becomes
    // "details".
    s.answers = {{0, "[{\"Id\":\"abc\",\"State\":{\"Running\":true}}]\r\n", ""}};
    r = docker_inspect(s.fn(), "srv", "me", "web");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data["details"]["State"]["Running"], true);

    // Output on a terminal: colour sequences and carriage returns go.
    s = {};
    s.answers = {{0, "\x1b[32mweb\x1b[0m\r\n", ""}};
    r = docker_restart(s.fn(), "", "me", "web");
    EXPECT_EQ(r.data["output"], "web");

    // Nothing runs for an empty name.
    s = {};
    // No answers are scripted here, so a call would also throw.
    r = docker_stop(s.fn(), "srv", "me", "");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(s.calls.empty());

    // Compose: one array (older releases) or one object per line.
    for (std::string text : {"[{\"Service\":\"a\"},{\"Service\":\"b\"}]\n", "{\"Service\":\"a\"}\n{\"Service\":\"b\"}\n"}) {
        s = {};
        s.answers = {{0, text, ""}};
        r = compose_ps(s.fn(), "srv", "me", "/srv/app");
        EXPECT_EQ(json_wire(r.data), R"({"path":"/srv/app","count":2,"services":[{"Service":"a"},{"Service":"b"}]})");
    }
    // An error with no text still says why.
    s = {};
    s.answers = {{255, "", ""}};
    r = compose_up(s.fn(), "srv", "me");
    EXPECT_EQ(r.error, "Remote command failed with exit code 255.");

    // Docker without the Compose plugin complains of the flags after
    // "compose": the missing plugin is named once "docker compose version"
    // fails too; where it works, docker's own words stay.
    const std::string missing = "The server has no 'docker compose' (the Docker Compose plugin is not installed); "
                                "docker said: ";
    // The fourth row shows that a working version check keeps docker's text, the fifth that a
    // failing check alone is not enough: the first error must also look like a missing plugin.
    // Status 125 counts as failure just as 1 does.
    const struct {
        std::function<RemoteOpResult()> op;
        std::string said;
        int version_status;
        std::string error;
    } rows[] = {
        {[&] { return compose_ps(s.fn(), "srv", "me", ""); }, "unknown flag: --format", 1,
         missing + "unknown flag: --format"},
        {[&] { return compose_up(s.fn(), "srv", "me"); }, "unknown shorthand flag: 'd' in -d", 1,
         missing + "unknown shorthand flag: 'd' in -d"},
        {[&] { return compose_down(s.fn(), "srv", "me"); }, "docker: 'compose' is not a docker command.", 125,
         missing + "docker: 'compose' is not a docker command."},
        {[&] { return compose_ps(s.fn(), "srv", "me", ""); }, "unknown flag: --format", 0, "unknown flag: --format"},
        {[&] { return compose_ps(s.fn(), "srv", "me", ""); }, "no configuration file provided: not found", 1,
         "no configuration file provided: not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        s = {};
        // The first answer is for the operation, the second for the version check that may follow
        // it.
        s.answers = {{1, "", row.said + "\n"}, {row.version_status, "", ""}};
        r = row.op();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, row.error);
    }
}

}  // namespace
