#include "core/fileio.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/randbytes.hpp"
#include "core/unique_fd.hpp"
#include "ipc/wirecaller.hpp"
#include "runbolt/runbolt.hpp"
#include "ipc/exec_request.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace bf {

namespace {

// Removes the local copy when the upload section is left, however.
struct LocalFileGuard {
    std::string path;
    ~LocalFileGuard() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// The clean-up: removes the remote script on a connection of its own.
// Never changes the run's outcome: connection failures, refusals and
// end-of-program requests inside it end it quietly (require_daemon has
// written its message by then).
//
// The server may be held meanwhile: by another client's work, or, for a
// run cut short here (interrupt, closed output), by this run, which the
// daemon stops once the run connection is closed. The
// clean-up waits briefly for it instead of being refused and leaving the
// script (with the command text) behind.
void remote_cleanup(const std::string& remote_script, const std::string& client_id, const std::string& server,
                    const std::string& auth) {
    try {
        Socket cleanup_sock = require_daemon(Seconds(5.0));
        // Bounded: a daemon that stops answering must not hang the end of a
        // run whose outcome is settled.
        cleanup_sock.set_timeout(Seconds(30.0));
        // Registered without aborting: after a first Ctrl-C the clean-up
        // still runs; a second one cuts it short.
        InterruptWatch watch(cleanup_sock, false);
        json req = exec_request(auth, "rm -f " + remote_script, client_id, server, false, 10, nullptr);
        req["wait"] = true;
        req["wait_timeout"] = 10;
        send_message(cleanup_sock, req);
        while (auto msg = recv_message(cleanup_sock)) {
            auto t = msg->find("type");
            if (t != msg->end() && (*t == "done" || *t == "result" || *t == "error")) break;
        }
        cleanup_sock.close();
    } catch (const ProgramExit&) {
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string _script_content(const std::string& command) { return "#!/bin/bash\n" + command + "\n"; }

std::string _new_remote_script_path() { return "/tmp/_brkfold_script" + random_hex(16) + ".sh"; }

std::string _write_local_script(const std::string& content) {
    std::string tmpl = (absolute_temp_dir() / "brkfold_XXXXXX.sh").string();
    // Exclusive creation, mode 0600.
    UniqueFd fd(::mkostemps(tmpl.data(), 3, O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "Cannot create temporary script");
    LocalFileGuard guard{tmpl};
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot write temporary script " + tmpl);
        off += static_cast<std::size_t>(n);
    }
    // A write that fails late (a full disk) shows at the close.
    if (::close(fd.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write temporary script " + tmpl);
    guard.path.clear();
    return tmpl;
}

void _run_script_mode(Socket& sock, const std::string& command, const std::string& output_mode, const json& timeout,
                      const json& sudo_password, const std::string& client_id, const std::string& server,
                      const std::string& auth, bool sudo_password_saved) {
    const std::string script_content = _script_content(command);
    const std::string remote_script = _new_remote_script_path();

    // Upload section. The local copy is created 0600; the SFTP upload
    // creates the remote file with the same mode, so only the remote user
    // can read it from the first byte on. A failed upload leaves nothing
    // under the remote name, so nothing is run or cleaned up after it.
    {
        LocalFileGuard local{_write_local_script(script_content)};
        json req = json::object();
        req["type"] = "upload";
        req["auth"] = auth;
        req["local_path"] = local.path;
        req["remote_path"] = remote_script;
        req["resume"] = false;
        req["client_id"] = client_id;
        req["server"] = server;
        InterruptWatch watch(sock);
        exit_if_interrupted();
        bool verified = false;
        try {
            send_message(sock, req);
            while (auto msg = recv_message(sock)) {
                auto t = msg->find("type");
                if (t == msg->end() || !t->is_string()) continue;
                if (*t == "transfer_complete") {
                    auto v = msg->find("verified");
                    verified = v != msg->end() && *v == true;
                    if (verified) break;
                    // A server that could not compute a checksum gave no
                    // verdict: that is said, not a failed verification.
                    auto why = msg->find("verify_error");
                    if (why != msg->end() && why->is_string())
                        std::cerr << "Error: Script upload could not be verified: " << why->get<std::string>() << "."
                                  << std::endl;
                    else
                        std::cerr << "Error: Script upload failed checksum verification." << std::endl;
                    request_exit(2);
                }
                if (*t == "error") {
                    auto m = msg->find("message");
                    std::cerr << "Error uploading script: "
                              << escape_terminal_controls(m == msg->end() ? std::string()
                                                          : m->is_string() ? m->get<std::string>()
                                                                           : text_form(*m))
                              << std::endl;
                    request_exit(2);
                }
            }
        } catch (const SocketError&) {
            exit_if_interrupted();
            throw;
        }
        // Replies that ended early: an interruption ends the run here,
        // anything else lets bash report the missing script.
        if (!verified) exit_if_interrupted();
    }

    sock.close();

    // Without a run connection the program ends here (status 3).
    Socket run_sock = require_daemon(Seconds(5.0));
    const std::string exec_command = "/bin/bash " + remote_script;
    int status = 0;
    try {
        status = output_mode == "aggregated"
                     ? run_aggregated(run_sock, exec_command, timeout, sudo_password, client_id, server, auth,
                                      sudo_password_saved)
                     : run_realtime(run_sock, exec_command, timeout, sudo_password, client_id, server, auth,
                                    sudo_password_saved);
    } catch (const OutputClosed&) {
        run_sock.close();
        remote_cleanup(remote_script, client_id, server, auth);
        throw;
    } catch (const ProgramExit&) {
        const bool abandoned = interrupt_signal() != 0;
        // An abandoned run's connection is hung up first, so that the daemon
        // stops the command nobody reads any more; a settled run's
        // connection stays open until the process ends.
        if (abandoned) run_sock.close();
        remote_cleanup(remote_script, client_id, server, auth);
        throw;
    } catch (...) {
        run_sock.close();
        remote_cleanup(remote_script, client_id, server, auth);
        throw;
    }
    // The run ended with its status: cleaned up as after an exit request.
    if (interrupt_signal() != 0) run_sock.close();
    remote_cleanup(remote_script, client_id, server, auth);
    request_exit(status);
}

}  // namespace bf
