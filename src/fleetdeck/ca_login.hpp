#pragma once
// The certificate login that ends a CA deployment: a fresh key with a
// short-lived certificate of the CA for the login name, tried against the
// server the deployment ran on.
#include "ca/deploy.hpp"
#include "ssh/ssh_session.hpp"

#include <string>

namespace bf::fleetdeck {

// `server` is the connection the deployment used (its host, port and pinned
// host key); only the certificate is offered, no password or other key.
ca::SessionRemoteHost::LoginCheck certificate_login_check(const ConnectParams& server, const std::string& profile_name);

}  // namespace bf::fleetdeck
