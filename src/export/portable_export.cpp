#include "export/portable_export.hpp"

#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace bf {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A regular file's bytes, never through a symbolic link: a link planted in an
// exported folder must not pull an outside file (a private key) into the archive.
std::optional<std::string> read_regular(const fs::path& path, std::string& why) {
    try {
        auto data = read_regular_file(path);
        if (!data) why = std::make_error_code(std::errc::no_such_file_or_directory).message();
        return data;
    } catch (const std::system_error& e) {
        why = e.code().message();
        return std::nullopt;
    }
}

bool looks_private(const std::string& data) { return data.find("PRIVATE KEY") != std::string::npos; }

// Names of the entries of `dir` that pass `want`, sorted; symbolic links and
// anything not a regular file are left out.
std::vector<std::string> files_in(const fs::path& dir, const std::function<bool(const std::string&)>& want,
                                  std::vector<std::string>& warnings) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!want(name)) continue;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || st.type() != fs::file_type::regular) {
            if (!sec && st.type() == fs::file_type::symlink)
                warnings.push_back("Skipped symbolic link " + it->path().string());
            continue;
        }
        names.push_back(name);
    }
    if (ec) warnings.push_back("Could not list " + dir.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

// A file of an exported folder as an archive member, opened only when the
// archive is written (one at a time, never through a link) and read in
// pieces, so no member's content is held in memory whole.
class FolderFileSource {
public:
    static zip_source_t* create(zip_t* za, fs::path path) {
        auto* self = new FolderFileSource(std::move(path));
        zip_source_t* src = zip_source_function(za, &FolderFileSource::callback, self);
        if (!src) delete self;
        return src;
    }

private:
    explicit FolderFileSource(fs::path path) : path_(std::move(path)) { zip_error_init(&err_); }
    ~FolderFileSource() { zip_error_fini(&err_); }

    zip_int64_t fail(int zip_code, int sys_code) {
        zip_error_set(&err_, zip_code, sys_code);
        return -1;
    }
    // The open file, or an error code for libzip.
    int open_file(UniqueFd& fd) {
        try {
            std::optional<UniqueFd> opened = open_regular_file(path_);
            if (!opened) return ENOENT;
            fd = std::move(*opened);
            return 0;
        } catch (const std::system_error& e) {
            return e.code().category() == std::generic_category() ? e.code().value() : ELOOP;
        }
    }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FolderFileSource*>(user);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                if (int err = self->open_file(self->fd_)) return self->fail(ZIP_ER_OPEN, err);
                return 0;
            case ZIP_SOURCE_READ: {
                for (;;) {
                    ssize_t n = ::read(self->fd_.get(), data, len);
                    if (n >= 0) return n;
                    if (errno != EINTR) return self->fail(ZIP_ER_READ, errno);
                }
            }
            case ZIP_SOURCE_CLOSE:
                self->fd_.reset();
                return 0;
            case ZIP_SOURCE_STAT: {
                // The size, asked before the file is opened for reading.
                UniqueFd opened_here;
                if (!self->fd_.valid())
                    if (int err = self->open_file(opened_here)) return self->fail(ZIP_ER_OPEN, err);
                struct stat st {};
                const int rc = ::fstat(self->fd_.valid() ? self->fd_.get() : opened_here.get(), &st);
                const int err = errno;
                if (rc != 0) return self->fail(ZIP_ER_READ, err);
                auto* zst = static_cast<zip_stat_t*>(data);
                zip_stat_init(zst);
                zst->size = static_cast<zip_uint64_t>(st.st_size);
                zst->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->err_, data, len);
            case ZIP_SOURCE_FREE: delete self; return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default: return self->fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    fs::path path_;
    UniqueFd fd_;  // between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE
    zip_error_t err_;
};

// The archive, written into `file` when it is finished: small members are
// kept in memory until then, folder files are read only then.
class ZipBuilder {
public:
    explicit ZipBuilder(const fs::path& file) {
        int err = 0;
        za_ = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
        if (!za_) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string why = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            throw std::runtime_error("ZIP export: cannot create archive: " + why);
        }
    }
    ~ZipBuilder() {
        if (za_) zip_discard(za_);
    }
    ZipBuilder(const ZipBuilder&) = delete;
    ZipBuilder& operator=(const ZipBuilder&) = delete;

    void add(const std::string& name, std::string data) {
        contents_.push_back(std::move(data));
        const std::string& d = contents_.back();
        put(name, zip_source_buffer(za_, d.data(), d.size(), 0));
    }
    // The file at `path`, read when the archive is written.
    void add_file(const std::string& name, const fs::path& path) { put(name, FolderFileSource::create(za_, path)); }

    void finish() {
        if (zip_close(za_) != 0) fail_archive("cannot finish archive");
        za_ = nullptr;
    }

private:
    void put(const std::string& name, zip_source_t* s) {
        if (!s) fail_archive("cannot add " + name);
        zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(s);
            fail_archive("cannot add " + name);
        }
        // Owner-only permissions when unpacked on POSIX.
        zip_file_set_external_attributes(za_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0600) << 16);
        // Deflate at gzip's usual level: libzip's default (the slowest)
        // takes about three times as long for a few percent.
        if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
            fail_archive("cannot compress " + name);
    }
    static constexpr zip_uint32_t DEFLATE_LEVEL = 6;
    [[noreturn]] void fail_archive(const std::string& what) {
        throw std::runtime_error("ZIP export: " + what + ": " + zip_strerror(za_));
    }

    zip_t* za_ = nullptr;
    std::deque<std::string> contents_;
};

