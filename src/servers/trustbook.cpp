/*
 * Keeps host-key fingerprints in one JSON object that maps "host:port" to text. read_book does the
 * reading for all functions and reports a bad file as data instead of throwing: lookups then log a
 * warning and see an empty book, while store_host_key and save_trustbook refuse to write. Storing
 * and removing a key hold a mutex and then a file lock around the whole read, change and write.
 */
#include "servers/trustbook.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"

#include <mutex>
#include <system_error>

namespace bf {

namespace {

// Keeps threads of this process apart, while the file lock covers other processes. It is not
// recursive, so save_trustbook, which runs while it is held, must not take it.
std::mutex _KH_LOCK;

Logger& log() { return get_logger("brackenfold.trustbook"); }

struct BookRead {
    json data = json::object();
    std::optional<std::string> damage;   // unusable file: why
    std::optional<std::string> warning;  // the message a reader logs
};

// Cuts a leading tag in square brackets: "[x.101] bad input" becomes "bad input". A text without
// the tag comes back unchanged.
std::string strip_json_prefix(std::string w) {
    if (!w.empty() && w[0] == '[') {
        auto end = w.find("] ");
        if (end != std::string::npos) w = w.substr(end + 2);
    }
    return w;
}

BookRead read_book() {
    BookRead r;
    const fs::path path = TRUSTBOOK_FILE();
    std::optional<std::string> text;
    try {
        text = read_file(path);
    } catch (const std::system_error& e) {
        std::string msg = e.code().message() + ": " + path.string();
        r.damage = "cannot be read (" + msg + ")";
        r.warning = "Failed to read trustbook: " + msg;
        return r;
    }
    // A missing file is an empty book without damage, so the first key can be stored.
    if (!text) return r;
    if (!is_valid_utf8(*text)) {
        r.damage = "is not valid UTF-8";
        r.warning = "Failed to read trustbook: the file is not valid UTF-8";
        return r;
    }
    json parsed;
    try {
        parsed = json_parse(*text);
    } catch (const std::exception& e) {
        std::string msg = strip_json_prefix(e.what());
        r.damage = "is not valid JSON (" + msg + ")";
        r.warning = "Failed to read trustbook: " + msg;
        return r;
    }
    if (!parsed.is_object()) {
        r.damage = "does not hold a JSON object";
        r.warning = "trustbook file is not a JSON object \u2014 ignoring.";
        return r;
    }
    // Turns values that are not strings into text, so lookup_host_key can take a string without a
    // type check. A later save writes them back in that form.
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        r.data[it.key()] = it->is_string() ? it->get<std::string>() : text_form(*it);
    return r;
}

BookRead read_book_for_change() {
    BookRead r = read_book();
    if (r.damage)
        throw TrustbookError("Host-key store " + TRUSTBOOK_FILE().string() + " " + *r.damage +
                             "; refusing to overwrite it. Repair the file or move it aside.");
    return r;
}

fs::path lock_path() {
    fs::path p = TRUSTBOOK_FILE();
    p += ".lock";
    return p;
}

}  // namespace

// The port is always part of the key, so ("alpha", 22) gives "alpha:22" and the same host on port
// 2222 has an entry of its own. An IPv6 address gets no brackets: "::1" gives "::1:22".
std::string host_key_id(const std::string& host, long long port) { return host + ":" + std::to_string(port); }

json load_trustbook() {
    BookRead r = read_book();
    if (r.warning) log().warning(*r.warning);
    return std::move(r.data);
}

// Takes no lock; a caller that read the book first must hold both locks from that read on.
void save_trustbook(const json& data) {
    if (!data.is_object()) throw std::invalid_argument("trustbook data must be a mapping");
    // Called for its exception alone: a damaged file stops the write here and is left as it is.
    read_book_for_change();
    make_dirs(CONFIG_DIR(), 0700);
    atomic_write(TRUSTBOOK_FILE(), json_pretty(data) + "\n", 0600);
}

// No value can also mean that the book could not be read; trustbook_damage tells the difference.
std::optional<std::string> lookup_host_key(const std::string& host, long long port) {
    json book = load_trustbook();
    auto it = book.find(host_key_id(host, port));
    if (it == book.end()) return std::nullopt;
    return it->get<std::string>();
}

// Replaces a fingerprint already stored for the same host and port without comparing the two.
void store_host_key(const std::string& host, long long port, const std::string& fingerprint) {
    std::lock_guard<std::mutex> g(_KH_LOCK);
    FileLock lock(lock_path());
    json book = read_book_for_change().data;
    book[host_key_id(host, port)] = fingerprint;
    save_trustbook(book);
}

bool remove_host_key(const std::string& host, long long port) { return remove_host_key_id(host_key_id(host, port)); }

bool remove_host_key_id(const std::string& key) {
    std::lock_guard<std::mutex> g(_KH_LOCK);
    // A missing store has nothing to remove: no lock file, no directory.
    if (!fs::exists(TRUSTBOOK_FILE())) return false;
    FileLock lock(lock_path());
    BookRead r = read_book();
    if (r.warning) log().warning(*r.warning);
    if (r.damage) return false;  // reads as empty; the file is left alone
    auto it = r.data.find(key);
    // Returns before saving, so removing an unknown key leaves the file unwritten.
    if (it == r.data.end()) return false;
    r.data.erase(key);
    save_trustbook(r.data);
    return true;
}

json list_trustbook() { return load_trustbook(); }

// Gives the reason without logging the warning that load_trustbook would.
std::optional<std::string> trustbook_damage() { return read_book().damage; }

}  // namespace bf
