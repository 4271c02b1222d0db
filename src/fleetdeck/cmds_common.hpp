#pragma once
// Helpers shared by the session and daemon-control command handlers.
#include "cli/argparser.hpp"
#include "core/exit.hpp"
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf::fleetdeck::detail {

// Every line shown carries stored or remote text (profile names, hosts,
// replies): control characters, line feeds, tabs and backslashes are written
// out, so that one call is one line on the terminal.
inline void out_line(const std::string& s) { std::cout << escape_terminal_controls(s) << std::endl; }
inline void err_line(const std::string& s) { std::cerr << escape_terminal_controls(s) << std::endl; }
// Indented JSON, whose strings carry their own escapes.
inline void out_json_block(const std::string& s) { std::cout << escape_terminal_block(s) << std::endl; }

[[noreturn]] inline void fail(const std::string& message, int status) {
    err_line(message);
    request_exit(status);
}

// Runs a handler body; a failure that no step handles (a damaged store, a
// configuration that cannot be read, a transport error) ends the program
// with "Error: ..." and `status` instead of escaping as a crash. Sockets are
// closed while the exception unwinds.
template <class F>
void guarded(int status, F&& body) {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        std::cout.flush();
        fail(std::string("Error: ") + e.what(), status);
    }
}

// The reply's "type" as shown in messages (None when it has none).
inline std::string type_text(const json& reply) { return member_text(reply, "type", "None"); }

inline bool has_type(const json& reply, const char* type) {
    if (!reply.is_object()) return false;
    auto it = reply.find("type");
    return it != reply.end() && it->is_string() && it->get<std::string>() == type;
}

// A text option: no value when absent or null.
inline std::optional<std::string> opt_text(const cli::ParsedArgs& args, const char* dest) {
    const json* v = args.has(dest) ? &args.get(dest) : nullptr;
    if (!v || v->is_null()) return std::nullopt;
    return v->is_string() ? v->get<std::string>() : text_form(*v);
}

// A text option with the empty text for no value.
inline std::string text_or_empty(const cli::ParsedArgs& args, const char* dest) {
    return opt_text(args, dest).value_or("");
}

// One action of a command ("server add"): its name and what it runs.
struct Action {
    const char* name;
    std::function<void()> run;
};

// Runs the action the arguments name under `dest`; none named ends the
// command with status 1, naming every action of `command`.
inline void run_action(const cli::ParsedArgs& args, const char* dest, const std::string& command,
                       std::initializer_list<Action> actions) {
    const std::optional<std::string> chosen = opt_text(args, dest);
    if (!chosen) {
        std::vector<std::string> names;
        for (const auto& a : actions) names.push_back(a.name);
        fail("Error: " + command + " subcommand required (" + joined_text(names) + ").", 1);
    }
    for (const auto& a : actions)
        if (*chosen == a.name) return a.run();
}

}  // namespace bf::fleetdeck::detail

namespace bf::fleetdeck {

// Pieces of start-daemon, named for tests.
// The port the running daemon wrote to daemon.port; no value when unreadable.
std::optional<std::int64_t> _read_running_daemon_port();
// The daemon program beside this executable and its arguments.
std::vector<std::string> _build_daemon_cmd(int port, const std::string& log_level,
                                           const std::optional<std::string>& socket_path);

}  // namespace bf::fleetdeck
