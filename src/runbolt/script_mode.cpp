#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "ipc/wirecaller.hpp"
#include "runbolt/runbolt.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace bf {

namespace {

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t off = 0;
    while (off < bytes) {
        ssize_t n = ::getrandom(raw.data() + off, bytes - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        off += static_cast<std::size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Removes the local copy when the upload section is left, however.
struct LocalFileGuard {
    std::string path;
    ~LocalFileGuard() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Removes the remote script. Never changes the run's outcome: connection
// failures, refusals and end-of-program requests inside it end it quietly.
// `announce` lets the daemon connection failure print its usual hint.
void remote_cleanup(const std::string& remote_script, const std::string& client_id, const std::string& server,
                    const std::string& auth, bool announce) {
    try {
        Socket cleanup_sock;
        if (announce) {
            cleanup_sock = require_daemon(5.0);
        } else {
            auto s = connect_to_daemon(5.0);
            if (!s) return;
            cleanup_sock = std::move(*s);
        }
        // Bounded: the clean-up must not hang the end of the run.
        cleanup_sock.set_timeout(30.0);
        // Registered without aborting: after a first Ctrl-C the clean-up
        // still runs; a second one cuts it short.
        InterruptWatch watch(cleanup_sock, false);
        json req = json::object();
        req["type"] = "exec";
        req["auth"] = auth;
        req["command"] = "rm -f " + remote_script;
        req["client_id"] = client_id;
        req["server"] = server;
        req["realtime"] = false;
        req["timeout"] = 10;
        req["sudo_password"] = nullptr;
        // Another client's command may hold the server for a moment; wait
        // for it rather than leave the script behind.
        req["wait"] = true;
        req["wait_timeout"] = 10;
        send_message(cleanup_sock, req);
        while (auto msg = recv_message(cleanup_sock)) {
            auto t = msg->find("type");
            if (t != msg->end() && (*t == "done" || *t == "result" || *t == "error")) break;
        }
    } catch (const ProgramExit&) {
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string _script_content(const std::string& command) { return "#!/bin/bash\n" + command + "\n"; }

std::string _new_remote_script_path() { return "/tmp/_brkfold_script" + random_hex(16) + ".sh"; }

std::string _write_local_script(const std::string& content) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brkfold_XXXXXX.sh").string();
    // Exclusive creation, mode 0600.
    int fd = ::mkostemps(tmpl.data(), 3, O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create temporary script");
    LocalFileGuard guard{tmpl};
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "Cannot write temporary script " + tmpl);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write temporary script " + tmpl);
    guard.path.clear();
    return tmpl;
}

void _run_script_mode(Socket& sock, const std::string& command, const std::string& output_mode, const json& timeout,
                      const json& sudo_password, const std::string& client_id, const std::string& server,
                      const std::string& auth) {
    const std::string script_content = _script_content(command);
    const std::string remote_script = _new_remote_script_path();

    // Upload section. The local copy is created 0600; the SFTP upload
    // creates the remote file with the same mode, so only the remote user
    // can read it from the first byte on.
    bool uploaded_ok = false;
    int upload_status = 0;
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
        try {
            InterruptWatch watch(sock);
            exit_if_interrupted();
            send_message(sock, req);
            while (auto msg = recv_message(sock)) {
                auto t = msg->find("type");
                if (t == msg->end() || !t->is_string()) continue;
                if (*t == "transfer_complete") {
                    auto v = msg->find("verified");
                    if (v != msg->end() && *v == true) {
                        uploaded_ok = true;
                        break;
                    }
                    std::cerr << "Error: Script upload failed checksum verification." << std::endl;
                    upload_status = 2;
                    break;
                }
                if (*t == "error") {
                    auto m = msg->find("message");
                    std::cerr << "Error uploading script: "
                              << (m == msg->end() ? std::string() : m->is_string() ? m->get<std::string>()
                                                                                    : text_form(*m))
                              << std::endl;
                    upload_status = 2;
                    break;
                }
            }
            if (upload_status == 0 && !uploaded_ok) exit_if_interrupted();
        } catch (const ProgramExit&) {
            remote_cleanup(remote_script, client_id, server, auth, false);
            throw;
        } catch (const SocketError&) {
            if (interrupt_signal() != 0) {
                remote_cleanup(remote_script, client_id, server, auth, false);
                exit_if_interrupted();
            }
            throw;
        }
    }
    if (upload_status != 0) {
        // A failed or unverified upload may still have left a partial file.
        remote_cleanup(remote_script, client_id, server, auth, false);
        request_exit(upload_status);
    }

    sock.close();

    Socket run_sock;
    try {
        run_sock = require_daemon(5.0);
    } catch (const ProgramExit&) {
        // The uploaded script must not stay behind; try once more, quietly.
        remote_cleanup(remote_script, client_id, server, auth, false);
        throw;
    }
    const std::string exec_command = "/bin/bash " + remote_script;
    try {
        if (output_mode == "aggregated")
            run_aggregated(run_sock, exec_command, timeout, sudo_password, client_id, server, auth);
        else
            run_realtime(run_sock, exec_command, timeout, sudo_password, client_id, server, auth);
    } catch (...) {
        // The run's outcome is settled. Hang up first: a daemon still
        // writing output that nobody reads (closed standard output, Ctrl-C)
        // would otherwise keep the server's session lock and refuse the
        // clean-up.
        run_sock.close();
        remote_cleanup(remote_script, client_id, server, auth, true);
        throw;
    }
}

}  // namespace bf
