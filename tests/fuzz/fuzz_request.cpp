// Lines as the daemon receives them on one connection: the message layer,
// the request loop's steps before dispatch (secret check included) and the
// validation that dispatch starts with.
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "daemon/handler.hpp"
#include "fuzz_support.hpp"
#include "ipc/wireforms.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The secret the seed requests carry.
constexpr const char* SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bf::DaemonContext& context() {
    static bf::DaemonContext ctx = [] {
        bf::DaemonContext c;
        c.log = &bf::get_logger("brackenfold.daemon");
        c.ipc_secret = SECRET;
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bf::fuzz::setup();
    bf::DaemonContext& ctx = context();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::size_t max_bytes = bf::PREAUTH_MAX_MESSAGE_BYTES;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.size() > max_bytes) continue;  // the reader skips it
        std::optional<bf::json> request;
        try {
            request = bf::parse_message_line(std::move(line));
        } catch (const bf::ProtocolError&) {
            continue;
        }
        if (!request) continue;
        bf::Admission a = bf::_admit_request(ctx, "uds-client-7", *request);
        if (a.authenticated) max_bytes = bf::MAX_MESSAGE_BYTES;
        if (a.refusal) {
            (void)bf::json_wire(*a.refusal);
            continue;
        }
        try {
            bf::validate_request(*request);
        } catch (const bf::ValidationError&) {
        }
    }
    return 0;
}
