// Platforms whose native credential store this build does not reach: the
// store is reported unavailable, so passwords stay in the profile file.
#include "servers/credentials.hpp"

namespace bf {

namespace {

class UnavailableCredentialBackend : public CredentialBackend {
public:
    bool available() override { return false; }
    bool store(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
        return false;
    }
    std::optional<std::string> password(const std::string&) override { return std::nullopt; }
    std::optional<std::string> sudo_password(const std::string&) override { return std::nullopt; }
    bool remove(const std::string&) override { return false; }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_platform_credential_backend() {
    return std::make_shared<UnavailableCredentialBackend>();
}

}  // namespace bf
