#pragma once
// Session recordings (.sshrec): one JSON object per line. The first line is
// a header, every further line one output chunk with its offset in seconds
// from the start, and the last line an HMAC-SHA256 over every byte before
// it, so that a replay can tell a recording that was changed or cut short.
//
//   {"sshrec": 1, "server": "web1", "started": "2025-03-01T14:02:09Z", "width": 200, "height": 50}
//   {"t": 0.125, "data": "$ ls\r\n"}
//   {"hmac": "<64 hex digits>"}
//
// The integrity key lives in the OS credential store (key source "keyring",
// falling back to the key file when the store cannot be used) or in the key
// file recording_hmac.key in the configuration directory (key source "file").
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

namespace fs = std::filesystem;

inline constexpr const char* RECORDING_EXT = ".sshrec";
inline constexpr const char* RECORDING_KEY_FILE_NAME = "recording_hmac.key";
// Credential-store entry of the key (not a valid profile name).
inline constexpr const char* RECORDING_KEYRING_KEY = "@recording_hmac";

struct RecordingConfig {
    std::string recording_dir;                  // empty: "recordings" in the configuration directory
    std::string hmac_key_source = "keyring";    // "keyring" or "file"
};

RecordingConfig recording_config_from_dict(const std::map<std::string, std::string>& settings);

fs::path get_recordings_dir(const RecordingConfig& settings);
// The recordings in the folder, oldest name first (names start with the
// server and the start time); empty when the folder does not exist.
std::vector<fs::path> list_recordings(const RecordingConfig& settings);

// The integrity key (32 bytes), created on first use. Throws when neither
// the credential store nor the key file can give one.
std::string get_or_create_hmac_key(const RecordingConfig& settings);

// Hex HMAC-SHA256 of `data`.
std::string recording_hmac_hex(const std::string& key, std::string_view data);

// Writes one recording. The file is created 0600 in the recordings folder;
// close() (or the destructor) appends the HMAC line.
class SessionRecorder {
public:
    SessionRecorder(const RecordingConfig& settings, const std::string& server, const std::string& hmac_key,
                    int width = 200, int height = 50);
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    const fs::path& path() const { return path_; }
    // An output chunk at `seconds` after the start (callers with their own clock).
    void write_output_at(double seconds, std::string_view data);
    void close();

private:
    void append_line(const std::string& line);

    fs::path path_;
    std::FILE* file_ = nullptr;
    struct MacState;
    std::unique_ptr<MacState> mac_;
};

}  // namespace bf
