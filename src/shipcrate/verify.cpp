// Deploy verification: every manifest entry's remote file is hashed on the
// server with sha256sum, on a daemon connection of its own, and compared
// with the checksum recorded at upload time.
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"
#include "ipc/wirecaller.hpp"
#include "shipcrate/shipcrate.hpp"

#include "transfer/hostflavor.hpp"
#include "ipc/exec_request.hpp"

#include <filesystem>
#include <iostream>
#include <optional>

namespace bf::shipcrate {

namespace fs = std::filesystem;

json _checksum_request(const std::string& remote_path, const std::string& client_id, const std::string& server,
                       const std::string& auth) {
    // "--": a recorded path beginning with "-" is a file, never an option;
    // a lone "-" is named "./-", or sha256sum would read standard input.
    return exec_request(auth, "sha256sum -- " + shell_quote(checksum_operand(remote_path)), client_id, server, false,
                        60, nullptr);
}

namespace {

bool is_zero(const json& v) { return v.is_number() && !v.is_boolean() && v.get<double>() == 0; }
bool is_one(const json& v) { return v.is_number() && !v.is_boolean() && v.get<double>() == 1; }

// What the server printed, for an error message: its lines trimmed and
// joined by " / ", control characters shown as "?", at most 160 characters.
std::string answer_excerpt(const std::string& answer) {
    std::string text;
    for (std::size_t pos = 0; pos < answer.size();) {
        auto nl = answer.find('\n', pos);
        std::string line = strip_ascii_ws(answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? answer.size() : nl + 1;
        if (!line.empty()) text += (text.empty() ? "" : " / ") + line;
    }
    if (text.size() > 160) text = text.substr(0, 160) + "...";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// Whether sha256sum's complaint in `answer` names `path`. It quotes a
// name with shell escapes in some locales (a byte that is not UTF-8, a
// quote, a space): every run of plain characters of the path is then
// still there, in order.
bool answer_names(const std::string& answer, const std::string& path) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < path.size();) {
        auto plain = [&](std::size_t k) {
            const unsigned char c = static_cast<unsigned char>(path[k]);
            return c > 0x20 && c < 0x7f && c != '\'' && c != '"' && c != '\\' && c != '$';
        };
        if (!plain(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < path.size() && plain(j)) ++j;
        at = answer.find(path.substr(i, j - i), at);
        if (at == std::string::npos) return false;
        at += j - i;
        i = j;
    }
    return true;
}

// The recorded checksum of an entry, empty when there is none.
std::string recorded_checksum(const json& entry) {
    if (!entry.is_object()) return "";
    auto it = entry.find("checksum");
    if (it == entry.end() || !truthy(*it)) return "";
    return it->is_string() ? it->get<std::string>() : text_form(*it);
}

}  // namespace

void run_verify(Socket& /*sock*/, const std::string& manifest_path, const std::string& client_id,
                const std::string& server, const std::string& auth) {
    std::error_code ec;
    if (!fs::is_regular_file(manifest_path, ec)) {
        std::cerr << "Error: Manifest file not found: " << manifest_path << std::endl;
        request_exit(1);
    }
    // A manifest that cannot be read checks nothing: that is a failure, not
    // an empty deployment.
    const ManifestRead read = _read_manifest(manifest_path);
    if (read.problem) {
        std::cerr << "Error: Manifest " << manifest_path << " " << *read.problem << "." << std::endl;
        request_exit(1);
    }
    const json& manifest = read.manifest;
    const json files = manifest.contains("files") ? manifest["files"] : json::object();
    if (!truthy(files)) {
        std::cerr << "Manifest is empty \u2014 nothing to verify." << std::endl;
        request_exit(0);
    }
    if (!files.is_object()) {
        std::cerr << "Error: Manifest " << manifest_path << " is not valid: its \"files\" member is not an object."
                  << std::endl;
        request_exit(1);
    }
    const json deployed_at = manifest.contains("deployed_at") ? manifest["deployed_at"] : json("unknown");
    std::cerr << "Verifying " << files.size() << " files from manifest (deployed: " << text_form(deployed_at)
              << ")\n"
              << std::endl;

    long passed = 0, failed = 0, errors = 0;
    json results = json::array();
    for (const auto& item : files.items()) {
        const std::string remote_path = item.key();
        const json& entry = item.value();
        exit_if_interrupted(true);
        const std::string expected = recorded_checksum(entry);
        if (expected.empty()) {
            std::cerr << "  SKIP  " << escape_terminal_controls(remote_path) << " (no checksum in manifest)" << std::endl;
            continue;
        }
        const json request = _checksum_request(remote_path, client_id, server, auth);
        std::string actual;
        std::string answer;  // what the server printed
        json exit_code = -1;
        bool error_reply = false;
        {
            Socket conn = require_daemon(Seconds(5.0));
            InterruptWatch watch(conn);
            try {
                send_message(conn, request);
                while (auto msg = recv_message(conn)) {
                    const json& m = *msg;
                    auto t = m.find("type");
                    const std::string type = (t != m.end() && t->is_string()) ? t->get<std::string>() : "";
                    if (type == "result") {
                        answer = member_text(m, "stdout", "");
                        exit_code = m.contains("exit_code") ? m["exit_code"] : json(-1);
                        // The digest line, also after whatever a login
                        // shell printed first.
                        auto digest = sha256_in_output(answer);
                        if (digest && is_zero(exit_code)) actual = *digest;
                        break;
                    }
                    if (type == "done") {
                        exit_code = m.contains("exit_code") ? m["exit_code"] : json(-1);
                        break;
                    }
                    if (type == "error") {
                        std::string message = member_text(m, "message", "");
                        std::cerr << "  ERROR " << escape_terminal_controls(remote_path) << ": " << escape_terminal_controls(message)
                                  << std::endl;
                        ++errors;
                        json rec = json::object();
                        rec["path"] = remote_path;
                        rec["status"] = "ERROR";
                        rec["message"] = message;
                        results.push_back(std::move(rec));
                        error_reply = true;
                        break;
                    }
                }
            } catch (const SocketError&) {
                exit_if_interrupted(true);
                throw;
            }
            // `conn` is closed here, before the entry is classified.
        }
        exit_if_interrupted(true);
        if (error_reply) continue;

        json rec = json::object();
        rec["path"] = remote_path;
        // An answer without a digest is no verdict on the file: the server
        // could not compute one (an SFTP-only account, no sha256sum, a
        // shell printing other things). sha256sum itself names the file it
        // complains about.
        const bool blank = strip_ascii_ws(answer).empty();
        std::optional<std::string> no_digest;
        if (is_zero(exit_code) && actual.empty())
            no_digest = "the server's answer holds no checksum" + (blank ? "" : " (\"" + answer_excerpt(answer) + "\")");
        else if (is_one(exit_code) && actual.empty() && !blank && !answer_names(answer, remote_path))
            no_digest = "sha256sum exit code 1: \"" + answer_excerpt(answer) + "\"";
        if (no_digest) {
            std::cerr << "  ERROR " << escape_terminal_controls(remote_path) << " \u2014 could not compute the checksum: " << *no_digest << std::endl;
            ++errors;
            rec["status"] = "ERROR";
            rec["reason"] = "could_not_compute";
            rec["message"] = "could not compute the checksum: " + *no_digest;
            rec["exit_code"] = exit_code;
        } else if (!is_zero(exit_code) && actual.empty()) {
            if (is_one(exit_code)) {
                std::cerr << "  FAIL  " << escape_terminal_controls(remote_path) << " \u2014 file not found on VPS" << std::endl;
                ++failed;
                rec["status"] = "FAIL";
                rec["reason"] = "file_not_found";
            } else {
                std::cerr << "  ERROR " << escape_terminal_controls(remote_path) << " \u2014 sha256sum exit code " << text_form(exit_code)
                          << std::endl;
                ++errors;
                rec["status"] = "ERROR";
                rec["exit_code"] = exit_code;
            }
        } else if (actual == expected) {
            std::cerr << "  PASS  " << escape_terminal_controls(remote_path) << std::endl;
            ++passed;
            rec["status"] = "PASS";
        } else {
            std::cerr << "  FAIL  " << escape_terminal_controls(remote_path) << "\n"
                      << "        expected: " << _text_prefix(expected, 16) << "...\n"
                      << "        actual:   " << _text_prefix(actual, 16) << "..." << std::endl;
            ++failed;
            rec["status"] = "FAIL";
            rec["reason"] = "checksum_mismatch";
            rec["expected"] = expected;
            rec["actual"] = actual;
        }
        results.push_back(std::move(rec));
    }

    const long total = passed + failed + errors;
    std::cerr << "\nVerification: " << passed << "/" << total << " PASS, " << failed << " FAIL, " << errors
              << " ERROR" << std::endl;
    const json result{{"type", "verify_result"}, {"manifest", manifest_path}, {"deployed_at", deployed_at},
                      {"total", total},            {"passed", passed},          {"failed", failed},
                      {"errors", errors},          {"all_pass", failed == 0 && errors == 0},
                      {"files", std::move(results)}};
    std::cout << json_line_ascii(result) << "\n";
    std::cout.flush();
    request_exit(failed == 0 && errors == 0 ? 0 : 1);
}

}  // namespace bf::shipcrate
