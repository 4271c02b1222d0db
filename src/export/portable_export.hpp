#pragma once
// Everything a user needs to move to another SSH tool, in one ZIP archive:
//   profiles/servers.json, profiles/groups.json  profiles without passwords
//   ca/                  CA public key; ca/certs/ issued public keys and certificates
//   policies/            policy files
//   config/config.json   the configuration with every credential removed
//   openssh/config       Host blocks for plain ssh
//   recordings/          session recordings, on request
// Private keys, passwords, tokens and the daemon's shared secret never go in.
#include "core/config.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace bf {

struct ExportResult {
    std::string file_path;  // the archive written, absolute
    int server_count = 0;
    int policy_count = 0;
    int recording_count = 0;
    bool has_ca = false;              // a CA public key was exported
    bool has_openssh_config = false;  // at least one Host block was written
    std::vector<std::string> warnings;
};

// Where the exported files are read from.
struct ExportSources {
    fs::path ca_dir;          // CA key pair: only "*.pub" is exported
    fs::path certs_dir;       // issued keys and certificates: only "*.pub"
    fs::path policy_dir;      // "*.json", "*.policy.enc", "*.policy.signed"
    fs::path recordings_dir;  // "*.sshrec"
};

// The folders of the configuration directory, with the configured policy
// and recording folders when set.
ExportSources default_export_sources(const AppConfig& config);

// Writes the archive (mode 0600, replaced in one step) and reports what is
// in it. Throws on a failure to write it.
ExportResult export_data(const std::string& output_path, bool include_recordings = false,
                         bool include_policies = true);

// Pieces, named for tests.
// The configuration without members that can hold credentials.
json redact_config(const json& config);
// One Host block per usable profile; profiles that OpenSSH could not read
// back unchanged are left out with a warning.
std::string openssh_config_text(const json& profiles, std::vector<std::string>& warnings, int& hosts_written);

}  // namespace bf
