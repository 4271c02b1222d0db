#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"
#include "ipc/connect_request.hpp"
#include "ipc/wirecaller.hpp"
#include "runbolt/runbolt.hpp"
#include "servers/servers.hpp"
#include "ipc/exec_request.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

namespace bf {

namespace {

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : text_form(v); }

void store(FleetResults& results, std::mutex& lock, const std::string& name, json record) {
    std::lock_guard<std::mutex> g(lock);
    results[name] = std::move(record);
}

// Thread names are limited to 15 characters on Linux.
void name_this_thread(const std::string& name) {
    std::string n = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

// One write per prefixed line ('\n' after the last one when the text does
// not end with it).
void write_prefixed(const std::string& name, const std::string& text, bool to_stderr) {
    if (text.empty()) return;
    auto lines = _split_lines_keepends(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string out = "[" + escape_terminal_controls(name) + "] " + lines[i];
        if (i + 1 == lines.size() && text.back() != '\n') out += "\n";
        _safe_write(out, to_stderr);
    }
}

}  // namespace

std::vector<std::string> _split_lines_keepends(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    std::size_t i = 0, n = text.size();
    auto flush = [&] {
        lines.push_back(std::move(cur));
        cur.clear();
    };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            cur += '\r';
            ++i;
            if (i < n && text[i] == '\n') {
                cur += '\n';
                ++i;
            }
            flush();
        } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
            cur += static_cast<char>(c);
            ++i;
            flush();
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cur.append(text, i, 2);
            i += 2;
            flush();
        } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cur.append(text, i, 3);
            i += 3;
            flush();
        } else {
            cur += static_cast<char>(c);
            ++i;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

FleetShared::FleetShared(int max_connections) : free_slots_(max_connections) {}

std::optional<ServerProfile> FleetShared::resolve(const std::string& name) const {
    if (load_failure) std::rethrow_exception(load_failure);
    auto it = profiles.find(name);
    if (it == profiles.end()) return std::nullopt;
    return resolve_credentials(it->second);
}

void FleetShared::take_slot() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return free_slots_ > 0; });
    --free_slots_;
}

void FleetShared::give_slot() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ++free_slots_;
    }
    cv_.notify_one();
}

void _run_on_server(const std::string& server_name, const std::string& command, const std::string& /*output_mode*/,
                    const json& timeout, const json& sudo_password, const std::string& client_id,
                    FleetResults& results, std::mutex& lock, FleetShared& shared, const std::string& auth) {
    std::string out, err;
    long long exit_code = 1;
    // Said beside the output, such as that the daemon had to cut it short:
    // shown in the report as a single-server run shows it.
    json warnings = json::array();

    // A name the wire cannot carry (a hand-edited group file) would reach
    // another server: "" is the daemon's default.
    if (auto why = unusable_server_name(server_name)) {
        store(results, lock, server_name,
              json{{"exit_code", 1},
                   {"error", "Server profile name " + quote_text(server_name) + " cannot be used: " + *why + "."}});
        return;
    }

    // The worker waits for one of the fleet's connection slots, and while
    // the daemon refuses it for having too many connections open, it tries
    // again after a pause; the daemon's own message ends it only when that
    // lasts too long.
    shared.take_slot();
    struct SlotRelease {
        FleetShared& s;
        ~SlotRelease() { s.give_slot(); }
    } slot_release{shared};
    Socket sock;
    const auto give_up_at = std::chrono::steady_clock::now() + timeout_duration(shared.refusal_retry);
    for (auto pause = std::chrono::milliseconds(50);; pause = std::min(pause * 2, std::chrono::milliseconds(2000))) {
        if (run_thread_body([&] { sock = require_daemon(Seconds(5.0)); }) >= 0) {
            store(results, lock, server_name, json{{"exit_code", 3}, {"error", "Cannot connect to daemon"}});
            return;
        }
        PingReply reply;
        try {
            reply = ping_daemon_reply(sock, shared.ping_wait, auth);
        } catch (const SocketError&) {
            // Not answered: the requests below meet the same and report it.
        }
        if (reply.pong) break;
        if (!reply.refusal) {
            // No pong in time: one that comes later would be read as the
            // connect's reply, so this connection is left, and a fresh one
            // goes on without a ping.
            sock.close();
            if (run_thread_body([&] { sock = require_daemon(Seconds(5.0)); }) >= 0) {
                store(results, lock, server_name, json{{"exit_code", 3}, {"error", "Cannot connect to daemon"}});
                return;
            }
            break;
        }
        sock.close();
        if (interrupt_signal() != 0 || std::chrono::steady_clock::now() + pause > give_up_at) {
            store(results, lock, server_name, json{{"exit_code", 2}, {"error", *reply.refusal}});
            return;
        }
        std::this_thread::sleep_for(pause);
    }
    InterruptWatch watch(sock);
    bool ended_early = false;
    try {
        auto profile = shared.resolve(server_name);
        if (!profile) {
            store(results, lock, server_name,
                  json{{"exit_code", 1}, {"error", "Server profile '" + server_name + "' not found"}});
            return;
        }
        // A failed connect ends this worker with no result; the report
        // gives the failure on a line of its own (it was also printed,
        // unprefixed, while the fleet ran, among all the others).
        if (auto failure = try_connect_server(sock, *profile, client_id, auth)) {
            store(results, lock, server_name, json{{"exit_code", 1}, {"error", "No result"}, {"reason", *failure}});
            ended_early = true;
        } else {
            const json sudo = sudo_password_for(sudo_password, &*profile, shared.saved_sudo_password);
            send_message(sock, exec_request(auth, command, client_id, server_name, false, timeout, sudo));
            while (auto msg = recv_message(sock)) {
                auto t = msg->find("type");
                if (t == msg->end() || !t->is_string()) continue;
                const std::string& type = t->get_ref<const std::string&>();
                if (type == "output") {
                    std::string data = msg->contains("data") ? text_of((*msg)["data"]) : "";
                    ((msg->contains("stream") && (*msg)["stream"] == "stderr") ? err : out) += data;
                } else if (type == "done" || type == "result") {
                    auto ec = msg->find("exit_code");
                    if (ec == msg->end() || ec->is_null())
                        exit_code = 0;
                    else if (ec->is_number_integer() &&
                             (!ec->is_number_unsigned() || ec->get<unsigned long long>() <= 1ULL << 62))
                        exit_code = ec->get<long long>();
                    else
                        exit_code = exit_status_of(*ec);
                    for (auto [key, buf] : {std::pair{"stdout", &out}, std::pair{"stderr", &err}}) {
                        auto it = msg->find(key);
                        if (it != msg->end() && !it->is_null()) *buf += text_of(*it);
                    }
                    break;
                } else if (type == "error") {
                    err += msg->contains("message") ? text_of((*msg)["message"]) : "Unknown error";
                    exit_code = 2;
                    break;
                } else if (type == "warning") {
                    warnings.push_back(msg->contains("message") ? text_of((*msg)["message"]) : "");
                }
            }
        }
    } catch (const std::exception& e) {
        err += e.what();
        exit_code = 2;
    }
    if (ended_early) return;
    if (interrupt_signal() != 0 && exit_code == 1) {
        err += "Interrupted.";
        exit_code = 128 + interrupt_signal();
    }
    json record{{"exit_code", exit_code}, {"stdout", out}, {"stderr", err}};
    if (!warnings.empty()) record["warnings"] = std::move(warnings);
    store(results, lock, server_name, std::move(record));
}

