#pragma once
// The "exec" request as the command-line programs send it.
#include "core/jsonform.hpp"

#include <string>

namespace bf {

// Its members in the order the programs have always sent them; `stream`
// adds "stream": true (output as it comes, not held to whole lines).
// Members a caller adds follow these.
json exec_request(const std::string& auth, const std::string& command, const std::string& client_id,
                  const std::string& server, bool realtime, const json& timeout, const json& sudo_password,
                  bool stream = false);

}  // namespace bf
