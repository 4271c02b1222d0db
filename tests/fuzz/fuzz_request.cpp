// Lines as the daemon receives them on one connection: the message layer
// (with its cap for lines that carry no secret in their first bytes), the
// request loop's steps before dispatch (secret check included) and the
// validation that dispatch starts with. Repeated pieces (see expand) make
// lines of many members and long names.
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "daemon/handler.hpp"
#include "fuzz_support.hpp"
#include "ipc/wireforms.hpp"
#include "ipc/wiregate.hpp"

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
    const std::string input = bf::fuzz::expand(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view rest(input);
    std::size_t max_bytes = bf::PREAUTH_MAX_MESSAGE_BYTES;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // The reader skips it, unless its first bytes carry the secret.
        if (line.size() > max_bytes &&
            (max_bytes >= bf::MAX_MESSAGE_BYTES || !bf::line_head_holds_secret(std::string_view(line).substr(0, max_bytes),
                                                                           ctx.ipc_secret)))
            continue;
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
