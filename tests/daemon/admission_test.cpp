// The rule of which requests must name their client, and the form of the
// error replies a refused request gets.
#include "daemon/handler.hpp"
#include "core/protocol.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace bf;
using namespace bf::testing;

TEST(Admission, ClientIdRuleAndErrorReplies) {
    struct Case {
        json request;
        std::string type;
        std::optional<std::string> expected;
    };
    // A missing or empty id gives no value for "exec", which refuses the request, but an empty
    // string for "status" and "ping". The number 7 is read as the text "7", and a single space
    // counts as a name because nothing is trimmed.
    const Case cases[] = {
        {json::object(), "exec", std::nullopt},
        {json{{"client_id", ""}}, "exec", std::nullopt},
        {json::object(), "status", ""},
        {json::object(), "ping", ""},
        {json{{"client_id", 7}}, "exec", "7"},
        {json{{"client_id", " "}}, "sync", " "},
        {json{{"client_id", "me"}}, "invalidate_session", "me"},
    };
    for (const auto& c : cases) EXPECT_EQ(_require_client_id(c.request, c.type), c.expected) << c.request.dump();

    // The capture starts before both calls: without a detail nothing is logged, and with one the
    // detail goes to the log while the reply carries only the message.
    ScopedLogCapture logs;
    EXPECT_EQ(_error_response("PROTOCOL_ERROR", "Invalid request format."),
              (json{{"type", "error"}, {"code", "PROTOCOL_ERROR"}, {"message", "Invalid request format."}}));
    EXPECT_TRUE(logs->snapshot().empty());
    auto r = _error_response("X", "msg", "detail");
    EXPECT_EQ(r["message"], "msg");
    EXPECT_TRUE(logs->contains("IPC error [X]: detail"));
}
