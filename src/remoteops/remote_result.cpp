/*
 * Common ground of the remote operations: begin_result opens a result that counts as failed,
 * run_step records the outcome of a command in it, and to_dict flattens it to JSON. Error texts
 * pass through clean_output on the way.
 */
#include "remoteops/remote_result.hpp"

#include "core/textutil.hpp"

namespace bf {

json RemoteOpResult::to_dict() const {
    json d = json::object();
    d["success"] = success;
    d["operation"] = operation;
    d["server"] = server;
    // The data members land beside the fixed ones: a key "server" would replace the value above,
    // while "exit_code" is overwritten below.
    for (const auto& [k, v] : data.items()) d[k] = v;
    d["exit_code"] = exit_code;
    if (!success) d["error"] = error;
    return d;
}

std::string clean_output(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\x1b') {
            // CSI: ESC [ parameters final-byte (0x40..0x7e); other escapes: ESC + one byte.
            if (i + 1 < text.size() && text[i + 1] == '[') {
                // For ESC[31mOK, j stops at the "m" and the loop goes on at "O". An unfinished
                // sequence swallows the rest of the text.
                size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
                i = j;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '\r') continue;
        s += c;
    }
    return strip_ascii_ws(s);
}

std::string failure_text(int exit_code, const std::string& out, const std::string& err) {
    std::string e = clean_output(err);
    if (!e.empty()) return e;
    std::string o = clean_output(out);
    if (!o.empty()) return o;
    return "Remote command failed with exit code " + std::to_string(exit_code) + ".";
}

RemoteOpResult begin_result(std::string operation, const std::string& server) {
    RemoteOpResult r;
    r.operation = std::move(operation);
    r.server = server;
    return r;
}

bool run_step(RemoteOpResult& r, const ExecFn& exec_fn, const std::string& cmd, const std::string& server,
              const std::string& client_id, std::string& out) {
    auto [code, o, e] = exec_fn(cmd, server, client_id);
    r.exit_code = code;
    // Set on failure too, and left uncleaned for the caller.
    out = o;
    r.success = code == 0;
    if (!r.success) r.error = failure_text(code, o, e);
    return r.success;
}

}  // namespace bf
