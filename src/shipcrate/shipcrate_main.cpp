/*
 * Turns a command line into one upload, download, verify or sync over a single daemon socket.
 * run() answers the plain text options first, then parses, settles address, environment and
 * secret, connects, pings, and connects to a named server if asked. Only then does it pick the
 * direction, whose function builds the request and hands over to run_transfer, run_verify or
 * run_sync. Those end the program themselves, so the exit status of a transfer never comes back
 * through run(). shipcrate_main wraps it all and gives malformed replies their own status.
 */
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "docs/exit_codes_doc.hpp"
#include "ipc/connect_request.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "shipcrate/shipcrate.hpp"
#include "startup/envinject.hpp"
#include "startup/msys.hpp"
#include "startup/validators.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace bf::shipcrate {

namespace fs = std::filesystem;

// Works on the text alone, so ".." removes the name before it even where that name is a symbolic
// link: "/a/link/../b" becomes "/a/b" wherever link points.
std::string _abspath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::error_code ec;
        std::string cwd = fs::current_path(ec).string();
        full = cwd + "/" + full;
    }
    // POSIX keeps exactly two leading slashes as they are; one or three and
    // more are one root.
    std::string root = (full.size() >= 2 && full[0] == '/' && full[1] == '/' && (full.size() == 2 || full[2] != '/'))
                           ? "//"
                           : "/";
    // Holds the names kept so far. "/a/./b/../c" pushes a, skips ".", pushes b, drops b at "..",
    // pushes c, and comes out as "/a/c".
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The last name has no slash after it, so j becomes full.size() and i ends one past it, which
    // stops the loop.
    while (i <= full.size()) {
        std::size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        // Doubled and trailing slashes yield empty parts, dropped here together with ".".
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // At the root there is nothing to drop, so "/../x" becomes "/x".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The root already supplies the leading slash, so separators go only between names; with
        // no names left the result is the bare root.
        if (k) out += "/";
        out += parts[k];
    }
    return out;
}

