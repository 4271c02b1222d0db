// recording (list, replay): session recordings on this machine; no daemon,
// no shared secret.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "recording/session_recorder.hpp"
#include "recording/session_replay.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace bf::fleetdeck {

using namespace detail;

// Lists the session recordings kept on this machine and replays one of them, taking the recording
// directory from the application configuration on each run. cmd_recording picks the action.
// Listing reads file names, sizes and times only, while replay also fetches the HMAC key and hands
// its status on as the exit status.
void _recording_list(const Args& /*args*/) {
    const AppConfig config = load_config();
    const RecordingConfig settings = recording_config_from_dict({{"recording_dir", config.recording_dir}});
    const auto recordings = list_recordings(settings);
    if (recordings.empty()) {
        out_line("No recordings found in " + get_recordings_dir(settings).string());
        return;
    }
    out_line("Recordings (" + std::to_string(recordings.size()) + "):");
    for (const auto& path : recordings) {
        struct stat st {};
        // A recording that vanishes between the listing and this call ends the command with an
        // exception; the lines already printed stay.
        if (::stat(path.c_str(), &st) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot examine " + path.string());
        char size[64];
        // Size in units of 1024 bytes with one decimal: 1536 bytes shows as 1.5.
        std::snprintf(size, sizeof size, "%.1f", static_cast<double>(st.st_size) / 1024.0);
        std::tm tm{};
        std::time_t mtime = st.st_mtime;
        ::localtime_r(&mtime, &tm);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        out_line("  " + path.filename().string() + "  (" + size + " KB, " + when + ")");
    }
}

void _recording_replay(const Args& args) {
    const AppConfig config = load_config();
    const RecordingConfig settings = recording_config_from_dict(
        {{"recording_dir", config.recording_dir}, {"recording_hmac_key_source", config.recording_hmac_key_source}});
    std::optional<std::string> key;
    try {
        key = get_or_create_hmac_key(settings);
    } catch (const std::exception&) {
        // Without a key the replayer refuses the recording itself.
        key.reset();
    }
    const std::string file = text_or_empty(args, "file");
    double speed = args.get_opt_float("speed").value_or(1.0);
    // An explicit speed of 0 counts as not given and plays at 1.0; negative values pass through to
    // do_replay.
    if (speed == 0) speed = 1.0;
    std::string mode = "realtime";
    // With both flags set, text_only wins and json_mode is not looked at.
    if (args.get_bool_or("text_only", false))
        mode = "text";
    else if (args.get_bool_or("json_mode", false))
        mode = "json";
    const int status = do_replay(file, mode, speed, key);
    std::cout.flush();
    request_exit(status);
}

void cmd_recording(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    run_action(args, "recording_action", "recording",
               {{"list", [&] { _recording_list(args); }}, {"replay", [&] { _recording_replay(args); }}});
}

}  // namespace bf::fleetdeck
