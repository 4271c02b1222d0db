// Directory sync: one "sync" request, the daemon's progress lines and its
// report as JSON on standard output.
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/fileio.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"
#include "shipcrate/shipcrate.hpp"

#include <iostream>

namespace bf::shipcrate {

namespace {

// A summary that is no object, or lacks the key, counts as "0". Text is taken as it is, without
// JSON quotes.
std::string count_text(const json& summary, const char* key) {
    if (!summary.is_object() || !summary.contains(key)) return "0";
    const json& v = summary[key];
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// Left-aligned in a field of `width` characters, never cut.
std::string ljust(const std::string& s, std::size_t width) {
    // Counts characters, not bytes, so accented text still lines up: "updated" in a field of 10
    // gets three spaces.
    std::size_t len = utf8_length(s);
    return len >= width ? s : s + std::string(width - len, ' ');
}

}  // namespace

// Reads messages until "sync_complete" or "error" ends the program; leaving the loop any other way
// means the connection was lost.
void run_sync(Socket& sock, const SyncOptions& options, const std::string& client_id, const std::string& server,
              const std::string& auth) {
    const json request = sync_request(options, client_id, server, auth);
    const std::string& local_dir = options.local_dir;
    const std::string& remote_dir = options.remote_dir;
    // Each line goes out in one write (standard error is unbuffered).
    std::cerr << ("Syncing " + escape_terminal_controls(local_dir) + " " + (options.upload() ? "\u2192" : "\u2190") +
                  " " + escape_terminal_controls(remote_dir) +
                  (options.dry_run ? " [dry-run]" : "") + (options.del ? " [delete]" : "") + "\n")
              << std::flush;

    // The watch comes before the check, so a signal between the two is not missed.
    InterruptWatch watch(sock);
    exit_if_interrupted(true);
    // Progress lines of messages that arrived together are written together;
    // they are out before the program waits for the daemon again.
    std::string progress;
    // Clearing after the write keeps lines from appearing twice, as this runs at several points.
    auto flush_progress = [&progress] {
        write_fully(2, progress);
        progress.clear();
    };
    try {
        send_message(sock, request);
        for (;;) {
            // If three progress messages arrive together, the first two passes find more pending
            // and hold back; once nothing is left, all three lines go out in one write.
            if (!message_pending(sock)) flush_progress();
            auto msg = recv_message(sock);
            if (!msg) break;
            const json& m = *msg;
            auto t = m.find("type");
            // A missing or non-text type becomes empty, matches no branch and is skipped, as is an
            // unknown type.
            const std::string type = (t != m.end() && t->is_string()) ? t->get<std::string>() : "";
            if (type == "sync_progress") {
                progress += "  " + ljust(member_text(m, "action", ""), 10) + "  " + escape_terminal_controls(member_text(m, "path", "")) + "\n";
                continue;
            }
            // Held progress must come out before the report or error that follows it.
            flush_progress();
            if (type == "sync_complete") {
                // A reply without a "report" member is itself treated as the report.
                const json report = m.contains("report") ? m["report"] : m;
                std::cout << json_line_ascii(report) << "\n";
                std::cout.flush();
                const json summary =
                    report.is_object() && report.contains("summary") ? report["summary"] : json::object();
                std::cerr << ("Sync complete: " + count_text(summary, "added") + " added, " +
                              count_text(summary, "updated") + " updated, " + count_text(summary, "deleted") +
                              " deleted, " + count_text(summary, "unchanged") + " unchanged\n")
                          << std::flush;
                // What the daemon left undone on purpose (deletions without
                // --force) is said beside the counts, not only in the report.
                if (auto w = report.is_object() ? report.find("warnings") : report.end();
                    w != report.end() && w->is_array())
                    for (const auto& warning : *w)
                        std::cerr << "Warning: "
                                  << escape_terminal_controls(warning.is_string() ? warning.get<std::string>()
                                                                                  : text_form(warning))
                                  << std::endl;
                json errors = report.is_object() && report.contains("errors") ? report["errors"] : json::array();
                // Null or an empty value means no errors; a lone value such as "disk full" becomes
                // a list of one.
                if (!truthy(errors)) errors = json::array();
                if (!errors.is_array()) errors = json::array({errors});
                // Errors past what the reply could carry are only counted.
                const auto more = report.is_object() ? report.find("errors_not_listed") : report.end();
                // Anything but an unsigned number counts as 0.
                const std::uint64_t not_listed =
                    report.is_object() && more != report.end() && more->is_number_unsigned() ? more->get<std::uint64_t>() : 0;
                if (!errors.empty() || not_listed > 0) {
                    // With 50 errors listed and 12 not, the heading says 62, then come 50 lines
                    // and "(12 more not listed)".
                    std::cerr << "Errors (" << errors.size() + not_listed << "):" << std::endl;
                    for (const auto& e : errors)
                        std::cerr << "  " << escape_terminal_controls(e.is_string() ? e.get<std::string>() : text_form(e))
                                  << std::endl;
                    if (not_listed > 0) std::cerr << "  (" << not_listed << " more not listed)" << std::endl;
                    // Errors give status 1 although the sync completed; warnings alone leave it at
                    // 0.
                    request_exit(1);
                }
                request_exit(0);
            } else if (type == "error") {
                std::cerr << "Error: " << escape_terminal_controls(member_text(m, "message", "Unknown error"))
                          << std::endl;
                // Status 2 sets a refusal or failure reported by the daemon apart from a sync that
                // finished with errors.
                request_exit(2);
            }
        }
    } catch (const SocketError&) {
        flush_progress();
        // A signal can surface as a socket error, so it is checked first; otherwise the error goes
        // on to the caller.
        exit_if_interrupted(true);
        throw;
    }
    // Reached when recv_message gives no message. An interrupt can look the same, so it is ruled
    // out before the connection is called lost.
    flush_progress();
    exit_if_interrupted(true);
    std::cerr << "\nError: Connection to daemon lost during sync." << std::endl;
    request_exit(2);
}

}  // namespace bf::shipcrate
