/*
 * Sends one exec request over the daemon socket and turns the replies into local output and an
 * exit status. The three public mode functions differ only in the Mode they pass to run_exec,
 * which reads messages until one of them ends the run. Output chunks go straight to _safe_write,
 * or wait in buffers when the mode is Aggregated. A done or result message ends in finish_with,
 * which uses exit_status_of to bring the remote code into 0..255; an error message or a lost
 * connection leaves through request_exit instead.
 */
#include "core/exit.hpp"
#include "core/lineout.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"
#include "runbolt/runbolt.hpp"
#include "ipc/exec_request.hpp"


#include <cerrno>
#include <iostream>
#include <vector>

namespace bf {

namespace {

// Decides two flags of the exec request and whether chunks are buffered. Streaming handles replies
// as Realtime does; it differs in the request's last flag and in the text shown when the
// connection is lost.
enum class Mode { Realtime, Aggregated, Streaming };

// Present, a text and not empty.
bool has_text(const json& msg, const char* key) {
    auto it = msg.find(key);
    // Only a missing key, null and the empty string count as no text; a number or false counts as
    // present.
    return it != msg.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The status the run ends with, after a warning when the remote exit code
// is not one.
int finish_with(const json& msg) {
    auto it = msg.find("exit_code");
    json code = it == msg.end() ? json(nullptr) : *it;
    int status = exit_status_of(code);
    // The missing-status code is tested first because it also maps to 255 and would otherwise be
    // reported as an invalid code. So -1 gives the no-status warning and 300 the invalid-code one,
    // both ending with 255, while an absent or null code gives 0 without a warning.
    if (code == json(NO_EXIT_STATUS))
        std::cerr << "Warning: " << NO_EXIT_STATUS_TEXT << "; exiting with " << status << "." << std::endl;
    else if (!code.is_null() && !(code.is_number_integer() && code.get<long long>() == status))
        std::cerr << "Warning: remote exit code " << text_form(code) << " is not a valid exit status; exiting with "
                  << status << "." << std::endl;
    return status;
}

int run_exec(Mode mode, Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
             const std::string& client_id, const std::string& server, const std::string& auth, bool sudo_password_saved) {
    json req = exec_request(auth, command, client_id, server, mode != Mode::Aggregated, timeout, sudo_password,
                            mode == Mode::Streaming);
    if (sudo_password_saved) req["sudo_password_saved"] = true;

    // The watch is set up before the check, so a signal that came earlier is caught by the check
    // and leaves no gap between the two.
    InterruptWatch watch(sock);
    exit_if_interrupted();
    try {
        send_message(sock, req);
    } catch (const SocketError&) {
        // An interruption can be what broke the socket, so it is checked before the error is
        // passed on; the receive below does the same.
        exit_if_interrupted();
        throw;
    }
    std::vector<std::string> stdout_buf, stderr_buf;
    for (;;) {
        std::optional<json> msg;
        try {
            msg = recv_message(sock);
        } catch (const SocketError&) {
            exit_if_interrupted();
            throw;
        }
        if (!msg) break;
        // A reply read after Ctrl-C may have been sent before the daemon saw
        // the hang-up: the interruption decides the outcome, not the reply.
        exit_if_interrupted();
        auto t = msg->find("type");
        if (t == msg->end() || !t->is_string()) continue;
        const std::string& type = t->get_ref<const std::string&>();
        if (type == "output") {
            std::string data = member_text(*msg, "data", "");
            bool err = msg->contains("stream") && (*msg)["stream"] == "stderr";
            if (mode == Mode::Aggregated)
                (err ? stderr_buf : stdout_buf).push_back(std::move(data));
            else
                _safe_write(data, err);
        } else if (type == "done") {
            // Each stream is joined and written once, all of stdout before stderr, so the order in
            // which their chunks arrived relative to each other is not kept.
            if (mode == Mode::Aggregated) {
                std::string out, err;
                for (auto& s : stdout_buf) out += s;
                for (auto& s : stderr_buf) err += s;
                if (!stdout_buf.empty()) _safe_write(out, false);
                if (!stderr_buf.empty()) _safe_write(err, true);
            }
            return finish_with(*msg);
        } else if (type == "result") {
            if (has_text(*msg, "stdout")) _safe_write(member_text(*msg, "stdout", ""), false);
            if (has_text(*msg, "stderr")) _safe_write(member_text(*msg, "stderr", ""), true);
            return finish_with(*msg);
        } else if (type == "warning") {
            std::cerr << "Warning: " << escape_terminal_controls(member_text(*msg, "message", "")) << std::endl;
        } else if (type == "reconnected") {
            std::cerr << "Notice: SSH connection was restored after disconnect." << std::endl;
        } else if (type == "error") {
            std::cerr << "Error: " << escape_terminal_controls(member_text(*msg, "message", "Unknown error")) << std::endl;
            // Either field alone marks a timeout; any other error ends the run with 2.
            bool timed_out = (msg->contains("code") && (*msg)["code"] == "TIMEOUT") ||
                             (msg->contains("reason") && (*msg)["reason"] == "timeout");
            request_exit(timed_out ? TIMEOUT_EXIT_CODE : 2);
        }
    }
    // Reached when the connection ends before a done, result or error message. An interruption can
    // end it too, so that is ruled out before the loss is reported.
    exit_if_interrupted();
    std::cerr << "\n"
              << (mode == Mode::Streaming ? "Error: Connection to daemon lost during streaming."
                                          : "Error: Connection to daemon lost during command execution.")
              << std::endl;
    request_exit(2);
}

}  // namespace

void _safe_write(const std::string& data, bool to_stderr) {
    // Writes to the descriptor itself, so text still held in std::cout would appear after this
    // data unless it is flushed first.
    int err = write_whole(to_stderr ? 2 : 1, data);
    if (err == EPIPE) throw OutputClosed{{BROKEN_OUTPUT_EXIT_CODE}};
    if (err) throw std::system_error(err, std::generic_category(), to_stderr ? "stderr" : "stdout");
}

int exit_status_of(const json& exit_code) {
    if (exit_code.is_null()) return 0;
    if (exit_code.is_number_integer()) {
        long long v = exit_code.get<long long>();
        // An unsigned value is compared in its own type, and anything above 255 becomes 256, which
        // fails the range test below: 300 turns into 256 and returns 255, while 7 stays 7. A
        // negative value fails the same test.
        if (exit_code.is_number_unsigned()) v = exit_code.get<unsigned long long>() > 255 ? 256 : v;
        if (v >= 0 && v <= 255) return static_cast<int>(v);
    }
    return 255;
}

int run_realtime(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                 const std::string& client_id, const std::string& server, const std::string& auth,
                 bool sudo_password_saved) {
    return run_exec(Mode::Realtime, sock, command, timeout, sudo_password, client_id, server, auth, sudo_password_saved);
}

int run_aggregated(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                   const std::string& client_id, const std::string& server, const std::string& auth,
                   bool sudo_password_saved) {
    return run_exec(Mode::Aggregated, sock, command, timeout, sudo_password, client_id, server, auth, sudo_password_saved);
}

int run_streaming(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                  const std::string& client_id, const std::string& server, const std::string& auth,
                  bool sudo_password_saved) {
    return run_exec(Mode::Streaming, sock, command, timeout, sudo_password, client_id, server, auth, sudo_password_saved);
}

}  // namespace bf