// Whether a folder file can be opened as a member; a warning says why not.
bool readable(const fs::path& path, std::string& why) {
    try {
        if (!open_regular_file(path)) {
            why = std::make_error_code(std::errc::no_such_file_or_directory).message();
            return false;
        }
        return true;
    } catch (const std::system_error& e) {
        why = e.code().message();
        return false;
    }
}

std::string pretty(const json& j) { return json_pretty(j) + "\n"; }

// Members whose name says they hold a credential.
bool credential_member(const std::string& key) {
    const std::string k = lower(key);
    for (const char* word : {"password", "passphrase", "secret", "token", "private", "credential"})
        if (k.find(word) != std::string::npos) return true;
    return k == "key" || ends_with(k, "_key") || ends_with(k, "-key") || k == "api_key";
}

// How OpenSSH reads a value: "%" starts a token where tokens are expanded,
// "${" an environment variable where those are, and the words of a line are
// split like a shell's (quotes pair up, a backslash escapes, "#" at the start
// of a word begins a comment).
enum class SshField { Plain, Tokens, TokensAndEnv };

// A value OpenSSH reads back as exactly this text, or no value when it cannot
// (line breaks and other control characters would start new directives, and
// a quote character leaves the line unbalanced).
std::optional<std::string> ssh_value(const std::string& v, SshField field) {
    if (v.empty()) return std::nullopt;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return std::nullopt;
    if (field == SshField::TokensAndEnv && v.find("${") != std::string::npos) return std::nullopt;
    std::string s;
    for (char c : v) {
        if (field != SshField::Plain && c == '%') s += '%';  // "%%" is a literal percent sign
        if (c == '\\') s += '\\';
        s += c;
    }
    if (s.find_first_of(" \t") != std::string::npos || s[0] == '#') return "\"" + s + "\"";
    return s;
}

}  // namespace

ExportSources default_export_sources(const AppConfig& config) {
    ExportSources s;
    s.ca_dir = CONFIG_DIR() / "ca";
    s.certs_dir = CONFIG_DIR() / "certs";
    s.policy_dir = config.policy_dir.empty() ? CONFIG_DIR() / "policies" : fs::path(config.policy_dir);
    s.recordings_dir = config.recording_dir.empty() ? CONFIG_DIR() / "recordings" : fs::path(config.recording_dir);
    return s;
}

json redact_config(const json& config) {
    if (config.is_array()) {
        json out = json::array();
        for (const auto& v : config) out.push_back(redact_config(v));
        return out;
    }
    if (!config.is_object()) return config;
    json out = json::object();
    for (const auto& [k, v] : config.items())
        if (!credential_member(k)) out[k] = redact_config(v);
    return out;
}

std::string openssh_config_text(const json& profiles, std::vector<std::string>& warnings, int& hosts_written) {
    std::string text = "# OpenSSH client configuration generated from Brackenfold server profiles.\n"
                       "# Passwords are not included.\n";
    hosts_written = 0;
    for (const auto& [name, p] : profiles.items()) {
        auto str = [&, &p = p](const char* k) { return p.contains(k) && p[k].is_string() ? p[k].get<std::string>() : ""; };
        const bool name_ok = !name.empty() && name.find_first_of("*?!, \t") == std::string::npos &&
                             ssh_value(name, SshField::Plain).has_value();
        auto host = ssh_value(str("host"), SshField::Tokens);
        const std::string user_text = str("username");
        auto user = ssh_value(user_text, SshField::Plain);
        const std::string identity_text = str("identity_file");
        auto identity = ssh_value(identity_text, SshField::TokensAndEnv);
        if (!name_ok || !host || (!user_text.empty() && !user) || (!identity_text.empty() && !identity)) {
            warnings.push_back("Profile '" + name + "' left out of the OpenSSH config: a value has characters "
                               "OpenSSH cannot read.");
            continue;
        }
        // OpenSSH refuses the whole file over one port outside its range.
        const json port = p.contains("port") ? p["port"] : json(22);
        if (!port.is_number_integer() || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
            warnings.push_back("Profile '" + name + "' left out of the OpenSSH config: its port " + port.dump() +
                               " is not a TCP port (1-65535).");
            continue;
        }
        text += "\nHost " + *ssh_value(name, SshField::Plain) + "\n    HostName " + *host + "\n";
        text += "    Port " + port.dump() + "\n";
        if (user) text += "    User " + *user + "\n";
        if (identity) text += "    IdentityFile " + *identity + "\n";
        if (p.value("agent_forwarding", false)) text += "    ForwardAgent yes\n";
        ++hosts_written;
    }
    return text;
}

