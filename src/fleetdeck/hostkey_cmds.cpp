// known-hosts and forget-host: the stored host-key fingerprints.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/net.hpp"
#include "core/protocol.hpp"
#include "core/textclass.hpp"
#include "ipc/wirecaller.hpp"
#include "servers/trustbook.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

constexpr Seconds NOTIFY_CONNECT_TIMEOUT{2.0};
constexpr const char* STALE_NOTE = "Note: live daemon sessions may persist until reconnect.";

// Asks a running daemon to mark its sessions on host:port stale, so that
// they do not go on trusting the key just forgotten. Best effort: a daemon
// that is not running has no sessions to mark.
void notify_daemon(const std::string& host, std::int64_t port) {
    // The daemon is looked for where it listens (the Unix socket where there
    // is one), or at --daemon-host/--daemon-port when given.
    auto conn = try_connect_to_daemon(NOTIFY_CONNECT_TIMEOUT);
    if (!conn.ok) return;
    Socket& sock = conn.value;
    bool ok = false;
    try {
        json req = json::object();
        req["type"] = "invalidate_session";
        req["auth"] = read_ipc_secret().value_or("");
        req["host"] = host;
        req["port"] = port;
        send_message(sock, req);
        auto reply = recv_message(sock);
        ok = reply && has_type(*reply, "invalidate_session_ok");
    } catch (const SocketError&) {
        ok = false;
    } catch (const ProtocolError&) {
        ok = false;
    }
    if (!ok) err_line(STALE_NOTE);
    sock.close();
}

}  // namespace

void cmd_trustbook(const Args& /*args*/, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        json entries = list_trustbook();
        if (!entries.is_object() || entries.empty()) {
            out_line("No known hosts.");
            return;
        }
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& [key, fp] : entries.items()) rows.emplace_back(key, text_form(fp));
        // UTF-8 byte order is code-point order.
        std::sort(rows.begin(), rows.end());
        for (const auto& [key, fp] : rows) out_line("  " + key + "  " + fp);
    });
}

void cmd_forget_host(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        const std::string target = text_or_empty(args, "target");
        auto colon = target.rfind(':');
        if (colon == std::string::npos) fail("Error: Expected HOST:PORT format, got " + quote_text(target), 1);
        const std::string host = target.substr(0, colon);
        auto port = textclass::read_int(target.substr(colon + 1));
        if (!port) fail("Error: Invalid port in " + quote_text(target), 1);

        // The entry is looked up by the number's decimal text, whatever its
        // size; the daemon's sessions all have ports of 64 bits and less.
        if (remove_host_key_id(host + ":" + port->str()))
            out_line("Removed host key for " + target + ".");
        else
            out_line("No stored key for " + target + ".");
        auto fits = port->to_int64();
        notify_daemon(host, fits ? *fits
                                 : port->negative ? std::numeric_limits<std::int64_t>::min()
                                                  : std::numeric_limits<std::int64_t>::max());
    });
}

}  // namespace bf::fleetdeck
