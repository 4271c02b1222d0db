#pragma once
// The trustbook as the host-key store of SSH sessions (the daemon's pool and
// the CA deployment). Header-only: users link trustbook and ssh_session.
#include "servers/trustbook.hpp"
#include "ssh/ssh_session.hpp"

namespace bf {

class TrustbookHostKeyStore : public HostKeyStore {
public:
    std::optional<std::string> lookup(const std::string& host, int port) override {
        // A damaged store must never turn pinning off: no connection until
        // it is repaired.
        if (auto damage = trustbook_damage())
            throw SSHError("HOSTKEY_STORE_FAILED", "The stored host keys cannot be read: " + *damage);
        return lookup_host_key(host, port);
    }
    void store(const std::string& host, int port, const std::string& fingerprint) override {
        store_host_key(host, port, fingerprint);
    }
};

}  // namespace bf
