/*
 * Reads an SSH client configuration into host entries and turns such entries into server profiles.
 * parse_ssh_config decodes the text to code points, splits it into lines and lets each setting
 * fill the entry opened by the latest Host line. import_to_profiles then checks the entries one by
 * one and answers with one result per entry, in the same order, whether it was created, updated or
 * skipped. The two halves share nothing but the entries: a port that could not be parsed travels
 * in invalid_port and is refused only at import.
 */
#include "servers/hostharvest.hpp"

#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"
#include "core/textutil.hpp"
#include "servers/servers.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace bf {

namespace fs = std::filesystem;

namespace {

Logger& log() { return get_logger("brackenfold.hostharvest"); }

using U32 = std::u32string;

// Covers Unicode blanks as well as ASCII ones. Every character that is_line_break accepts is also
// a blank here, so strip removes those too.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

std::string encode(const U32& s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

U32 rstrip(const U32& s) {
    std::size_t e = s.size();
    while (e > 0 && is_space(s[e - 1])) --e;
    return s.substr(0, e);
}

U32 strip(const U32& s) {
    std::size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    return rstrip(s.substr(b));
}

// Blank lines are kept as empty strings, because the caller counts lines for its warnings. Text
// that ends in a line break yields no extra empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<U32> split_lines(const U32& text) {
    std::vector<U32> lines;
    U32 cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (!is_line_break(c)) {
            cur += c;
            continue;
        }
        // CR LF is one break; without this step it would add an empty line and put the line
        // numbers out.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.push_back(std::move(cur));
        // A moved-from string has unspecified contents, so it is emptied before the next line is
        // collected.
        cur.clear();
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// An empty HOME counts as unset and falls through to the password database. Throws when neither
// source gives a directory.
fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("Cannot determine the home directory");
}

// Expands a leading "~" or "~user" and returns the value unchanged when no home can be found. For
// "~ann/.ssh/id" the slash is at 5, so user is "ann" and rest is "/.ssh/id"; a bare "~" has an
// empty rest and gives the home itself.
std::string expand_home(const std::string& value) {
    if (value.empty() || value[0] != '~') return value;
    std::size_t slash = value.find('/');
    std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : value.substr(slash);
    std::string home;
    if (user.empty()) {
        try {
            home = home_dir().string();
        } catch (const std::exception&) {
            return value;
        }
    } else {
        passwd* pw = ::getpwnam(user.c_str());
        if (!pw || !pw->pw_dir) return value;  // unknown user: leave it as written
        home = pw->pw_dir;
    }
    // The rest brings its own slash, so a trailing one on the home is dropped; a home of "/" is
    // left alone.
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + rest;
}

// Checks only that the number fits an int, so 70000 passes here and is left to the port check at
// import.
std::optional<int> parse_port(const U32& value) {
    // Digits beyond any port are invalid too; what follows sees an int.
    const auto v = parse_decimal(encode(strip(value)));
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

// Changes A to Z only, whatever the locale; other characters are encoded as they are.
std::string ascii_lower(const U32& s) {
    std::string out;
    for (char32_t c : s) {
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

// A file that is missing or cannot be read gives an empty list and a warning, but with no path
// given and no home directory to be found, the exception from home_dir reaches the caller.
std::vector<SSHHostEntry> parse_ssh_config(const std::optional<fs::path>& config_path) {
    const fs::path path = config_path ? *config_path : home_dir() / ".ssh" / "config";
    std::vector<SSHHostEntry> entries;

    struct stat st {};
    // stat follows symbolic links, so a linked config is accepted, while a directory is turned
    // away.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log().warning("SSH config file not found: " + path.string());
        return entries;
    }
    std::optional<std::string> raw;
    try {
        raw = read_file(path);
        // An empty result is turned into an error so that it takes the same warning path as a
        // failed read.
        if (!raw) throw std::system_error(ENOENT, std::generic_category());
    } catch (const std::system_error& e) {
        log().warning("Cannot read SSH config " + path.string() + ": " + e.code().message());
        return entries;
    }

    std::vector<char32_t> cps = decode_utf8(sanitize_utf8(*raw));
    const U32 text(cps.begin(), cps.end());

    constexpr std::size_t NO_ENTRY = static_cast<std::size_t>(-1);
    std::size_t current = NO_ENTRY;  // index of the entry being filled
    int line_no = 0;
    for (const U32& raw_line : split_lines(text)) {
        ++line_no;
        U32 line = strip(raw_line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '"') {
            // A trailing comment needs a space before the "#": "Port 22 # lab" becomes "Port 22",
            // while "a#b" stays whole.
            auto cut = line.find(U" #");
            if (cut != U32::npos) line = rstrip(line.substr(0, cut));
        }

        // keyword, at least one blank, value
        std::size_t k = 0;
        while (k < line.size() && !is_space(line[k])) ++k;
        if (k == 0 || k >= line.size()) continue;
        std::size_t v = k;
        while (v < line.size() && is_space(line[v])) ++v;
        if (v >= line.size()) continue;

        const std::string keyword = ascii_lower(line.substr(0, k));
        U32 value = strip(line.substr(v));
        // Strips every quote at both ends. The second loop stops at qb, so a value of nothing but
        // quotes becomes empty instead of underflowing the length.
        std::size_t qb = 0, qe = value.size();
        while (qb < qe && value[qb] == '"') ++qb;
        while (qe > qb && value[qe - 1] == '"') --qe;
        value = value.substr(qb, qe - qb);
        const std::string value8 = encode(value);

        if (keyword == "host") {
            if (value8.find_first_of("*?!") != std::string::npos) {
                // A pattern does not name one host, so its section gets no entry, and its settings
                // are dropped instead of landing on the previous host.
                current = NO_ENTRY;
            } else {
                entries.emplace_back();
                entries.back().host_alias = value8;
                current = entries.size() - 1;
            }
            continue;
        }
        if (current == NO_ENTRY) continue;
        // The reference is good for this line only, since adding an entry may move the vector's
        // elements; across lines the index is kept instead.
        SSHHostEntry& cur = entries[current];
        if (keyword == "hostname") {
            cur.hostname = value8;
        } else if (keyword == "user") {
            cur.user = value8;
        } else if (keyword == "port") {
            // The latest Port line decides: a valid one after a bad one clears the mark. A bad one
            // leaves cur.port as it was, so invalid_port must be consulted before port.
            cur.invalid_port.clear();
            if (auto p = parse_port(value)) {
                cur.port = *p;
            } else {
                cur.invalid_port = value8;
                log().warning("Invalid port " + quote_text(value8) + " in SSH config line " +
                              std::to_string(line_no));
            }
        } else if (keyword == "identityfile") {
            cur.identity_file = expand_home(value8);
        } else if (keyword == "forwardagent") {
            std::string lv = ascii_lower(value);
            cur.forward_agent = lv == "yes" || lv == "true" || lv == "1";
        }
    }
    log().info("Parsed " + std::to_string(entries.size()) + " host entries from " + path.string());
    return entries;
}

std::vector<HostImportResult> import_to_profiles(const std::vector<SSHHostEntry>& entries, bool dry_run,
                                                 bool overwrite) {
    std::vector<HostImportResult> results;
    results.reserve(entries.size());
    // One reading and at most one writing of the store for all entries; a
    // later entry of the same alias still sees what an earlier one added.
    ProfileBatch store(!dry_run);
    for (const SSHHostEntry& e : entries) {
        const std::string& name = e.host_alias;
        const std::string& host = e.effective_hostname();
        if (host.empty()) {
            results.push_back({name, "skipped", "No hostname could be determined"});
            continue;
        }
        // A profile of this name could not be addressed: refused like any
        // other entry that cannot become a profile.
        if (auto why = unusable_imported_server_name(name)) {
            results.push_back({name, "skipped", "Name cannot be used: " + *why});
            continue;
        }
        if (auto why = unusable_host_or_user(host, "host")) {
            results.push_back({name, "skipped", "Host cannot be used: " + *why});
            continue;
        }
        if (auto why = unusable_host_or_user(e.user, "user name")) {
            results.push_back({name, "skipped", "User cannot be used: " + *why});
            continue;
        }
        // A port outside 1-65535 would reach another port once connected.
        if (!e.invalid_port.empty()) {
            // Must come before the check of e.port, which still holds a number the config did not
            // ask for.
            results.push_back({name, "skipped", "Port " + quote_text(e.invalid_port) + " is not a port number"});
            continue;
        }
        if (auto bad = unusable_port(e.port)) {
            // Replaces the first letter of the reason with a capital P; this relies on the reason
            // being non-empty and starting with "port".
            results.push_back({name, "skipped", "P" + bad->substr(1)});
            continue;
        }
        auto existing = store.get(name);
        if (existing && !overwrite) {
            results.push_back({name, "skipped",
                               "Profile already exists (" + existing->host + ":" + std::to_string(existing->port) +
                                   ")"});
            continue;
        }
        // Settled before store.add, from what the store held when this entry's turn came.
        const char* action = existing ? "updated" : "created";
        if (!dry_run) {
            AddServerArgs a;
            a.name = name;
            a.host = host;
            a.port = e.port;
            a.username = e.user;
            a.identity_file = e.identity_file;
            // Nothing copied from an entry is a password, so there is none to put in a keyring.
            a.store_in_keyring = false;
            a.agent_forwarding = e.forward_agent;
            store.add(a);
        }
        results.push_back({name, action,
                           host + ":" + std::to_string(e.port) + " as " + (e.user.empty() ? "(no user)" : e.user)});
    }
    // Reached only after the whole loop, so an exception on any entry leaves the batch
    // uncommitted.
    store.commit();
    return results;
}

}  // namespace bf
