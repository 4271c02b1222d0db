#include "ipc/connect_request.hpp"

#include "core/exit.hpp"
#include "core/lineout.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"

#include <variant>

namespace bf {

namespace {

json or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }
json or_null(const std::optional<std::string>& s) { return !s || s->empty() ? json(nullptr) : json(*s); }

// The reply's member, or the fallback when the reply lacks it.
std::string member_or(const json& reply, const char* key, const json& fallback) {
    auto it = reply.find(key);
    return text_form(it == reply.end() ? fallback : *it);
}

// Fleet workers connect at the same time: every line they print goes out
// whole (the success line on standard output, errors on standard error).
// Profile names, hosts and replies reach the terminal: controls written out.
void print_line(int fd, const std::string& line) { write_whole(fd, escape_terminal_controls(line) + "\n"); }

// Receives the one reply: the reply when it is "connected", else the text
// of the failure after its error line on standard error.
std::variant<json, std::string> receive_connected(Socket& sock) {
    auto fail = [](std::string text) -> std::variant<json, std::string> {
        print_line(2, "Error: " + text);
        return text;
    };
    auto reply = recv_message(sock);
    if (!reply) return fail("No response from daemon after connect request.");
    auto type = reply->find("type");
    if (type != reply->end() && *type == "error") {
        auto msg = reply->find("message");
        return fail(msg == reply->end() ? std::string("Unknown error") : text_form(*msg));
    }
    if (type == reply->end() || *type != "connected")
        return fail("Unexpected response type '" + (type == reply->end() ? "None" : text_form(*type)) +
                    "' after connect.");
    return std::move(*reply);
}

// Receives the one reply; ends the program with status 2 unless it is
// "connected".
json expect_connected(Socket& sock) {
    auto got = receive_connected(sock);
    if (auto* reply = std::get_if<json>(&got)) return std::move(*reply);
    request_exit(2);
}

}  // namespace

namespace {

// Either form: who asks, then the details of `t` (the saved settings or a
// profile) with the host and port given, in the order the daemon has
// always been sent them.
template <typename Target>
json connect_request(const std::string& auth_secret, const std::string& client_id, const std::string& server,
                     const Target& t, const std::string& host, int port) {
    return json{{"type", "connect"},
                {"auth", auth_secret},
                {"client_id", client_id},
                {"server", server},
                {"host", host},
                {"port", port},
                {"username", t.username},
                {"password", t.password},
                {"hostkey_fingerprint", or_null(t.hostkey_fingerprint)},
                {"identity_file", or_null(t.identity_file)},
                {"sudo_password", or_null(t.sudo_password)}};
}

}  // namespace

json build_connect_request(const AppConfig& config, const std::string& client_id, const std::string& server_name,
                           const std::string& auth_secret) {
    const auto& c = config.connection;
    return connect_request(auth_secret, client_id, server_name, c, c.host, c.port);
}

json build_profile_connect_request(const ServerProfile& p, const std::string& client_id,
                                   const std::string& auth_secret) {
    // A request that names a host makes the daemon connect with the
    // request's details alone. A profile holding what they cannot carry (a
    // certificate, agent forwarding, the learned sudo prompt, a port no
    // request may name) is connected by name: the daemon then connects with
    // the stored profile, and refuses a port outside 1-65535 itself, naming
    // it.
    const bool by_name = p.auth_mode == "certificate" || p.agent_forwarding || !p.sudo_prompt_pattern.empty() ||
                         unusable_port(p.port).has_value();
    return connect_request(auth_secret, client_id, p.name, p, by_name ? std::string() : p.host,
                           by_name && unusable_port(p.port) ? 22 : p.port);
}

void do_connect(Socket& sock, const AppConfig& config, const std::string& client_id, const std::string& server_name,
                const std::string& auth_secret) {
    const auto& c = config.connection;
    // No request may carry such a port: refused here with its own message.
    if (auto bad = unusable_port(c.port)) {
        print_line(2, "Error: " + *bad);
        request_exit(2);
    }
    send_message(sock, build_connect_request(config, client_id, server_name, auth_secret));
    json reply = expect_connected(sock);
    // The server part only for non-empty text (a null or a number is none).
    auto it = reply.find("server");
    const json server = it == reply.end() ? json(server_name) : *it;
    std::string line = "Connected to " + member_or(reply, "host", c.host) + ":" + member_or(reply, "port", c.port) +
                       " as " + member_or(reply, "username", c.username);
    if (server.is_string() && !server.get_ref<const std::string&>().empty())
        line += " (server: " + server.get<std::string>() + ")";
    line += ". Server key: " + member_or(reply, "server_hostkey", "unknown");
    print_line(1, line);
}

std::optional<std::string> try_connect_server(Socket& sock, const ServerProfile& profile, const std::string& client_id,
                                              const std::string& auth_secret) {
    send_message(sock, build_profile_connect_request(profile, client_id, auth_secret));
    auto got = receive_connected(sock);
    if (auto* failure = std::get_if<std::string>(&got)) return std::move(*failure);
    const json& reply = std::get<json>(got);
    print_line(1, "Connected to " + member_or(reply, "host", profile.host) + ":" +
                      member_or(reply, "port", profile.port) + " as " + member_or(reply, "username", profile.username) +
                      " (server: " + profile.name + "). Server key: " + member_or(reply, "server_hostkey", "unknown"));
    return std::nullopt;
}

void do_connect_server(Socket& sock, const ServerProfile& profile, const std::string& client_id,
                       const std::string& auth_secret) {
    if (try_connect_server(sock, profile, client_id, auth_secret)) request_exit(2);
}

ProfileLookup look_up_profile(const std::string& name) noexcept {
    ProfileLookup out;
    try {
        out.profile = get_server(name);
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

std::optional<ServerProfile> connect_named_or_saved(Socket& sock, const AppConfig& config,
                                                    const std::string& server_name, const std::string& client_id,
                                                    const std::string& auth_secret, const ProfileLookup* looked_up) {
    if (server_name.empty()) {
        do_connect(sock, config, client_id, "", auth_secret);
        return std::nullopt;
    }
    std::optional<ServerProfile> profile;
    if (!looked_up) {
        profile = resolve_server(server_name);
    } else if (looked_up->error) {
        std::rethrow_exception(looked_up->error);
    } else if (looked_up->profile) {
        profile = resolve_credentials(*looked_up->profile);
    }
    if (!profile) {
        print_line(2, "Error: Server profile '" + server_name + "' not found.");
        request_exit(1);
    }
    do_connect_server(sock, *profile, client_id, auth_secret);
    return profile;
}

}  // namespace bf
