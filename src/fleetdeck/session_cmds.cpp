// connect, disconnect, done, save-config and set-sudo-password.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "core/servername.hpp"
#include "core/textutil.hpp"
#include "ipc/connect_request.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "servers/credentials.hpp"
#include "servers/servers.hpp"

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

// Opens and closes SSH sessions by sending one JSON request to the local daemon and reading one
// reply, and writes connection defaults to the configuration. A connect goes either by stored
// profile, resolved before the daemon is contacted, or by host details from the command line,
// whose credentials and settings are kept only after the daemon has answered "connected".
// Disconnect and done share one request function and differ in wording and in the optional daemon
// stop. The two configuration commands never contact the daemon. Port helpers keep the value as
// JSON for the request and turn it into a number for checks and storage.
constexpr const char* CONFIG_SAVED = "Config saved to ~/.brackenfold/config.json";

// The SSH port as the configuration keeps it.
int config_port(const json& port) {
    long long p = port.is_number_integer() ? port.get<long long>() : 22;
    // Checked before narrowing: with a 32-bit int, 4294967318 would otherwise be stored as 22.
    if (p < INT_MIN || p > INT_MAX) fail("Error: Port " + std::to_string(p) + " is out of range.", 1);
    return static_cast<int>(p);
}

// The number a port value stands for (text of digits too), or 22 for one
// that is no number, which the daemon refuses as a bad request.
long long port_number(const json& port) {
    if (port.is_number_integer()) return port.get<long long>();
    if (port.is_string()) {
        const std::string& t = port.get_ref<const std::string&>();
        // Fewer than 12 characters keeps stoll within range, and a minus sign may stand only in
        // front. So "2222" gives 2222 and "-5" gives -5, which the caller can then reject, while
        // "2-2", "-" and empty text fall through to 22.
        if (!t.empty() && t.size() < 12 && t.find_first_not_of("-0123456789") == std::string::npos &&
            t.find('-', 1) == std::string::npos && t != "-")
            return std::stoll(t);
    }
    return 22;
}

// A null port counts as absent and becomes 22. Anything else keeps its JSON type, so text stays
// text in the request.
json port_value(const Args& args) { return args.has("port") && !args.get("port").is_null() ? args.get("port") : json(22); }

// Keeps "not given" (null) apart from "given but empty" (an empty string) in the request.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void connect_from_profile(const std::string& name, const std::string& client_id, const std::string& secret) {
    // The profile first: its passwords may take the keyring longer than the
    // daemon keeps a connection open that has sent nothing yet.
    auto profile = resolve_server(name);
    if (!profile) fail("Error: Server profile '" + name + "' not found.", 1);
    Socket sock = require_daemon();
    do_connect_server(sock, *profile, client_id, secret);
}

// Sends one connect request on the caller's open socket and waits for its reply. Keyring and
// configuration are touched only after "connected", so a refused login leaves both as they were.
void connect_direct(Socket& sock, const Args& args, const std::string& client_id, const std::string& secret) {
    const auto host = opt_text(args, "host");
    const auto user = opt_text(args, "user");
    const auto identity = opt_text(args, "identity_file");
    const auto hostkey = opt_text(args, "hostkey");
    const auto sudo = opt_text(args, "sudo_password");
    const std::string password = text_or_empty(args, "password");
    const json port = port_value(args);
    // No request may carry such a port: refused here with its own message.
    if (auto bad = unusable_port(port_number(port))) fail("Error: " + *bad, 1);

    json req = json::object();
    req["type"] = "connect";
    req["auth"] = secret;
    req["client_id"] = client_id;
    req["server"] = "";
    req["host"] = text_or_null(host);
    req["port"] = port;
    req["username"] = text_or_null(user);
    req["password"] = password;
    req["hostkey_fingerprint"] = text_or_null(hostkey);
    req["identity_file"] = text_or_null(identity);
    // An empty sudo password is left out of the request, whereas the login password is sent even
    // when empty.
    if (sudo && !sudo->empty()) req["sudo_password"] = *sudo;
    send_message(sock, req);
    auto reply = recv_message(sock);

    // The order matters: the reply must exist before its type is read, and a daemon error is shown
    // with its own message before other types are rejected as unexpected.
    if (!reply) fail("Error: No response from daemon.", 1);
    if (has_type(*reply, "error")) fail("Error: " + member_text(*reply, "message", "Unknown error"), 1);
    if (!has_type(*reply, "connected")) fail("Error: Unexpected response type '" + type_text(*reply) + "'.", 1);

    // Host and port come from the reply when it has them, otherwise from the request.
    out_line("Connected to " + member_text(*reply, "host", text_form(text_or_null(host))) + ":" +
             member_text(*reply, "port", text_form(port)) + " as " + text_form(text_or_null(user)) +
             ". Server key: " + member_text(*reply, "server_hostkey", "unknown"));

    const bool store = args.get_bool_or("store", false);
    if (store) {
        // The keyring entry is named after the target, so host db1, port 22 and user root give
        // "direct:db1:22:root". A different port or user makes a separate entry.
        std::string key = "direct:" + text_form(text_or_null(host)) + ":" + text_form(port) + ":" +
                          text_form(text_or_null(user));
        std::optional<std::string> pw = password.empty() ? std::nullopt : std::optional<std::string>(password);
        // A keyring failure only warns: the connection is already up, and a requested save still
        // runs.
        if (store_server_credentials(key, pw, sudo))
            out_line("Credentials stored in OS keyring.");
        else
            err_line("Warning: Could not store credentials in keyring.");
    }
    if (args.get_bool_or("save", false)) {
        update_config([&](AppConfig& config) {
            auto& c = config.connection;
            // Host, port, username and host key are replaced even when not given, which clears old
            // text values and resets the port to 22. Identity file and sudo password keep their
            // stored value unless a new one is given.
            c.host = host.value_or("");
            c.port = config_port(port);
            c.username = user.value_or("");
            // Decided by the request to store, not by its outcome: with store set, neither
            // password is written to the file even if the keyring refused them, and those already
            // in the file stay.
            if (!store) c.password = password;
            c.hostkey_fingerprint = hostkey.value_or("");
            if (sudo && !sudo->empty() && !store) c.sudo_password = *sudo;
            if (identity && !identity->empty()) c.identity_file = *identity;
        });
        out_line(CONFIG_SAVED);
    }
}

