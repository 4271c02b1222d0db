// export: the portable ZIP archive of the user's data, written in this
// process (no daemon).
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "export/portable_export.hpp"

#include <string>

namespace bf::fleetdeck {

using namespace detail;

// Reads the fields the parser filled, has export_data write the archive, then prints a summary
// built from the ExportResult it returned. The address parameters stay unnamed because every
// handler shares one signature and this one uses no daemon address.
void cmd_export(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        const std::string output = text_or_empty(args, "output");
        // The fallbacks agree with the flags in the tree: include_recordings is turned on by
        // --include-recordings, while include_policies is turned off by --no-policies. So `export
        // --output a.zip --no-policies` arrives here as false, false.
        const bool include_recordings = args.get_bool_or("include_recordings", false);
        const bool include_policies = args.get_bool_or("include_policies", true);
        const ExportResult r = export_data(output, include_recordings, include_policies);

        // Both branches are string literals, hence the std::string wrapped around the label below:
        // two char pointers cannot be joined with +.
        auto yes_no = [](bool b) { return b ? "yes" : "no"; };
        out_line("Data exported to: " + r.file_path);
        out_line("  Server profiles: " + std::to_string(r.server_count));
        out_line("  Policies:        " + std::to_string(r.policy_count));
        out_line("  Recordings:      " + std::to_string(r.recording_count));
        out_line(std::string("  CA certificates: ") + yes_no(r.has_ca));
        out_line(std::string("  OpenSSH config:  ") + yes_no(r.has_openssh_config));
        if (!r.warnings.empty()) {
            out_line("");
            out_line("Warnings:");
            for (const std::string& w : r.warnings) out_line("  - " + w);
        }
        out_line("");
        out_line("The ZIP archive contains:");
        out_line("  profiles/      — Server profiles (credentials excluded)");
        out_line("  ca/            — CA keys and signed certificates");
        out_line("  policies/      — Policy configurations (Brackenfold-specific)");
        out_line("  config/        — Daemon configuration");
        out_line("  openssh/config — OpenSSH-compatible config for basic SSH access");
        // Follows the option, not r.recording_count, so the line appears even when the count above
        // is 0.
        if (include_recordings) out_line("  recordings/    — Session recordings");
        out_line("");
        out_line("Credentials are NOT included (security policy).");
        out_line("After migration, re-enter passwords in your new tool.");
    });
}

}  // namespace bf::fleetdeck
