// The systemd manager: its command lines through a real local shell, and
// the results it makes of scripted remote output.
#include "remoteops/systemd_manager.hpp"
#include "manager_rig.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::testing;

namespace {

TEST(SystemdManager, EachUserValueStaysOneArgumentAndNeverAnOption) {
    LocalShell sh;
    const std::string nasty = "web; touch pwned $(id) `id` 'q' \"d\"";
    // The property list must stay joined to its option as one word. Unit names follow "--", so
    // "--now" cannot act as a flag; journalctl's "-x" is protected by being part of [--unit=-x].
    const std::vector<ArgvCase> cases = {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sh.run(c.cmd), c.argv) << c.cmd;
    }
    // Would exist if the shell had run the touch inside the nasty name.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(SystemdManager, ResultsFromRemoteOutput) {
    Scripted s;
    // "active" in the result is derived from ActiveState, while the properties themselves are
    // passed on as text in the order they were printed.
    s.answers = {{0, "Id=nginx.service\nDescription=A high performance web server\nLoadState=loaded\n"
                     "ActiveState=active\nSubState=running\nMainPID=42\n", ""}};
    RemoteOpResult r = service_status(s.fn(), "srv", "me", "nginx");
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":true,"operation":"service status","server":"srv","service":"nginx","active":true,)"
              R"("status":{"Id":"nginx.service","Description":"A high performance web server","LoadState":"loaded",)"
              R"("ActiveState":"active","SubState":"running","MainPID":"42"},"exit_code":0})");

    s = {};
    // Exit code 0 is not enough for success: LoadState=not-found makes this a failure with its own
    // message.
    s.answers = {{0, "Id=nope.service\nLoadState=not-found\nActiveState=inactive\n", ""}};
    r = service_status(s.fn(), "srv", "me", "nope");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Service 'nope' not found.");

    s = {};
    // The uneven gaps in the second line check that columns are split by runs of spaces and not at
    // fixed positions.
    s.answers = {{0, "cron.service loaded active running Regular background program processing daemon\n"
                     "ssh.service  loaded inactive dead    OpenBSD Secure Shell server\n", ""}};
    r = service_list(s.fn(), "srv", "me");
    EXPECT_EQ(json_wire(r.data),
              R"({"count":2,"services":[{"unit":"cron.service","load":"loaded","active":"active","sub":"running",)"
              R"("description":"Regular background program processing daemon"},{"unit":"ssh.service","load":"loaded",)"
              R"("active":"inactive","sub":"dead","description":"OpenBSD Secure Shell server"}]})");

    // journalctl's notices of nothing to show are no entries.
    for (const char* nothing : {"-- No entries --\n", "No journal files were found.\n-- No entries --\n"}) {
        s = {};
        s.answers = {{0, nothing, ""}};
        // The second text has two notice lines, and neither may be counted.
        r = service_logs(s.fn(), "srv", "me", "nginx", 10, "");
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.data["count"], 0) << nothing;
    }

    s = {};
    s.answers = {{1, "", "Failed to restart nginx.service: Access denied\n"}};
    r = service_action(s.fn(), "srv", "me", "nginx", "restart");
    // "action" is reported beside the operation name, and the error is stderr without its newline.
    EXPECT_EQ(json_wire(r.to_dict()),
              R"({"success":false,"operation":"service restart","server":"srv","service":"nginx","action":"restart",)"
              R"("exit_code":1,"error":"Failed to restart nginx.service: Access denied"})");

    // Refused before anything runs.
    s = {};
    EXPECT_FALSE(service_logs(s.fn(), "srv", "me", "nginx", -5, "").success);
    // "restart" above is accepted while "mask" is not, so the action is checked before a command
    // is built or sent.
    EXPECT_FALSE(service_action(s.fn(), "srv", "me", "nginx", "mask").success);
    EXPECT_FALSE(service_status(s.fn(), "srv", "me", "").success);
    // Covers all three refusals at once, since they share the call list emptied above.
    EXPECT_TRUE(s.calls.empty());
}

}  // namespace
