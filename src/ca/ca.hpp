#pragma once
// The local SSH certificate authority: one CA key pair, user certificates
// signed with it, all key work done by the OpenSSH program ssh-keygen.
//
// Result records are JSON objects whose members keep a fixed order:
//   ca_init   -> {status, ca_key_path, ca_pub_path, message} or {status, message}
//   cert_sign -> {status, key_path, cert_path, principal, validity, serial, message}
//                or {status, message}
#include "core/jsonform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf::ca {

namespace fs = std::filesystem;

// Paths inside the configuration directory. The public key is exactly the
// private key's path with ".pub" appended: ssh-keygen writes it there.
fs::path CA_DIR();
fs::path CA_KEY_FILE();
fs::path CA_PUB_FILE();
fs::path CERTS_DIR();

inline constexpr std::int64_t _MAX_VALIDITY_SECONDS = 157680000;  // 1825 days

// ---- ssh-keygen ----

// The path of ssh-keygen: the executable search path first, then the two
// places where Windows installs put it. No value when there is none.
std::optional<std::string> _find_ssh_keygen();
// Like _find_ssh_keygen, but without one it writes the error line and ends
// the program with status 1 (request_exit).
std::string _require_ssh_keygen();

struct ProgramRun {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;
    std::string err;  // trimmed error text
};
// Runs argv[0] with the argument vector (no shell), stdin inherited, output
// captured. Throws std::system_error when the program cannot be started.
ProgramRun run_captured(const std::vector<std::string>& argv);

// ---- CA key pair ----

bool ca_exists();
json ca_init(bool force = false);
// The public key without surrounding white space; empty when there is none.
std::string ca_get_pubkey();

// ---- user certificates ----

// Seconds of a duration text ("24h", "7d", "90"); no value when it is not
// one. Numbers too large for 64 bits saturate, so they stay above any limit.
std::optional<std::uint64_t> _parse_validity_to_seconds(const std::string& validity);
json cert_sign(const std::string& principal, const std::string& validity = "24h",
               const std::string& key_type = "ed25519");
// Private-key and certificate paths of a principal signed earlier.
std::optional<std::pair<std::string, std::string>> cert_get_path(const std::string& principal);

// The principal as used in file names.
std::string safe_principal(const std::string& principal);

}  // namespace bf::ca
