#pragma once
// Accepted host-key fingerprints, one per "host:port", in the JSON file
// trustbook in the configuration directory (trust on first use).
//
// Changes are serialised within the process by a mutex and across processes
// by an advisory lock (trustbook.lock). A store file that exists but cannot be
// read or parsed reads as empty (with a warning) and is never replaced:
// changes refuse with TrustbookError, so a damaged file cannot silently turn
// into a fresh store that trusts whatever key comes next.
#include "core/jsonform.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace bf {

class TrustbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "host:port"
std::string host_key_id(const std::string& host, long long port);

// Ordered object from key to fingerprint text; empty when the file is
// missing or unusable (the latter logs a warning).
json load_trustbook();
// Writes the whole store (0600, atomic). Refuses with TrustbookError when
// the existing file is unusable; OS failures throw std::system_error.
void save_trustbook(const json& data);

std::optional<std::string> lookup_host_key(const std::string& host, long long port);
// Replaces any fingerprint stored for host and port.
void store_host_key(const std::string& host, long long port, const std::string& fingerprint);
bool remove_host_key(const std::string& host, long long port);
// The same for an entry named by its whole key ("host:port"), for ports
// that are only text to the caller.
bool remove_host_key_id(const std::string& key);
json list_trustbook();

// Why the existing store file cannot be used, or no value when it can (or
// does not exist). Lets a connection refuse instead of trusting blindly.
std::optional<std::string> trustbook_damage();

}  // namespace bf
