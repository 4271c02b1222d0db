#include "remoteops/remote_exec.hpp"

#include "core/protocol.hpp"
#include "ipc/wirecaller.hpp"

#include <optional>
#include <utility>

namespace bf {

namespace {

std::string text_member(const json& reply, const char* key, const std::string& fallback) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// An absent code reads as 0; one that is there but no integer an int holds
// (a text, a fraction, 4294967296) is never taken for a success.
int exit_code_of(const json& reply) {
    auto it = reply.find("exit_code");
    if (it == reply.end()) return 0;
    return json_int(*it).value_or(-1);
}

struct CloseOnExit {
    Socket& sock;
    ~CloseOnExit() {
        try {
            sock.close();
        } catch (...) {
        }
    }
};

}  // namespace

ExecFn _make_exec_fn(const std::string& auth, OutputCutFn on_cut) {
    return [auth, on_cut](const std::string& cmd, const std::string& server, const std::string& cid) -> ExecResult {
        Socket sock = require_daemon(5.0);
        CloseOnExit closer{sock};
        json request = {{"type", "exec"},    {"auth", auth},        {"command", cmd},
                        {"client_id", cid},  {"server", server},    {"realtime", false},
                        {"timeout", REMOTE_EXEC_TIMEOUT}, {"sudo_password", nullptr}};
        send_message(sock, request);

        std::string out, err;
        // What the daemon noticed (sudo asked and had no password, a
        // refused one): part of a failure's account.
        std::string notes;
        MessageReader reader(sock);
        while (std::optional<json> reply = reader.next()) {
            if (!reply->is_object()) continue;
            auto type_it = reply->find("type");
            if (type_it == reply->end() || !type_it->is_string()) continue;
            const std::string type = type_it->get<std::string>();
            if (type == "output") {
                std::string data = text_member(*reply, "data", "");
                if (text_member(*reply, "stream", "") == "stderr")
                    err += data;
                else
                    out += data;
            } else if (type == "done" || type == "result") {
                int code = exit_code_of(*reply);
                out += text_member(*reply, "stdout", "");
                err += text_member(*reply, "stderr", "");
                if (code != 0 && !notes.empty()) err = notes + err;
                return {code, std::move(out), std::move(err)};
            } else if (type == "error") {
                return {1, "", text_member(*reply, "message", "IPC error")};
            } else if (type == "warning" && text_member(*reply, "code", "") == WARN_OUTPUT_TRUNCATED) {
                if (on_cut) on_cut(text_member(*reply, "message", ""));
            } else if (type == "warning" && notes.size() < 4096) {
                notes += text_member(*reply, "message", "") + "\n";
            }
        }
        // The daemon hung up before the command's end was reported: the
        // outcome is unknown, so it must not read as a success.
        return {1, "", "Connection to the daemon closed before the command finished."};
    };
}

}  // namespace bf
