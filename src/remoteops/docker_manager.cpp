/*
 * Builds docker and docker compose command lines, runs them through the caller's ExecFn and turns
 * what they print into a RemoteOpResult. An operation opens its result, notes its inputs in the
 * data and then runs its command; run_step sets the exit code, success and error, and output is
 * read only after a success. Since the inputs are stored first, a failed result still names its
 * container or path. Compose commands take a detour through run_compose, which may send a second
 * command to explain a failure.
 */
#include "remoteops/docker_manager.hpp"

#include "core/shellword.hpp"

#include <sstream>

namespace bf {

namespace {

std::string docker(bool sudo) { return sudo ? "sudo docker" : "docker"; }

// One JSON object per line; lines that are not (warnings on the merged
// terminal stream) are left out.
json json_lines(const std::string& text) {
    json items = json::array();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Cleaning comes before the test for "{", since colour codes in front of the object would
        // otherwise hide it.
        std::string l = clean_output(line);
        if (l.empty() || l.front() != '{') continue;
        try {
            json v = json_parse(l);
            if (v.is_object()) items.push_back(std::move(v));
        } catch (const json::exception&) {
        }
    }
    return items;
}

RemoteOpResult start(const std::string& op, const std::string& server) {
    return begin_result("docker " + op, server);
}

// Shared body of restart, stop and start, where the verb is both the operation's name and the
// docker subcommand. An empty container is refused before anything runs, so the result stays
// failed with exit code 0.
RemoteOpResult container_op(const char* verb, const ExecFn& exec_fn, const std::string& server,
                            const std::string& client_id, const std::string& container, bool sudo) {
    RemoteOpResult r = start(verb, server);
    r.data["container"] = container;
    if (container.empty()) {
        r.error = "A container name or ID is required.";
        return r;
    }
    std::string out;
    if (run_step(r, exec_fn, docker_container_command(verb, container, sudo), server, client_id, out))
        r.data["output"] = clean_output(out);
    return r;
}

// After a failed compose command: without the Compose plugin, docker takes
// "compose" for an argument and complains of the flags after it ("unknown
// flag: --format"); when "docker compose version" fails too, that is said.
void name_missing_compose(RemoteOpResult& r, const ExecFn& exec_fn, const std::string& server,
                          const std::string& client_id, bool sudo) {
    const std::string said = r.error;
    // The wording depends on the arguments: "up -d" can draw the shorthand message, while "down"
    // has no flag to complain of and draws the last one. Any other failure returns here without a
    // second remote call.
    if (said.find("unknown flag") == std::string::npos && said.find("unknown shorthand flag") == std::string::npos &&
        said.find("'compose' is not a docker command") == std::string::npos)
        return;
    // Calls exec_fn directly instead of run_step, so the result keeps the exit code of the compose
    // command that failed. When the probe succeeds, the plugin is there and docker's own error
    // stands.
    if (std::get<0>(exec_fn(docker(sudo) + " compose version", server, client_id)) == 0) return;
    r.error = "The server has no 'docker compose' (the Docker Compose plugin is not installed); docker said: " + said;
}

bool run_compose(RemoteOpResult& r, const ExecFn& exec_fn, const std::string& path, const char* sub,
                 const std::string& server, const std::string& client_id, bool sudo, std::string& out) {
    if (run_step(r, exec_fn, compose_command(path, sub, sudo), server, client_id, out)) return true;
    name_missing_compose(r, exec_fn, server, client_id, sudo);
    return false;
}

// Here op is the name shown in the result and sub the arguments sent, as in "compose-up" and "up
// -d".
RemoteOpResult compose_op(const char* op, const char* sub, const ExecFn& exec_fn, const std::string& server,
                          const std::string& client_id, const std::string& path, bool sudo) {
    RemoteOpResult r = start(op, server);
    r.data["path"] = path;
    std::string out;
    if (run_compose(r, exec_fn, path, sub, server, client_id, sudo, out)) r.data["output"] = clean_output(out);
    return r;
}

}  // namespace

// The single quotes keep the template, which has a space in it, one shell word. It prints one JSON
// object per container, the form json_lines reads, and --no-trunc keeps the full IDs.
std::string docker_ps_command(bool all_containers, bool sudo) {
    return docker(sudo) + " ps" + (all_containers ? " --all" : "") + " --no-trunc --format '{{json .}}'";
}

