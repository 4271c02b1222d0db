/*
 * Builds the JSON object of an exec request from its arguments alone, sending nothing itself.
 */
#include "ipc/exec_request.hpp"

namespace bf {

json exec_request(const std::string& auth, const std::string& command, const std::string& client_id,
                  const std::string& server, bool realtime, const json& timeout, const json& sudo_password,
                  bool stream) {
    json req{{"type", "exec"},     {"auth", auth},     {"command", command},
             {"client_id", client_id}, {"server", server}, {"realtime", realtime}};
    // Left out rather than sent as false when output is not streamed.
    if (stream) req["stream"] = true;
    req["timeout"] = timeout;
    req["sudo_password"] = sudo_password;
    return req;
}

}  // namespace bf
