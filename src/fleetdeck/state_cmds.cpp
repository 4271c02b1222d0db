// export-state and import-state: back up and restore profiles, groups,
// policies and the CA public key through the state file, in this process.
// Neither reads the shared secret nor talks to the daemon.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/log.hpp"
#include "snapkeeper/snapkeeper.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

const char* yes_no(bool v) { return v ? "yes" : "no"; }

// An empty list prints nothing at all, not even the blank line and heading, so both commands can
// call this unconditionally.
void print_warnings(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    out_line("");
    out_line("Warnings:");
    for (const std::string& w : warnings) out_line("  - " + w);
}

}  // namespace

void cmd_export_state(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    const std::optional<std::string> output = opt_text(args, "output");
    // Every failure of the export (limits, the state lock, writing) ends the
    // command with its message.
    guarded(1, [&] {
        // Without an output argument the choice of file is left to export_state. The summary
        // therefore names r.file_path rather than the argument, which may be absent.
        const snapkeeper::StateExportResult r =
            snapkeeper::export_state(output ? std::optional<std::filesystem::path>(*output) : std::nullopt);
        out_line("State exported to: " + r.file_path);
        out_line("  Servers:  " + std::to_string(r.server_count));
        out_line("  Groups:   " + std::to_string(r.group_count));
        out_line("  Policies: " + std::to_string(r.policy_count));
        // The std::string is needed because yes_no returns a plain character pointer, and two of
        // those cannot be joined with +.
        out_line(std::string("  CA key:   ") + yes_no(r.has_ca));
        print_warnings(r.warnings);
        out_line("");
        out_line("Note: Credentials are NOT included in the export (Rule 3).");
        out_line("After importing, re-enter credentials with: fleetdeck server add --store");
    });
}

void cmd_import_state(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    const std::string input_file = text_or_empty(args, "input_file");
    snapkeeper::ImportOptions opt;
    // A flag missing from the arguments counts as false, so overwriting, importing the CA key and
    // running beside a live daemon each have to be asked for.
    opt.overwrite = args.get_bool_or("overwrite", false);
    opt.dry_run = args.get_bool_or("dry_run", false);
    opt.import_ca = args.get_bool_or("import_ca", false);
    opt.force_while_daemon_running = args.get_bool_or("force_while_daemon_running", false);
    // The callback is stored in opt and also refers to opt, so opt has to stay alive and in place
    // until import_state returns. It reads dry_run when called, which decides between "Would drop"
    // and "Dropping".
    opt.before_writing = [&](const std::vector<std::string>& names) {
        if (names.empty()) return;
        out_line(std::string(opt.dry_run ? "Would drop" : "Dropping") +
                 " the stored passwords of these profiles, which the import replaces (a state file holds no "
                 "credentials):");
        // Profile names are printed with terminal controls escaped, so a name cannot alter the
        // display.
        for (const std::string& name : names) out_line("  - " + escape_terminal_controls(name));
        out_line("");
    };

    // Declared outside the guarded block because the summary below still reads it.
    snapkeeper::ImportResult r;
    guarded(1, [&] {
        try {
            r = snapkeeper::import_state(input_file, opt);
        } catch (const snapkeeper::StateValueError& e) {
            // Caught inside guarded to give this one error type the "Error: " prefix and status 1;
            // other exceptions pass on to guarded.
            fail(std::string("Error: ") + e.what(), 1);
        }
    });

    out_line(opt.dry_run ? "DRY RUN \u2014 would import:" : "Imported:");
    out_line("  Servers:  " + std::to_string(r.servers_imported) + " imported, " + std::to_string(r.servers_skipped) +
             " skipped");
    out_line("  Groups:   " + std::to_string(r.groups_imported));
    out_line("  Policies: " + std::to_string(r.policies_imported));
    out_line(std::string("  CA key:   ") + yes_no(r.ca_imported));
    print_warnings(r.warnings);
    // The reminder appears only when profiles were really written: a dry run, or a result of 0
    // imported and 3 skipped, ends without it.
    if (!opt.dry_run && r.servers_imported > 0) {
        out_line("");
        out_line("Note: Credentials were NOT imported. Re-enter them with:");
        out_line("  fleetdeck server add --name NAME -P PASSWORD --store");
    }
}

}  // namespace bf::fleetdeck
