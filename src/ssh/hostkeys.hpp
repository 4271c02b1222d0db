#pragma once
// Where a session finds and records the host keys it trusts, by "host:port".
// The daemon backs it with the trustbook store; tests use the in-memory one.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace bf {

class HostKeyStore {
public:
    virtual ~HostKeyStore() = default;
    virtual std::optional<std::string> lookup(const std::string& host, int port) = 0;
    virtual void store(const std::string& host, int port, const std::string& fingerprint) = 0;
};

class MemoryHostKeyStore : public HostKeyStore {
public:
    std::optional<std::string> lookup(const std::string& host, int port) override {
        std::lock_guard<std::mutex> g(mu_);
        auto it = keys_.find(host + ":" + std::to_string(port));
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }
    void store(const std::string& host, int port, const std::string& fingerprint) override {
        std::lock_guard<std::mutex> g(mu_);
        keys_[host + ":" + std::to_string(port)] = fingerprint;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::string> keys_;
};

}  // namespace bf
