#include "remoteops/remote_exec.hpp"

#include "core/protocol.hpp"
#include "core/textutil.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/exec_request.hpp"

#include <optional>
#include <utility>

namespace bf {

namespace {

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
        Socket sock = require_daemon(Seconds(5.0));
        CloseOnExit closer{sock};
        send_message(sock, exec_request(auth, cmd, cid, server, false,
                                              static_cast<std::int64_t>(REMOTE_EXEC_TIMEOUT.count()), nullptr));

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
                std::string data = member_text_or_none(*reply, "data").value_or("");
                if (member_text_or_none(*reply, "stream").value_or("") == "stderr")
                    err += data;
                else
                    out += data;
            } else if (type == "done" || type == "result") {
                int code = exit_code_of(*reply);
                out += member_text_or_none(*reply, "stdout").value_or("");
                err += member_text_or_none(*reply, "stderr").value_or("");
                if (code != 0 && !notes.empty()) err = notes + err;
                return {code, std::move(out), std::move(err)};
            } else if (type == "error") {
                return {1, "", member_text_or_none(*reply, "message").value_or("IPC error")};
            } else if (type == "warning" && member_text_or_none(*reply, "code").value_or("") == WARN_OUTPUT_TRUNCATED) {
                if (on_cut) on_cut(member_text_or_none(*reply, "message").value_or(""));
            } else if (type == "warning" && notes.size() < 4096) {
                notes += member_text_or_none(*reply, "message").value_or("") + "\n";
            }
        }
        // The daemon hung up before the command's end was reported: the
        // outcome is unknown, so it must not read as a success.
        return {1, "", "Connection to the daemon closed before the command finished."};
    };
}

}  // namespace bf