json sudo_password_for(const json& given, const ServerProfile* profile, const json& saved) {
    if (given.is_string()) return given;
    // A secret saved for one connection never goes first to a server whose
    // profile has one of its own.
    if (profile && !profile->sudo_password.empty()) return profile->sudo_password;
    if (saved.is_string() && !saved.get_ref<const std::string&>().empty()) return saved;
    return nullptr;
}

int run_fleet(const std::vector<std::string>& server_names, const std::string& command, const std::string& output_mode,
              const json& timeout, const json& sudo_password, const std::string& client_id, const std::string& auth,
              const json& saved_sudo_password) {
    FleetResults results;
    std::mutex lock;
    // The store is read once for the whole fleet, not once per worker.
    FleetShared shared;
    shared.saved_sudo_password = saved_sudo_password;
    try {
        for (auto& p : list_servers()) shared.profiles.try_emplace(p.name, std::move(p));
    } catch (...) {
        shared.load_failure = std::current_exception();
    }
    // The workers spend their time waiting for the daemon: one heap for all
    // of them spares each the set-up (and tear-down) of a heap of its own.
    ::mallopt(M_ARENA_MAX, 1);
    std::vector<std::thread> workers;
    workers.reserve(server_names.size());
    for (const auto& name : server_names) {
        workers.emplace_back([&, name] {
            name_this_thread("fleet-" + name);
            try {
                _run_on_server(name, command, output_mode, timeout, sudo_password, client_id, results, lock, shared,
                               auth);
            } catch (...) {
                // Nothing may escape a worker; the report shows "No result".
            }
        });
    }
    for (auto& w : workers) w.join();

    int overall = 0;
    for (const auto& name : server_names) {
        auto it = results.find(name);
        json record = it != results.end() ? it->second : json{{"exit_code", 1}, {"error", "No result"}};
        json code = record.contains("exit_code") ? record["exit_code"] : json(1);
        // A server that sent no exit status, or an out-of-range code, counts
        // as the failure it is (255), as in a single-server run.
        overall = std::max(overall, exit_status_of(code));
        if (record.contains("error")) {
            _safe_write("[" + escape_terminal_controls(name) + "] Error: " + escape_terminal_controls(text_of(record["error"])) + "\n",
                        true);
            if (auto why = record.find("reason"); why != record.end())
                _safe_write("[" + escape_terminal_controls(name) + "] Connect failed: " +
                                escape_terminal_controls(text_of(*why)) + "\n",
                            true);
            continue;
        }
        write_prefixed(name, record.contains("stdout") ? text_of(record["stdout"]) : "", false);
        write_prefixed(name, record.contains("stderr") ? text_of(record["stderr"]) : "", true);
        if (auto w = record.find("warnings"); w != record.end() && w->is_array())
            for (const json& message : *w)
                _safe_write("[" + escape_terminal_controls(name) + "] Warning: " + escape_terminal_controls(text_of(message)) +
                                "\n",
                            true);
        if (code == json(NO_EXIT_STATUS))
            _safe_write("[" + escape_terminal_controls(name) + "] Warning: " + NO_EXIT_STATUS_TEXT + "\n", true);
        _safe_write("[" + escape_terminal_controls(name) + "] exit_code=" + escape_terminal_controls(text_of(code)) + "\n", false);
    }
    return overall;
}

}  // namespace bf
