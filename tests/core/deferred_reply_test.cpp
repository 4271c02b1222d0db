// A held-back reply: what goes out, and which of its follow-up steps run,
// when the client reads and when it has gone.
#include "core/deferred_reply.hpp"

#include "core/protocol.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bf {
namespace {

// One row of the table: how the reply is set up and what must come of it. `received` holds the
// messages the client reads before the stream ends, `steps` the callbacks in the order they ran,
// and `throws` whether send() lets a SocketError out.
struct Case {
    const char* name;
    bool has_message;
    bool client_gone;
    bool has_instead;
    std::vector<json> received;
    std::vector<std::string> steps;
    bool throws;
};

TEST(DeferredReply, SendsAndRunsItsSteps) {
    const json done{{"type", "done"}};
    const json failed{{"type", "error"}, {"code", "FAILED"}};
    const std::vector<Case> cases = {
        {"sent", true, false, false, {done}, {"once_sent", "afterwards"}, false},
        {"nothing_to_send", false, false, false, {}, {"once_sent", "afterwards"}, false},
        {"client_gone", true, true, false, {}, {"afterwards"}, true},
        // The stand-in also fails to go out to a client that has gone.
        {"client_gone_with_stand_in", true, true, true, {}, {"instead", "afterwards"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Socket daemon_side(sv[0]);
        Socket client_side(sv[1]);
        // The peer is closed before send(), so the write fails for certain instead of depending on
        // timing.
        if (c.client_gone) client_side.close();
        std::vector<std::string> steps;
        DeferredReply reply = c.has_message ? DeferredReply(done) : DeferredReply();
        // Both steps are registered in each row, so a row also proves which one stays out: with
        // the client gone, "once_sent" must be missing from `steps`.
        reply.once_sent([&] { steps.push_back("once_sent"); }).afterwards([&] { steps.push_back("afterwards"); });
        if (c.has_instead)
            reply.instead_on_failure([&](const std::exception&) {
                steps.push_back("instead");
                return failed;
            });
        bool threw = false;
        try {
            reply.send(daemon_side);
        } catch (const SocketError&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(steps, c.steps);
        if (!c.client_gone) {
            // Closing the sending end gives the client an end of stream. Without it the loop below
            // would wait for another message instead of ending.
            daemon_side.close();
            std::vector<json> received;
            while (auto m = recv_message(client_side)) received.push_back(*m);
            EXPECT_EQ(received, c.received);
        }
    }
}

}  // namespace
}  // namespace bf