// What a disconnect request closed: the server it named, else the sessions
// the daemon closed for this client (those it opened).
struct Closed {
    // When true, names stays empty and callers must not read that as nothing closed; they test
    // this flag first.
    bool named = false;
    std::vector<std::string> names;
};

// Sends the disconnect request and checks for "disconnected"; every other
// outcome ends the program with status 1.
Closed disconnect_request(const Args& args) {
    const std::string secret = read_secret_or_exit();
    const std::string client_id = text_or_empty(args, "client_id");
    const std::string server = text_or_empty(args, "server_name");
    Socket sock = require_daemon();
    json req = json::object();
    req["type"] = "disconnect";
    req["auth"] = secret;
    req["client_id"] = client_id;
    req["server"] = server;
    send_message(sock, req);
    auto reply = recv_message(sock);
    if (!reply) fail("Error: No response from daemon.", 1);
    if (has_type(*reply, "error")) fail("Error: " + member_text(*reply, "message", "Unknown error"), 1);
    if (!has_type(*reply, "disconnected")) fail("Error: Unexpected response type '" + type_text(*reply) + "'.", 1);
    sock.close();
    // Naming a server settles the result here, and the reply's "closed" list is then not read.
    Closed closed{!server.empty(), {}};
    // A daemon that names nothing closed nothing.
    auto it = reply->find("closed");
    // A missing list or one that is no array leaves names empty, and entries that are not text are
    // skipped.
    if (!closed.named && it != reply->end() && it->is_array())
        for (const auto& name : *it)
            if (name.is_string()) closed.names.push_back(name.get<std::string>());
    return closed;
}

std::string nothing_closed(const Args& args) {
    return "No SSH connection was closed: no --server given and no session opened by client '" +
           text_or_empty(args, "client_id") + "' is open.";
}

}  // namespace

void cmd_connect(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    const std::string secret = read_secret_or_exit();
    const std::string server_name = text_or_empty(args, "server_name");
    // A profile connection that breaks off is a failed connect (status 2),
    // as do_connect_server reports its own failures.
    guarded(server_name.empty() ? 1 : 2, [&] {
        const std::string client_id = text_or_empty(args, "client_id");
        if (!server_name.empty()) {
            connect_from_profile(server_name, client_id, secret);
        } else {
            // The daemon is contacted before the arguments are checked, so with no daemon running
            // that error comes ahead of one about a bad port.
            Socket sock = require_daemon();
            connect_direct(sock, args, client_id, secret);
        }
    });
}

void cmd_disconnect(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        Closed closed = disconnect_request(args);
        if (closed.named)
            out_line("Disconnected.");
        else if (closed.names.empty())
            out_line(nothing_closed(args));
        else
            out_line("Disconnected: " + joined_text(closed.names) + ".");
    });
}

void cmd_done(const Args& args, const std::string& daemon_host, int daemon_port) {
    // Declared outside the guarded call because the messages below need the result after the
    // request has finished.
    Closed closed;
    guarded(1, [&] { closed = disconnect_request(args); });
    if (closed.named)
        out_line("Session ended. SSH connection closed.");
    else if (closed.names.empty())
        out_line("Session ended. " + nothing_closed(args));
    else
        out_line(std::string("Session ended. SSH connection") + (closed.names.size() > 1 ? "s" : "") +
                 " closed: " + joined_text(closed.names) + ".");
    // Reached once the disconnect was confirmed, and also when it closed nothing. The stop comes
    // last because the disconnect needs a running daemon.
    if (args.get_bool_or("stop_daemon", false)) {
        cmd_stop_daemon(args, daemon_host, daemon_port);
        out_line("Daemon stopped.");
    }
}

void cmd_save_config(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        // Read as optionals because leaving these two out, or giving them empty, keeps what the
        // configuration already holds. The other fields are overwritten each time, so saving
        // without a password clears the stored one.
        auto sudo = opt_text(args, "sudo_password");
        auto identity = opt_text(args, "identity_file");
        update_config([&](AppConfig& config) {
            auto& c = config.connection;
            c.host = text_or_empty(args, "host");
            c.port = config_port(port_value(args));
            c.username = text_or_empty(args, "user");
            c.password = text_or_empty(args, "password");
            c.hostkey_fingerprint = text_or_empty(args, "hostkey");
            if (sudo && !sudo->empty()) c.sudo_password = *sudo;
            if (identity && !identity->empty()) c.identity_file = *identity;
        });
        out_line(CONFIG_SAVED);
    });
}

void cmd_set_sudo_password(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        // Unlike save-config, an empty or missing password is written here too and so clears the
        // stored sudo password.
        update_config([&](AppConfig& config) { config.connection.sudo_password = text_or_empty(args, "password"); });
        out_line("sudo password saved to config.");
    });
}

}  // namespace bf::fleetdeck
