#pragma once
// Policies: JSON files in the policy folder, each a named list of rules
// that other parts of the system consult per feature ("eol_policy", ...).
//
// File format (UTF-8, one JSON object):
//   {"__header": {"author", "contact", "version", "description", "priority"},
//    "name": "text (default: the file name without .json)",
//    "rules": [{"feature": "eol_policy",
//               "client": "PCRE2 pattern the whole client id must match",
//               "request": "PCRE2 pattern the whole request type must match",
//               "pattern": "PCRE2 pattern the feature's evaluator applies",
//               "action": "allow" | "deny",
//               "params": {...}}]}
// Only "feature" is required in a rule.
//
// Besides plain "*.json" files the folder may hold encrypted "*.policy.enc"
// files (loaded with the encryption key) and binary signed "*.policy.signed"
// files (loaded when the signing public key confirms them). A JSON policy,
// plain or decrypted, may carry a "__signature"; with a public key configured
// a signature that does not verify keeps the file out. With require_signed
// only files whose signature the public key confirms are loaded.
#include "core/config.hpp"
#include "core/jsonform.hpp"
#include "core/pattern.hpp"
#include "core/timeutil.hpp"
#include "policy/policy_header.hpp"
// The rule lookup this engine serves to transfer code.
#include "transfer/policy_seam.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace bf {

struct SigningKey;

// The policy signing public key used when the configuration names none.
std::filesystem::path DEFAULT_SIGNING_PUBKEY_FILE();

struct PolicyRuleEntry {
    std::string feature;
    std::shared_ptr<const CompiledPattern> client;   // none: every client
    std::shared_ptr<const CompiledPattern> request;  // none: every request type
    PolicyRule rule;                                 // pattern, compiled pattern, params
    std::string action = "allow";
};

struct Policy {
    std::string name;
    std::string file;                    // file name within the policy folder
    std::optional<PolicyHeader> header;  // none when the file carries none
    std::vector<PolicyRuleEntry> rules;
};

class PolicyEngine : public PolicyRuleSource {
public:
    struct Options {
        std::filesystem::path policy_dir;
        Seconds reload_interval{30};  // 0 or less: never reload
        std::optional<std::string> encryption_key;  // the 32-byte policy encryption key
        // Read at every load when set, in place of encryption_key: the keys
        // encrypted files are tried with (current first). A change of keys
        // reads every encrypted file again. A source that throws keeps the
        // keys it gave last.
        std::function<std::vector<std::string>()> key_source;
        std::optional<std::string> signing_pubkey;  // PEM text of the Ed25519 public key
        bool require_signed = false;
        // File names (within policy_dir) that must load for the daemon to start.
        std::vector<std::string> mandatory;
        std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    };

    explicit PolicyEngine(Options opts);
    ~PolicyEngine() override;
    PolicyEngine(const PolicyEngine&) = delete;
    PolicyEngine& operator=(const PolicyEngine&) = delete;

    // Reads the folder: a file whose identity (device, inode, size, change
    // and modification times) is what it was at the previous load is not
    // read again. A file that cannot be loaded is logged and left out; one
    // that loaded before keeps its earlier version. With a reload interval,
    // the first load starts the reloader: a thread of the engine's own that
    // loads again every interval, so that no request waits for a reload.
    void load();
    // One text per mandatory file that failed at the last load.
    std::vector<std::string> mandatory_failures() const;
    // Stops the reloader (waiting for a load under way); the destructor and
    // the end of the process do this.
    void stop_reloading();

    // Loaded policies by name, in file-name order. Never loads: when a
    // reload is due, the reloader is woken and the policies loaded so far
    // are returned.
    std::vector<std::pair<std::string, std::shared_ptr<const Policy>>> get_all_policies();
    // {name: {"rule_count", "author", "contact", "version", "description", "priority"}}
    json listing();

    // The first rule of `feature` that applies, searching policies by
    // descending priority (then file name) and their rules in order. A
    // registered evaluator of the feature has the last word on a rule.
    std::optional<PolicyRule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                                const json& request, const std::string& req_type) override;

private:
    // What makes a file the same file with the same content, short of reading it.
    struct FileIdentity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const FileIdentity& o) const;
    };
    // What a file gave at its last reading.
    struct FileOutcome {
        std::optional<FileIdentity> identity;   // none: it could not be looked at
        std::shared_ptr<const Policy> policy;  // none: it failed
        std::string reason;                    // why it failed
        std::string reported;                  // the reason last logged
    };

    bool reload_due() const;  // mu_ held
    void reloader();
    // The policy document of one file, checked as its form requires.
    json read_document(const std::filesystem::path& path, const std::string& name) const;
    FileOutcome read_outcome(const std::string& name) const;
    // Asks the key source again (load_mu_ held); true when the keys changed.
    bool refresh_keys();

    Options opts_;
    std::shared_ptr<const SigningKey> pubkey_;  // none: signatures cannot be checked
    std::mutex load_mu_;                        // one load at a time; guards files_
    std::map<std::string, FileOutcome> files_;  // by file name
    std::vector<std::string> keys_;             // guarded by load_mu_
    std::string key_source_failure_;            // the failure last logged
    bool keys_asked_ = false;                   // the key source answered before
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<const Policy>> policies_;  // file-name order
    std::vector<std::string> mandatory_failures_;
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    std::condition_variable wake_;
    bool reload_asked_ = false;
    bool stopping_ = false;
    std::thread reloader_;
};

// Parses one plaintext policy document; throws std::invalid_argument with
// the reason when it is not a valid policy. `file_name` gives the default name.
Policy parse_policy(const json& doc, const std::string& file_name);

// Mandatory policy file names from the configuration ("mandatory_policies",
// a list of file names).
std::vector<std::string> mandatory_policy_files(const AppConfig& config);

}  // namespace bf
