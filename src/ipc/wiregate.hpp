#pragma once
// The shared secret that authenticates every request to the daemon but
// "ping": made at each daemon start, published in a file only the user can
// read, checked in constant time.
#include "core/jsonform.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// The secret file holds bytes that are not UTF-8.
class SecretDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::filesystem::path IPC_SECRET_FILE();
std::filesystem::path _TMP_SECRET_FILE();

std::string generate_secret();
void write_secret(const std::string& token);
std::optional<std::string> read_secret();
// Ends the program with status 3 when there is no secret to read.
std::string read_secret_or_exit();
bool validate_secret(const json& request, const std::string& expected);
// Whether a request line, or its first bytes (the start of a JSON object,
// cut anywhere), holds a top-level "auth" member with the secret: what lets
// one line grow past the small cap for lines that prove nothing yet. Keeps
// nothing of the line, however long.
bool line_head_holds_secret(std::string_view head, const std::string& expected);
void delete_secret();
// delete_secret, but only while the secret file still holds `expected` (or
// is gone): a file that another daemon has rewritten since is theirs.
enum class SecretRemoval {
    deleted,   // the file held `expected` and is gone now
    not_ours,  // it holds another secret and stays
    gone,      // there was none
    failed,    // it could not be read or removed (logged with the reason)
};
SecretRemoval delete_own_secret(const std::string& expected);

// What protecting the secret file needs of the platform. On POSIX the mode
// given at creation is all the protection there is; a Windows-like platform
// restricts the file's access list with icacls.
class SecretFilePlatform {
public:
    struct RunResult {
        int status = 0;
        std::string stderr_text;
    };
    virtual ~SecretFilePlatform() = default;
    virtual bool is_windows() const = 0;
    virtual std::string username() const = 0;  // USERNAME, empty when unset
    // Runs a program directly (no shell), capturing its output.
    virtual RunResult run(const std::vector<std::string>& argv) = 0;
};

// Installs a platform layer (tests); nullptr restores the native one.
void set_secret_file_platform(std::shared_ptr<SecretFilePlatform> p);

void _set_file_permissions(const std::string& path);
void _set_windows_acl(const std::string& path);

}  // namespace bf