std::string docker_container_command(std::string_view verb, std::string_view container, bool sudo) {
    std::string cmd = docker(sudo) + " " + std::string(verb);
    // Without a type, docker inspect also matches images, networks or volumes of that name.
    if (verb == "inspect") cmd += " --type container";
    return cmd + " -- " + shell_quote(container);
}

// Without --no-stream the command would keep refreshing and never end by itself.
std::string docker_stats_command(bool sudo) {
    return docker(sudo) + " stats --no-stream --no-trunc --format '{{json .}}'";
}

// The sub text goes in unquoted because it holds several words, so it must be fixed text and never
// user input. With "&&", docker does not run in the wrong directory when cd fails; sudo covers
// docker alone, so the login user must be able to enter the path.
std::string compose_command(std::string_view path, std::string_view sub, bool sudo) {
    std::string cmd = docker(sudo) + " compose " + std::string(sub);
    if (path.empty()) return cmd;
    return "cd -- " + shell_quote(path) + " && " + cmd;
}

RemoteOpResult docker_ps(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                         bool all_containers, bool sudo) {
    RemoteOpResult r = start("ps", server);
    r.data["all"] = all_containers;
    std::string out;
    if (run_step(r, exec_fn, docker_ps_command(all_containers, sudo), server, client_id, out)) {
        json items = json_lines(out);
        // The count is read before the move empties the list.
        r.data["count"] = items.size();
        r.data["containers"] = std::move(items);
    }
    return r;
}

RemoteOpResult docker_inspect(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& container, bool sudo) {
    RemoteOpResult r = start("inspect", server);
    r.data["container"] = container;
    if (container.empty()) {
        r.error = "A container name or ID is required.";
        return r;
    }
    std::string out;
    if (!run_step(r, exec_fn, docker_container_command("inspect", container, sudo), server, client_id, out)) return r;
    const std::string text = clean_output(out);
    try {
        json v = json_parse(text);
        // Docker prints an array even for one container; it is unwrapped so that "details" is the
        // object itself.
        if (v.is_array() && v.size() == 1) v = v[0];
        r.data["details"] = std::move(v);
    } catch (const json::exception&) {
        // The command exited with 0, so run_step had marked a success that must be taken back; the
        // exit code stays 0. Unlike in json_lines, the text has to parse as a whole, so a warning
        // mixed into it ends here too.
        r.success = false;
        r.error = "Unexpected output from docker inspect: " + text.substr(0, 500);
    }
    return r;
}

RemoteOpResult docker_restart(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& container, bool sudo) {
    return container_op("restart", exec_fn, server, client_id, container, sudo);
}
RemoteOpResult docker_stop(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                           const std::string& container, bool sudo) {
    return container_op("stop", exec_fn, server, client_id, container, sudo);
}
RemoteOpResult docker_start(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& container, bool sudo) {
    return container_op("start", exec_fn, server, client_id, container, sudo);
}

RemoteOpResult docker_stats(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            bool sudo) {
    RemoteOpResult r = start("stats", server);
    std::string out;
    if (run_step(r, exec_fn, docker_stats_command(sudo), server, client_id, out)) {
        json items = json_lines(out);
        r.data["count"] = items.size();
        r.data["containers"] = std::move(items);
    }
    return r;
}

RemoteOpResult compose_ps(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                          const std::string& path, bool sudo) {
    RemoteOpResult r = start("compose-ps", server);
    r.data["path"] = path;
    std::string out;
    if (!run_compose(r, exec_fn, path, "ps --format json", server, client_id, sudo, out)) return r;
    // Older Compose releases print one JSON array, newer ones one object per line.
    const std::string text = clean_output(out);
    json services = json::array();
    // The first character tells the two forms apart. Empty output takes the other branch and gives
    // a count of 0, not an error.
    if (!text.empty() && text.front() == '[') {
        try {
            json v = json_parse(text);
            if (v.is_array()) services = std::move(v);
        } catch (const json::exception&) {
        }
    } else {
        services = json_lines(text);
    }
    r.data["count"] = services.size();
    r.data["services"] = std::move(services);
    return r;
}

RemoteOpResult compose_up(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                          const std::string& path, bool sudo) {
    // Without -d the command would stay attached to the services' output and not return while they
    // run.
    return compose_op("compose-up", "up -d", exec_fn, server, client_id, path, sudo);
}

RemoteOpResult compose_down(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& path, bool sudo) {
    // Compose "down" removes the containers and networks as well as stopping them, so it does more
    // than docker_stop.
    return compose_op("compose-down", "down", exec_fn, server, client_id, path, sudo);
}

}  // namespace bf
