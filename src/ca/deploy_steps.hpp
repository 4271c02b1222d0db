#pragma once
// The steps of a deployment, each with what undoes it, and the state they
// share: what this run installed or changed, so that every way out but
// success puts it back.
#include "ca/deploy.hpp"
#include "ca/deploy_remote.hpp"
#include "ca/deploy_trust.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf::ca {

// How one step ended: its result, or why it failed.
struct StepOutcome {
    std::string result;
    std::optional<std::string> failure;
    // What the log says before the rollback (the failure when empty).
    std::string logged;
    // The record says whether the rollback worked, also when it did.
    bool tells_rollback = false;
    // Stopped on purpose before anything was changed.
    bool refused = false;

    static StepOutcome ok(std::string result = "OK") { return {std::move(result), std::nullopt, {}, false, false}; }
    static StepOutcome failed(std::string message) { return {{}, std::move(message), {}, false, false}; }
    static StepOutcome refusal(std::string message) { return {{}, std::move(message), {}, false, true}; }
};

struct DeployPlanStep {
    const char* name;
    std::string description;
    std::function<StepOutcome()> run;
    // Puts back what `run` may have changed; safe to call when it changed
    // nothing. Empty when the step changes nothing.
    std::function<void()> undo;
};

class Deployment {
public:
    Deployment(RemoteHost& host, RemoteLayout layout, std::string username, std::optional<std::string> sudo_password);
    // In order; the certificate login only where the host can make one.
    std::vector<DeployPlanStep> steps();

    // After the undo of the steps: no value when the configuration was not
    // touched, else the restore's failure (none: the backup is back).
    const std::optional<std::optional<std::string>>& config_restore() const { return restore_; }
    // Whether the undo of the steps puts the backup back.
    bool config_at_risk() const { return config_at_risk_; }

private:
    StepOutcome check_sudo();
    StepOutcome backup_config();
    StepOutcome install_key();
    StepOutcome configure();
    StepOutcome write_principals();
    StepOutcome validate();
    StepOutcome reload_sshd();
    StepOutcome check_login();

    void remove_created_backup();
    void remove_created_key();
    void restore_config();
    void restore_principals();
    std::optional<std::string> upload_key();
    std::pair<int, std::string> reload();

    Remote remote_;
    RemoteLayout L_;
    std::string username_;
    SshdTrust trust_;
    // What sshd applied to the login before anything was written.
    std::optional<InForce> before_;
    // Set once this run has put the backup, the CA key or the principals
    // file where no file was; the principals file's size before this run
    // added the login's line.
    bool backup_created_ = false;
    bool key_created_ = false;
    bool principals_created_ = false;
    std::optional<long long> principals_size_;
    // From the trust block's write on (and from the test on, whatever was
    // written), a failure puts the backup back.
    bool config_at_risk_ = false;
    // sshd may have read the changed configuration: reloaded again after a
    // restore.
    bool reloaded_ = false;
    std::optional<std::optional<std::string>> restore_;
};

}  // namespace bf::ca