namespace {

// Removes the BOM-free upload copy when the run leaves the upload, however
// it leaves it.
struct TempFileGuard {
    // No value while no copy exists; the destructor then does nothing.
    std::optional<std::string> path;
    ~TempFileGuard() {
        if (path) _remove_bom_copy(*path);
    }
};

// Without a slash the whole text is the name. Paths from _abspath carry no trailing slash, so the
// result is empty only for the root.
std::string last_component(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Who a request is for, as every direction sends it.
struct Caller {
    // These refer to locals of run(), which stay alive because the functions taking a Caller are
    // called from there and never return.
    Socket& sock;
    const std::string& client_id;
    const std::string& server;
    const std::string& auth;
};

// Checks the file, swaps in a BOM-free copy where needed, then sends. The request names the file
// actually read, while messages and run_transfer's original path keep the user's own file.
[[noreturn]] void upload_file(const cli::ParsedArgs& a, const Caller& c) {
    const std::string local_path = _abspath(a.get_str("local_path"));
    const std::string remote_path = a.get_str("remote_path");
    std::error_code ec;
    // With the error_code form a failed lookup does not throw: a missing file, a folder and a path
    // that cannot be examined end alike with status 1, before an upload request is sent.
    if (!fs::is_regular_file(local_path, ec)) {
        std::cerr << "Error: Local file not found: " << escape_terminal_controls(local_path) << std::endl;
        request_exit(1);
    }
    // run_transfer never returns, so this destructor runs only while an exception unwinds the
    // frame. Ending the process directly below this point would leave the copy behind.
    TempFileGuard bom_temp;
    std::string actual_path = local_path;
    if (!a.get_bool("no_strip_bom")) {
        bom_temp.path = _strip_bom_if_needed(local_path);
        if (bom_temp.path) {
            actual_path = *bom_temp.path;
            std::cerr << "BOM detected and stripped from " << escape_terminal_controls(last_component(local_path)) << std::endl;
        }
    }
    const std::string eol_mode = a.get_str("eol");
    const bool resume = a.get_bool("resume");
    json request{{"type", "upload"}, {"local_path", actual_path}, {"remote_path", remote_path},
                 {"resume", resume}, {"eol", eol_mode}};
    // Measured after stripping: a 1027-byte file with a BOM is announced with the 1024 bytes that
    // remain. This form throws if the file has vanished meanwhile.
    const auto size = fs::file_size(actual_path);
    std::cerr << "Uploading " << escape_terminal_controls(local_path) << " \u2192 " << escape_terminal_controls(remote_path) << " ("
              << _format_bytes(static_cast<double>(size)) << ")" << (resume ? " [resume]" : "")
              << (eol_mode != "auto" ? " [eol=" + eol_mode + "]" : "") << std::endl;
    run_transfer(c.sock, request, a.get_opt_str("manifest_path"), local_path, c.client_id, c.server, c.auth);
}

[[noreturn]] void download_file(const cli::ParsedArgs& a, const Caller& c) {
    const std::string remote_path = a.get_str("remote_path");
    // Made absolute so that it does not depend on the working directory of whoever opens it; the
    // remote path goes out as typed.
    const std::string local_path = _abspath(a.get_str("local_path"));
    const std::string eol_mode = a.get_str("eol");
    const bool resume = a.get_bool("resume");
    json request{{"type", "download"}, {"remote_path", remote_path}, {"local_path", local_path},
                 {"resume", resume}, {"eol", eol_mode}};
    std::cerr << "Downloading " << escape_terminal_controls(remote_path) << " \u2192 " << escape_terminal_controls(local_path) << (resume ? " [resume]" : "")
              << (eol_mode != "auto" ? " [eol=" + eol_mode + "]" : "") << std::endl;
    // Downloads have no manifest option and no substituted local file, hence the two empty values.
    run_transfer(c.sock, request, std::nullopt, std::nullopt, c.client_id, c.server, c.auth);
}

// Copies the options without judging combinations: --delete without --force, or both checksum
// switches, go into SyncOptions as given.
[[noreturn]] void sync_folders(const cli::ParsedArgs& a, const Caller& c) {
    SyncOptions options;
    options.local_dir = _abspath(a.get_str("local_dir"));
    options.remote_dir = a.get_str("remote_dir");
    options.direction = a.get_str("sync_direction");
    options.del = a.get_bool("delete");
    options.force = a.get_bool("force");
    options.dry_run = a.get_bool("dry_run");
    options.checksum = a.get_bool("checksum");
    options.no_checksum = a.get_bool("no_checksum");
    options.excludes = a.get_str_list("exclude");
    run_sync(c.sock, options, c.client_id, c.server, c.auth);
}

// Returns 0 only where there is just text to print; the directions at the end leave through
// functions that do not return.
int run(std::vector<std::string> args) {
    ::setenv("MSYS_NO_PATHCONV", "1", 1);
    // Looked for in the raw arguments because the parser requires --client-id, which someone
    // asking for help need not give. No daemon or secret is needed either.
    if (cli::contains_arg(args, {"-?", "--help-ai"})) {
        std::cout << AI_HELP() << "\n" << std::flush;
        return 0;
    }
    if (cli::contains_arg(args, {"--exit-codes"})) {
        std::cout << EXIT_CODES_DOC << "\n" << std::flush;
        return 0;
    }
    init_cli(args);
    install_interrupt_handlers();

    auto parser = build_parser();
    // Drops argv[0]; an empty list is passed on as it is, since begin() + 1 would be out of range.
    cli::ParsedArgs a =
        parser->parse_args(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

    // No direction was named: the help is printed and the run succeeds without contacting the
    // daemon.
    if (a.is_null("direction")) {
        parser->print_help(std::cout);
        std::cout.flush();
        return 0;
    }
    const std::string direction = a.get_str("direction");

    std::optional<int> daemon_port;
    if (auto p = a.get_opt_int("daemon_port")) daemon_port = static_cast<int>(*p);
    // require_daemon is given only a timeout, so an address from the command line has to be
    // installed before it is called.
    install_cli_override(a.get_opt_str("daemon_host"), daemon_port);

    // JSON null stands for an option that was not given.
    inject_env_json(a.has("env_args") ? a.get("env_args") : json(nullptr),
                    a.has("env_file") ? a.get("env_file") : json(nullptr));

    AppConfig config = load_config();
    const std::string auth = read_secret_or_exit();
    Socket sock = require_daemon(Seconds(5.0));
    exit_if_interrupted(true);

    // The named server's profile is read from the store while the daemon
    // answers the ping; what it found is acted on after the pong, in the
    // connect step, as if read there.
    const std::string server_arg = a.get_str_or("server_name", "");
    // --server wins over the configured default.
    const std::string server_name = !server_arg.empty() ? server_arg : config.default_server;
    // A default server alone does not trigger a connect: with default "web" and neither option,
    // requests still carry "web" but the connect step is skipped.
    const bool connects = a.get_bool("do_connect") || !server_arg.empty();
    // Stays empty when no connect is wanted or no name is known; the connect step then gets a null
    // pointer.
    std::optional<ProfileLookup> looked_up;
    require_pong(sock, auth, true, [&] {
        if (connects && !server_name.empty()) looked_up = look_up_profile(server_name);
    });

    const std::string client_id = a.get_str("client_id");

    if (connects) {
        // Covers the connect step only and ends with this block; run_sync sets up a watch of its
        // own.
        InterruptWatch watch(sock);
        connect_named_or_saved(sock, config, server_name, client_id, auth, looked_up ? &*looked_up : nullptr);
        std::cout.flush();
        // A signal during the connect step ends the run here, before a transfer starts.
        exit_if_interrupted(true);
    }

    const Caller caller{sock, client_id, server_name, auth};
    // The final else takes whatever is not named above it, which today is only "sync". A new
    // subcommand needs its own branch, or it would run as a sync.
    if (direction == "upload")
        upload_file(a, caller);
    else if (direction == "download")
        download_file(a, caller);
    else if (direction == "verify")
        run_verify(sock, a.get_str("manifest_path"), client_id, server_name, auth);
    else
        sync_folders(a, caller);
}

}  // namespace

// The dest names are the keys run() and the direction functions read, so renaming one means
// changing both places.
std::unique_ptr<cli::ArgParser> build_parser() {
    auto p = std::make_unique<cli::ArgParser>("shipcrate", "Transfer files via " + tool_name() + ".");
    p->add_argument("--daemon-host").metavar("HOST").type("hostname_type", hostname_type_json);
    p->add_argument("--daemon-port").metavar("PORT").type("port_type", port_type_json);
    p->add_argument("--client-id").metavar("NAME").required().help("REQUIRED: Agent ID or username for audit trail.");
    p->add_argument("--connect").dest("do_connect").action(cli::Action::StoreTrue);
    p->add_argument("--server").dest("server_name").metavar("NAME").help("Target server (auto-connects if needed).");
    add_env_arguments(*p);
    p->add_argument("--version").action(cli::Action::Version).version(version_text());
    // This and --exit-codes are registered for the parser's sake; run() has already answered them
    // before parsing.
    p->add_argument("-?", "--help-ai").dest("help_ai").action(cli::Action::StoreTrue);
    p->add_argument("--exit-codes")
        .dest("show_exit_codes")
        .action(cli::Action::StoreTrue)
        .help("Print the exit-code reference and exit.");

    auto& cmds = p->add_subparsers().dest("direction").metavar("DIRECTION");
    const std::string eol_help = "Line ending conversion: auto|on|off (default: auto).";

    auto& up = cmds.add_parser("upload", "Upload a local file to the remote server.");
    up.add_argument("local_path").metavar("LOCAL_PATH");
    up.add_argument("remote_path").metavar("REMOTE_PATH");
    up.add_argument("--resume").action(cli::Action::StoreTrue);
    up.add_argument("--no-strip-bom").action(cli::Action::StoreTrue).help("Preserve UTF-8 BOM instead of stripping it.");
    up.add_argument("--manifest")
        .dest("manifest_path")
        .metavar("PATH")
        .help("Record checksum in deploy manifest after successful upload.");
    up.add_argument("--eol").metavar("MODE").choices({"auto", "on", "off"}).default_value("auto").help(eol_help);

    auto& down = cmds.add_parser("download", "Download a remote file to local.");
    // Source comes first, so the order of the two paths is the reverse of upload's.
    down.add_argument("remote_path").metavar("REMOTE_PATH");
    down.add_argument("local_path").metavar("LOCAL_PATH");
    down.add_argument("--resume").action(cli::Action::StoreTrue);
    down.add_argument("--eol").metavar("MODE").choices({"auto", "on", "off"}).default_value("auto").help(eol_help);

    auto& ver = cmds.add_parser("verify", "Verify remote files against a deploy manifest.");
    ver.add_argument("manifest_path").metavar("MANIFEST_PATH").help("Path to the deploy manifest JSON file.");

    auto& sync = cmds.add_parser("sync", "Bidirectional directory sync (rsync-like).");
    sync.add_argument("local_dir").metavar("LOCAL_DIR").help("Local directory path.");
    sync.add_argument("remote_dir").metavar("REMOTE_DIR").help("Remote directory path.");
    // Stored as sync_direction because "direction" already holds the chosen subcommand.
    sync.add_argument("--direction")
        .dest("sync_direction")
        .choices({"upload", "download"})
        .default_value("upload")
        .help("Sync direction: upload (local\u2192remote) or download (remote\u2192local). Default: upload.");
    sync.add_argument("--delete")
        .action(cli::Action::StoreTrue)
        .help("Delete files in destination absent from source (requires --force).");
    sync.add_argument("--force").action(cli::Action::StoreTrue).help("Confirm destructive delete/rmdir operations.");
    sync.add_argument("--dry-run").action(cli::Action::StoreTrue).help("Show what would change without executing.");
    sync.add_argument("--checksum")
        .action(cli::Action::StoreTrue)
        .help("Use SHA-256 checksums for change detection (slower, more accurate).");
    sync.add_argument("--no-checksum").action(cli::Action::StoreTrue).help("Use mtime+size only (faster for large trees).");
    sync.add_argument("--exclude")
        .metavar("PATTERN")
        .action(cli::Action::Append)
        .help("Exclude files matching PATTERN (repeatable).");
    return p;
}

// A ReplyError becomes status 2 here; other exceptions pass on to run_client_program. The
// arguments are moved into run(), so the callback can serve only one call.
int shipcrate_main(std::vector<std::string> args) {
    return run_client_program([&]() -> int {
        try {
            return run(std::move(args));
        } catch (const ReplyError& e) {
            std::cerr << "Error: Unexpected reply from daemon: " << e.what() << std::endl;
            return 2;
        }
    });
}

}  // namespace bf::shipcrate
