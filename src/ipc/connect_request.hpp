#pragma once
// The "connect" request as the command-line programs send it, from the
// saved connection settings or from a server profile.
#include "core/config.hpp"
#include "core/jsonform.hpp"
#include "core/net.hpp"
#include "servers/servers.hpp"

#include <exception>
#include <optional>
#include <string>

namespace bf {

json build_connect_request(const AppConfig& config, const std::string& client_id, const std::string& server_name,
                           const std::string& auth_secret);
json build_profile_connect_request(const ServerProfile& profile, const std::string& client_id,
                                   const std::string& auth_secret);

// Each returns only when the daemon answered "connected" (after the success
// line on standard output); every failure ends the program with status 2.
void do_connect(Socket& sock, const AppConfig& config, const std::string& client_id = "",
                const std::string& server_name = "", const std::string& auth_secret = "");
void do_connect_server(Socket& sock, const ServerProfile& profile, const std::string& client_id = "",
                       const std::string& auth_secret = "");
// do_connect_server that hands a failure back instead of ending the program:
// the same lines are printed, and the text of the failure (without its
// "Error: ") is returned; no value once connected.
std::optional<std::string> try_connect_server(Socket& sock, const ServerProfile& profile,
                                              const std::string& client_id = "", const std::string& auth_secret = "");

// A named profile read from the store ahead of the step that uses it
// (its keyring credentials not read yet): the profile, none when the store
// has no such name, or what reading the store threw, kept to be thrown
// where the step stands.
struct ProfileLookup {
    std::optional<ServerProfile> profile;
    std::exception_ptr error;
};
ProfileLookup look_up_profile(const std::string& name) noexcept;

// The connect step of runbolt and shipcrate: the profile of `server_name`
// when one is named (status 1 after an error line when there is none), else
// the saved connection settings. Gives the profile used. `looked_up`, when
// given, is that name's look_up_profile, done earlier.
std::optional<ServerProfile> connect_named_or_saved(Socket& sock, const AppConfig& config,
                                                    const std::string& server_name, const std::string& client_id,
                                                    const std::string& auth_secret,
                                                    const ProfileLookup* looked_up = nullptr);

}  // namespace bf
