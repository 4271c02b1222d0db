/*
 * Loads and saves one JSON file holding a versioned object of records, telling a missing file (no
 * records) from a damaged one (an exception).
 */
#include "access/member_store.hpp"

#include "core/fileio.hpp"

#include <stdexcept>

namespace bf {

json load_member_store(const std::filesystem::path& path, const char* member, const std::string& what,
                       bool for_write) {
    auto text = read_file(path);
    if (!text) return json::object();
    try {
        json j = json_parse(*text);
        // Text that does not parse and a document of the wrong shape both end at the throw below.
        if (j.is_object() && j.contains(member) && j[member].is_object()) return j[member];
    } catch (const std::exception&) {
    }
    throw std::runtime_error(what + " " + path.string() + " is damaged" + (for_write ? "; not overwriting it." : "."));
}

void save_member_store(const std::filesystem::path& path, const char* member, const json& records) {
    json doc = json::object();
    doc["version"] = 1;
    doc[member] = records;
    atomic_write(path, json_pretty(doc) + "\n", 0600);
}

}  // namespace bf
