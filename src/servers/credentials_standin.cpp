// Platforms whose native credential store this build does not reach: the
// store is reported unavailable, so passwords stay in the profile file.
#include "servers/credentials.hpp"

namespace bf {

std::shared_ptr<CredentialBackend> make_platform_credential_backend() {
    return make_unavailable_credential_backend();
}

}  // namespace bf
