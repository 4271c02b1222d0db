/*
 * Runs systemctl and journalctl on a server through the caller's ExecFn and turns their text into
 * JSON results. An operation notes its inputs, refuses bad ones before anything is sent, runs one
 * command through run_step and reads the output only when that succeeded. The command builders
 * choose flags that give plain, unpaged text, and the parsers rely on that shape, so the two must
 * be changed together.
 */
#include "remoteops/systemd_manager.hpp"

#include "core/shellword.hpp"

#include <sstream>
#include <vector>

namespace bf {

namespace {

std::string prefix(bool sudo) { return sudo ? "sudo " : ""; }

RemoteOpResult start(const std::string& op, const std::string& server) {
    return begin_result("service " + op, server);
}

// The text is cleaned as a whole first, so blank lines at either end vanish while those in between
// remain. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(clean_output(text));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// True means refused, and the caller must return at once: the result is still failed from
// begin_result and now has its reason.
bool refuse_empty(RemoteOpResult& r, const std::string& service) {
    if (!service.empty()) return false;
    r.error = "A service name is required.";
    return true;
}

}  // namespace

// Asks for "show" because it prints Name=value lines that a program can split. The property list
// must contain LoadState and ActiveState, which service_status looks up.
std::string systemctl_show_command(std::string_view service, bool sudo) {
    return prefix(sudo) + "systemctl show --no-pager --property=" + SERVICE_STATUS_PROPERTIES + " -- " +
           shell_quote(service);
}

// The action is pasted in unquoted; service_action lets only its five known words through to here.
std::string systemctl_action_command(std::string_view action, std::string_view service, bool sudo) {
    return prefix(sudo) + "systemctl " + std::string(action) + " --no-pager -- " + shell_quote(service);
}

// The flags leave one unit per line: no header or footer, and no status dot in front that would
// shift the columns service_list reads.
std::string systemctl_list_command(bool sudo) {
    return prefix(sudo) + "systemctl list-units --type=service --all --no-pager --no-legend --plain";
}

// Option and value are quoted together, so a value with spaces or a leading "-" stays part of its
// option. With 50 lines and "1 hour ago", the command ends in --lines=50 and the single word
// --since=1 hour ago.
std::string journalctl_command(std::string_view service, std::int64_t lines, std::string_view since, bool sudo) {
    std::string cmd = prefix(sudo) + "journalctl --no-pager " + shell_quote("--unit=" + std::string(service)) +
                      " --lines=" + std::to_string(lines);
    if (!since.empty()) cmd += " " + shell_quote("--since=" + std::string(since));
    return cmd;
}

RemoteOpResult service_status(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& service, bool sudo) {
    RemoteOpResult r = start("status", server);
    r.data["service"] = service;
    if (refuse_empty(r, service)) return r;
    std::string out;
    if (!run_step(r, exec_fn, systemctl_show_command(service, sudo), server, client_id, out)) return r;
    json props = json::object();
    for (const std::string& line : lines_of(out)) {
        // Splits at the first "=", so "Description=a=b" keeps "a=b" as its value. A line without a
        // name before the sign is skipped.
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const std::string load = props.value("LoadState", "");
    // Only the exact word counts: a unit that is "activating" or "reloading" is reported as not
    // active.
    r.data["active"] = props.value("ActiveState", "") == "active";
    r.data["status"] = props;
    // systemctl show exits with 0 even for an unknown unit, so success has to be withdrawn here.
    // When no property was read at all, the raw output serves as the reason.
    if (load == "not-found" || props.empty()) {
        r.success = false;
        r.error = props.empty() ? failure_text(r.exit_code, out, "") : "Service '" + service + "' not found.";
    }
    return r;
}

RemoteOpResult service_action(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& service, const std::string& action, bool sudo) {
    RemoteOpResult r = start(action.c_str(), server);
    r.data["service"] = service;
    r.data["action"] = action;
    if (action != "start" && action != "stop" && action != "restart" && action != "enable" && action != "disable") {
        // Replaces the name built from the caller's text, so that an unsupported action does not
        // appear as an operation.
        r.operation = "service action";
        r.error = "Unsupported service action '" + action + "'.";
        return r;
    }
    if (refuse_empty(r, service)) return r;
    std::string out;
    if (run_step(r, exec_fn, systemctl_action_command(action, service, sudo), server, client_id, out))
        r.data["output"] = clean_output(out);
    return r;
}

RemoteOpResult service_list(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            bool sudo) {
    RemoteOpResult r = start("list", server);
    std::string out;
    if (!run_step(r, exec_fn, systemctl_list_command(sudo), server, client_id, out)) return r;
    json services = json::array();
    for (const std::string& line : lines_of(out)) {
        std::istringstream in(line);
        std::string unit, load, active, sub;
        // In "cron.service loaded active running Job scheduler" the first four words fill the
        // columns and the rest is the description. A line with fewer than four words is dropped.
        if (!(in >> unit >> load >> active >> sub)) continue;
        std::string description;
        std::getline(in, description);
        services.push_back({{"unit", unit},
                            {"load", load},
                            {"active", active},
                            {"sub", sub},
                            {"description", clean_output(description)}});
    }
    r.data["count"] = services.size();
    r.data["services"] = std::move(services);
    return r;
}

RemoteOpResult service_logs(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& service, std::int64_t lines, const std::string& since, bool sudo) {
    RemoteOpResult r = start("logs", server);
    r.data["service"] = service;
    r.data["lines"] = lines;
    r.data["since"] = since;
    if (refuse_empty(r, service)) return r;
    // Checked before the command is built, so zero or a negative number never reaches --lines.
    if (lines < 1) {
        r.error = "The number of lines must be at least 1.";
        return r;
    }
    std::string out;
    if (!run_step(r, exec_fn, journalctl_command(service, lines, since, sudo), server, client_id, out)) return r;
    json entries = json::array();
    // An entry is one printed line, so a message that spans several lines gives several entries
    // and the count can differ from the number asked for.
    for (std::string& line : lines_of(out))
        // journalctl's own notices of nothing to show are no entries.
        if (!line.empty() && line != "-- No entries --" && line != "No journal files were found.")
            entries.push_back(std::move(line));
    r.data["count"] = entries.size();
    r.data["entries"] = std::move(entries);
    return r;
}

}  // namespace bf
