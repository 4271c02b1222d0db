#pragma once
// Reading Host blocks of an OpenSSH client configuration and turning them
// into server profiles.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bf {

struct SSHHostEntry {
    std::string host_alias;
    std::string hostname;
    std::string user;
    int port = 22;
    // A Port value that is no whole number, as written (the entry is then
    // skipped by the import, as one with a port outside 1-65535 is).
    std::string invalid_port;
    std::string identity_file;
    bool forward_agent = false;

    // HostName when given, else the alias.
    const std::string& effective_hostname() const { return hostname.empty() ? host_alias : hostname; }
};

// Entries of every Host line without "*", "?" or "!", in file order. Without
// a path: ~/.ssh/config. A missing or unreadable file gives an empty list
// after a warning. Understands Host, HostName, User, Port, IdentityFile and
// ForwardAgent; everything else (Include and Match too) is ignored.
std::vector<SSHHostEntry> parse_ssh_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

struct HostImportResult {
    std::string name;
    std::string action;  // "created", "updated" or "skipped"
    std::string details;
};

// One result per entry. Entries are written as add_server writes them, all
// in one write of the store at the end, unless dry_run; an existing profile
// is replaced only with overwrite. Aliases that are not valid profile names
// and ports outside 1-65535 are skipped.
std::vector<HostImportResult> import_to_profiles(const std::vector<SSHHostEntry>& entries, bool dry_run = false,
                                                 bool overwrite = false);

}  // namespace bf
