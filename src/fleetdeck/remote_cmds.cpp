// docker and service: one Docker or systemd operation on a server through
// the daemon, printed as JSON. Each shell command the manager runs travels
// as one "exec" request on its own daemon connection.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "ipc/wiregate.hpp"
#include "remoteops/docker_manager.hpp"
#include "remoteops/remote_exec.hpp"
#include "remoteops/systemd_manager.hpp"

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace bf::fleetdeck {

using namespace detail;

namespace {

struct Target {
    std::string client_id;
    std::string server;
    bool sudo = false;
};

Target target_of(const Args& args) {
    Target t;
    t.client_id = text_or_empty(args, "client_id");
    t.server = text_or_empty(args, "server_name");
    if (t.server.empty()) t.server = load_config().default_server;
    t.sudo = args.get_bool_or("sudo", false);
    return t;
}

// JSON with non-ASCII escaped, then the exit status from the outcome. A
// result built from output the daemon had to cut short is no success.
void finish(RemoteOpResult result, const std::optional<std::string>& cut) {
    if (cut && result.success) {
        result.success = false;
        result.error = *cut;
    }
    std::cout << json_dumps(result.to_dict(), JsonLayout{2, true, ", ", ": "}) << "\n";
    std::cout.flush();
    if (!result.success) request_exit(1);
}

// The docker actions on one container, and those on the compose project
// in a folder.
using NamedOp = RemoteOpResult (*)(const ExecFn&, const std::string&, const std::string&, const std::string&, bool);
const std::map<std::string, NamedOp> CONTAINER_OPS = {
    {"inspect", docker_inspect}, {"restart", docker_restart}, {"stop", docker_stop}, {"start", docker_start}};
const std::map<std::string, NamedOp> COMPOSE_OPS = {
    {"compose-ps", compose_ps}, {"compose-up", compose_up}, {"compose-down", compose_down}};

// One operation through the daemon: `run` makes its result with the daemon's
// exec; a cut the daemon reports meanwhile makes it no success.
void run_remote_op(const Args& args, const std::function<RemoteOpResult(const ExecFn&, const Target&)>& run) {
    guarded(1, [&] {
        const std::string secret = read_secret_or_exit();
        const Target t = target_of(args);
        std::optional<std::string> cut;
        const ExecFn exec_fn = _make_exec_fn(secret, [&cut](const std::string& message) { cut = message; });
        finish(run(exec_fn, t), cut);
    });
}

}  // namespace

void cmd_docker(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    const std::optional<std::string> action = opt_text(args, "docker_action");
    if (!action)
        fail("Error: docker subcommand required (ps, inspect, restart, stop, start, stats, compose-ps, compose-up, "
             "compose-down).",
             1);
    run_remote_op(args, [&](const ExecFn& exec_fn, const Target& t) -> RemoteOpResult {
        const std::string& a = *action;
        if (a == "ps") return docker_ps(exec_fn, t.server, t.client_id, args.get_bool_or("all", false), t.sudo);
        if (a == "stats") return docker_stats(exec_fn, t.server, t.client_id, t.sudo);
        if (auto op = CONTAINER_OPS.find(a); op != CONTAINER_OPS.end())
            return op->second(exec_fn, t.server, t.client_id, text_or_empty(args, "container"), t.sudo);
        if (auto op = COMPOSE_OPS.find(a); op != COMPOSE_OPS.end())
            return op->second(exec_fn, t.server, t.client_id, text_or_empty(args, "path"), t.sudo);
        fail("Error: Unknown docker action '" + a + "'.", 1);
    });
}

void cmd_service(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    const std::optional<std::string> action = opt_text(args, "service_action");
    if (!action) fail("Error: service subcommand required (status, start, stop, restart, enable, disable, list, logs).", 1);
    run_remote_op(args, [&](const ExecFn& exec_fn, const Target& t) {
        const std::string& a = *action;
        const std::string service = text_or_empty(args, "service");
        RemoteOpResult r;
        if (a == "status") {
            r = service_status(exec_fn, t.server, t.client_id, service, t.sudo);
        } else if (a == "start" || a == "stop" || a == "restart" || a == "enable" || a == "disable") {
            r = service_action(exec_fn, t.server, t.client_id, service, a, t.sudo);
        } else if (a == "list") {
            r = service_list(exec_fn, t.server, t.client_id, t.sudo);
        } else if (a == "logs") {
            std::int64_t lines = args.get_opt_int("lines").value_or(0);
            if (lines == 0) lines = 50;
            r = service_logs(exec_fn, t.server, t.client_id, service, lines, text_or_empty(args, "since"), t.sudo);
        } else {
            fail("Error: Unknown service action '" + a + "'.", 1);
        }
        return r;
    });
}

}  // namespace bf::fleetdeck
