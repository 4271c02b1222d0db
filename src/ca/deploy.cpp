#include "ca/deploy.hpp"

#include "ca/ca.hpp"
#include "ca/deploy_steps.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "ssh/ssh_session.hpp"
#include "transfer/eol.hpp"

#include <mutex>

namespace bf::ca {

namespace {

std::mutex g_layout_mu;
RemoteLayout& layout_slot() {
    static RemoteLayout layout;
    return layout;
}

bool is_principals_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The failed-step record of `failed`, after the steps that ran were undone
// (the last first); the message says whether the backup went back.
json failure_record(const StepOutcome& failed, json steps, const Deployment& d) {
    json r{{"status", "error"}, {"message", *failed.failure}, {"steps", std::move(steps)}};
    if (failed.refused) r["refused"] = true;
    const auto& restore = d.config_restore();
    if (!restore) return r;
    // The failure may end in the server's own full stop.
    std::string said = *failed.failure;
    if (!said.empty() && said.back() == '.') said.pop_back();
    r["message"] = said + (*restore ? ". Rollback to backup failed: " + **restore
                                     : std::string(". Rolled back to backup."));
    // Before the test, only a restore that failed is told: the
    // configuration may hold an unvalidated trust block.
    if (failed.tells_rollback || *restore) r["rolled_back"] = !*restore;
    return r;
}

// A session that fails under a step: what the steps that ran changed is
// put back while the session still serves, and the failure passes on.
void undo_after_exception(const std::vector<DeployPlanStep>& plan, std::size_t ran, const Deployment& d,
                          const RemoteLayout& L) {
    for (std::size_t i = ran; i-- > 0;) {
        if (!plan[i].undo) continue;
        try {
            plan[i].undo();
        } catch (...) {
            ca_log().error("Deployment failed; undoing " + std::string(plan[i].name) + " failed as well.");
        }
    }
    if (const auto& restore = d.config_restore())
        ca_log().error(*restore ? "Deployment failed after " + L.sshd_config + " was changed; rollback to backup failed: " +
                                      **restore
                                : "Deployment failed after " + L.sshd_config + " was changed; rolled back to backup.");
}

}  // namespace

RemoteLayout default_remote_layout() {
    std::lock_guard<std::mutex> g(g_layout_mu);
    return layout_slot();
}

void set_default_remote_layout(const RemoteLayout& layout) {
    std::lock_guard<std::mutex> g(g_layout_mu);
    layout_slot() = layout;
}

std::vector<json> SessionRemoteHost::execute(const std::string& command,
                                             const std::optional<std::string>& sudo_password) {
    ExecOptions opts;
    opts.realtime = false;
    opts.timeout = Seconds(30.0);
    opts.sudo_password = sudo_password;
    return session_.execute(command, opts);
}

// A key file goes byte for byte: no line-ending conversion is asked about.
std::vector<json> SessionRemoteHost::upload(const std::string& local_path, const std::string& remote_path) {
    return session_.upload(local_path, remote_path, false, std::string(EOL_PARAM_OFF));
}

std::optional<std::string> SessionRemoteHost::check_certificate_login(const std::string& username) {
    if (!login_check_) return RemoteHost::check_certificate_login(username);
    return login_check_(username);
}

std::optional<RemoteAttrs> SessionRemoteHost::lstat(const std::string& path) {
    auto e = session_.open_sftp()->lstat(path);
    if (!e) return std::nullopt;
    return RemoteAttrs{e->uid.value_or(0), e->mode};
}

std::tuple<int, std::string, std::string> _exec_remote(RemoteHost& host, const std::string& command,
                                                       const std::optional<std::string>& sudo_password) {
    std::string out, err;
    int code = -1;
    // A code that is no integer or does not fit counts as none: never as 0.
    auto exit_code_of = [](const json& m) {
        auto it = m.find("exit_code");
        return it == m.end() ? -1 : json_int(*it).value_or(-1);
    };
    auto text_of = [](const json& m, const char* key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const json& m : host.execute(command, sudo_password)) {
        if (!m.is_object()) continue;
        const std::string type = text_of(m, "type");
        if (type == "result") {
            out += text_of(m, "stdout");
            err += text_of(m, "stderr");
            code = exit_code_of(m);
        } else if (type == "done") {
            code = exit_code_of(m);
        }
    }
    return {code, out, err};
}

json deploy_to_server(SSHSession& session, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password, bool dry_run,
                      const std::optional<RemoteLayout>& layout) {
    SessionRemoteHost host(session);
    return deploy_to_server(host, server_name, username, sudo_password, dry_run, layout);
}

json deploy_to_server(RemoteHost& host, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password, bool dry_run,
                      const std::optional<RemoteLayout>& layout_opt) {
    if (!ca_exists()) return json{{"status", "error"}, {"message", "CA not initialized. Run: fleetdeck ca init"}};
    const RemoteLayout L = layout_opt ? *layout_opt : default_remote_layout();
    // The name becomes a file name written through sudo: it must not reach
    // outside the principals folder. Refused before the server is touched.
    if (!dry_run && !is_principals_file_name(username))
        return json{{"status", "error"},
                    {"message", "Principals setup failed: invalid login name " + quote_text(username)},
                    {"refused", true}};

    // Each step is recorded when it begins and gets its result when it
    // succeeds; a failure undoes the steps that ran, the last first.
    Deployment d(host, L, username, sudo_password);
    const std::vector<DeployPlanStep> plan = d.steps();
    json steps = json::array();
    std::size_t ran = 0;
    try {
        for (const DeployPlanStep& step : plan) {
            steps.push_back(json{{"step", step.name}, {"description", step.description}});
            if (dry_run) continue;
            ++ran;
            const StepOutcome o = step.run();
            if (!o.failure) {
                steps.back()["result"] = o.result;
                continue;
            }
            if (d.config_at_risk()) ca_log().error((o.logged.empty() ? *o.failure : o.logged) + " \u2014 rolling back");
            for (std::size_t i = ran; i-- > 0;)
                if (plan[i].undo) plan[i].undo();
            return failure_record(o, std::move(steps), d);
        }
    } catch (...) {
        undo_after_exception(plan, ran, d, L);
        throw;
    }

    if (dry_run)
        return json{{"status", "dry_run"},     {"server", server_name},
                    {"username", username},    {"ca_pub", L.ca_pub},
                    {"steps", steps},          {"message", "Dry run \u2014 no changes made. Review steps above."}};
    return json{{"status", "deployed"},
                {"server", server_name},
                {"username", username},
                {"ca_pub", L.ca_pub},
                {"steps", steps},
                {"message", "Certificate auth deployed to " + server_name + " for user '" + username + "'."}};
}

}  // namespace bf::ca