namespace {

// Every member of the archive, in archive order.
void add_members(ZipBuilder& zip, const ExportSources& src, const std::optional<json>& config_json,
                 bool include_recordings, bool include_policies, ExportResult& r) {
    // Profiles: only the members that locate and describe a server.
    json profiles = json::object();
    for (const ServerProfile& p : list_servers()) {
        profiles[p.name] = {{"host", p.host},
                            {"port", p.port},
                            {"username", p.username},
                            {"hostkey_fingerprint", p.hostkey_fingerprint},
                            {"identity_file", p.identity_file},
                            {"sudo_prompt_pattern", p.sudo_prompt_pattern},
                            {"auth_mode", p.auth_mode},
                            {"cert_key_path", p.cert_key_path},
                            {"cert_deployed", p.cert_deployed},
                            {"agent_forwarding", p.agent_forwarding}};
    }
    r.server_count = static_cast<int>(profiles.size());
    zip.add("profiles/servers.json", pretty(profiles));
    json groups = json::object();
    for (const auto& [name, members] : list_groups()) groups[name] = members;
    zip.add("profiles/groups.json", pretty(groups));

    // CA and certificates: public halves only.
    auto add_public = [&](const fs::path& dir, const std::string& folder) {
        int added = 0;
        bool private_seen = false;
        auto is_pub = [](const std::string& n) { return ends_with(n, ".pub"); };
        for (const std::string& name : files_in(dir, [](const std::string&) { return true; }, r.warnings)) {
            if (!is_pub(name)) {
                private_seen = true;
                continue;
            }
            std::string why;
            auto data = read_regular(dir / name, why);
            if (!data) {
                r.warnings.push_back("Could not read " + (dir / name).string() + ": " + why);
                continue;
            }
            if (looks_private(*data)) {
                private_seen = true;
                continue;
            }
            zip.add(folder + name, std::move(*data));
            ++added;
        }
        return std::make_pair(added, private_seen);
    };
    auto [ca_files, ca_private] = add_public(src.ca_dir, "ca/");
    r.has_ca = ca_files > 0;
    add_public(src.certs_dir, "ca/certs/");
    if (ca_private)
        r.warnings.push_back("The CA private key was not exported; copy it separately if the new tool must sign "
                             "certificates with this CA.");

    if (include_policies) {
        auto is_policy = [](const std::string& n) {
            return ends_with(n, ".json") || ends_with(n, ".policy.enc") || ends_with(n, ".policy.signed");
        };
        for (const std::string& name : files_in(src.policy_dir, is_policy, r.warnings)) {
            std::string why;
            if (!readable(src.policy_dir / name, why)) {
                r.warnings.push_back("Could not read policy " + name + ": " + why);
                continue;
            }
            zip.add_file("policies/" + name, src.policy_dir / name);
            ++r.policy_count;
        }
    }

    if (config_json) zip.add("config/config.json", pretty(redact_config(*config_json)));

    int hosts = 0;
    zip.add("openssh/config", openssh_config_text(profiles, r.warnings, hosts));
    r.has_openssh_config = hosts > 0;

    if (include_recordings) {
        auto is_rec = [](const std::string& n) { return ends_with(n, ".sshrec"); };
        for (const std::string& name : files_in(src.recordings_dir, is_rec, r.warnings)) {
            std::string why;
            if (!readable(src.recordings_dir / name, why)) {
                r.warnings.push_back("Could not read recording " + name + ": " + why);
                continue;
            }
            zip.add_file("recordings/" + name, src.recordings_dir / name);
            ++r.recording_count;
        }
    }
}

}  // namespace

ExportResult export_data(const std::string& output_path, bool include_recordings, bool include_policies) {
    // A store that cannot be read reads as empty: an archive made from it
    // would look complete and hold none of its entries.
    for (const auto& damage : {profile_store_damage(), group_store_damage()})
        if (damage)
            throw std::runtime_error(*damage + "; not exporting an archive without it. Repair the file or move it "
                                               "aside.");
    ExportResult r;
    AppConfig config;
    std::optional<json> config_json;
    try {
        config = load_config();
        config_json = config_to_json(config);
    } catch (const std::exception& e) {
        r.warnings.push_back(std::string("Could not read configuration: ") + e.what());
    }
    const ExportSources src = default_export_sources(config);
    const fs::path out = fs::absolute(fs::path(output_path)).lexically_normal();
    // Written into a file as it is made: recordings and policies are read
    // from their folders one at a time, never held in memory whole.
    atomic_write_from(out, 0600, [&](const fs::path& file) {
        ZipBuilder zip(file);
        add_members(zip, src, config_json, include_recordings, include_policies, r);
        zip.finish();
    });
    r.file_path = out.string();
    return r;
}

}  // namespace bf
