/*
 * Converts a policy's descriptive header between JSON and a plain struct. from_json starts from
 * default_header and overwrites just the members the object supplies, so a partial header still
 * comes out complete, and to_json writes the five members back whether they were given or
 * defaulted.
 */
#include "policy/policy_header.hpp"

#include <stdexcept>

namespace bf {

PolicyHeader PolicyHeader::default_header() {
    PolicyHeader h;
    h.author = "unknown";
    h.contact = "";
    h.version = "1.0";
    h.description = "";
    h.priority = 50;
    return h;
}

namespace {

void take_text(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) throw std::invalid_argument(std::string("header member '") + key + "' is not text");
    out = it->get<std::string>();
}

}  // namespace

PolicyHeader PolicyHeader::from_json(const json& obj) {
    if (!obj.is_object()) throw std::invalid_argument("header is not an object");
    PolicyHeader h = default_header();
    take_text(obj, "author", h.author);
    take_text(obj, "contact", h.contact);
    take_text(obj, "version", h.version);
    take_text(obj, "description", h.description);
    auto it = obj.find("priority");
    if (it != obj.end() && !it->is_null()) {
        // A number written with a fraction, such as 50.0, is held as floating point and is refused
        // here, not rounded.
        if (!it->is_number_integer() && !it->is_number_unsigned())
            throw std::invalid_argument("header member 'priority' is not an integer");
        h.priority = it->get<std::int64_t>();
    }
    return h;
}

json PolicyHeader::to_json() const {
    return json{{"author", author}, {"contact", contact}, {"version", version}, {"description", description},
                {"priority", priority}};
}

}  // namespace bf
