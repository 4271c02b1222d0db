/*
 * Decides which names, hosts, users and ports can be used, and says why not. The unusable_
 * functions return a reason, or no value for a usable input; the check_ functions wrap that reason
 * in a ServerNameError. The reasons carry no full stop, because the check_ functions build them
 * into a longer sentence.
 */
#include "core/servername.hpp"

#include "core/pyform.hpp"

namespace bf {

namespace {

// What the clients strip from each name they are given.
constexpr const char* CLIENT_STRIPPED = " \t\n\r\f\v";

// C0, DEL, C1 and the Unicode line and paragraph separators: each can end
// or rewrite a line where the name is shown.
bool has_control_character(const std::string& name) {
    // A pass over the bytes is enough for C0 and DEL, as no byte of a multi-byte UTF-8 sequence is
    // below 0x80. C1 characters take two bytes, so the second loop needs code points.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return true;
    for (char32_t cp : decode_utf8(name))
        if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) return true;
    return false;
}

const char* const CONTROL_REASON = "a control character in a name would forge lines where it is listed";

}  // namespace

std::optional<std::string> unusable_server_name(const std::string& name) {
    // Must come first: front() and back() below are undefined on an empty string.
    if (name.empty()) return std::string("an empty name stands for the default server");
    const std::string ws = CLIENT_STRIPPED;
    if (ws.find(name.front()) != std::string::npos || ws.find(name.back()) != std::string::npos)
        return std::string("clients strip white space at either end of a name");
    if (has_control_character(name)) return std::string(CONTROL_REASON);
    return std::nullopt;
}

std::optional<std::string> unusable_imported_server_name(const std::string& name) {
    if (auto why = unusable_server_name(name)) return why;
    if (name.find(':') != std::string::npos)
        return std::string("a name with ':' would pass for a direct connection's user@host:port");
    return std::nullopt;
}

bool reads_as_direct_target(const std::string& name) {
    const auto colon = name.rfind(':');
    // The last colon splits off the port, so the host may hold colons itself: s1:22 and ::1:22
    // read as targets, while :22, s1: and s1:2x do not. The port's range is not looked at.
    if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) return false;
    return name.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

std::optional<std::string> unusable_host_or_user(const std::string& value, const std::string& what) {
    if (has_control_character(value))
        return "a control character in a " + what + " would forge lines where it is shown";
    return std::nullopt;
}

std::optional<std::string> unusable_group_name(const std::string& name) {
    if (name.empty()) return std::string("an empty group name means no group to the clients");
    if (has_control_character(name)) return std::string(CONTROL_REASON);
    return std::nullopt;
}

void check_group_name(const std::string& name) {
    if (auto why = unusable_group_name(name))
        throw ServerNameError("Server group name " + quote_text(name) + " cannot be used: " + *why + ".");
}

std::optional<std::string> unusable_port(long long port) {
    if (port >= 1 && port <= 65535) return std::nullopt;
    return "port " + std::to_string(port) + " is outside 1-65535";
}

void check_server_name(const std::string& name) {
    if (auto why = unusable_server_name(name))
        throw ServerNameError("Server profile name " + quote_text(name) + " cannot be used: " + *why + ".");
}

}  // namespace bf
