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

// connect_named_or_saved in two steps, so that its request can follow the
// ping before the ping's answer is read: plan_connect looks up what to send
// and reports nothing; send_planned_connect sends it, keeping a failure;
// finish_connect then reports what the lookup found wanting (a missing
// profile, a store that cannot be read, a saved port no request may carry)
// or the answer to the request, as connect_named_or_saved does.
struct ConnectPlan {
    std::string server_name;  // empty: the saved connection settings
    std::optional<json> request;  // no value: nothing to send
    std::optional<ServerProfile> profile;
    std::exception_ptr failure;  // of the lookup, or of the send
};
ConnectPlan plan_connect(const AppConfig& config, const std::string& server_name, const std::string& client_id,
                         const std::string& auth_secret);
void send_planned_connect(Socket& sock, ConnectPlan& plan);
std::optional<ServerProfile> finish_connect(Socket& sock, const AppConfig& config, const ConnectPlan& plan);

// The connect step of runbolt and shipcrate: the profile of `server_name`
// when one is named (status 1 after an error line when there is none), else
// the saved connection settings. Gives the profile used.
std::optional<ServerProfile> connect_named_or_saved(Socket& sock, const AppConfig& config,
                                                    const std::string& server_name, const std::string& client_id,
                                                    const std::string& auth_secret);

}  // namespace bf
