#include "core/servername.hpp"

#include "core/pyform.hpp"

namespace bf {

namespace {

// What the clients strip from each name they are given.
constexpr const char* CLIENT_STRIPPED = " \t\n\r\f\v";

}  // namespace

std::optional<std::string> unusable_server_name(const std::string& name) {
    if (name.empty()) return std::string("an empty name stands for the default server");
    const std::string ws = CLIENT_STRIPPED;
    if (ws.find(name.front()) != std::string::npos || ws.find(name.back()) != std::string::npos)
        return std::string("clients strip white space at either end of a name");
    return std::nullopt;
}

void check_server_name(const std::string& name) {
    if (auto why = unusable_server_name(name))
        throw ServerNameError("Server profile name " + quote_text(name) + " cannot be used: " + *why + ".");
}

}  // namespace bf
