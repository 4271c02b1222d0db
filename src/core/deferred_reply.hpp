#pragma once
// The message that ends an operation on a server, held back until the one
// place that runs operations has let go of the server: a client that sends
// its next request the moment it has this reply must find the server free.
// Everything else of the operation is over by the time it is sent.
#include "core/jsonform.hpp"
#include "core/net.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace bf {

class DeferredReply {
public:
    DeferredReply() = default;  // nothing left to send
    explicit DeferredReply(json message) : message_(std::move(message)) {}

    // When sending fails: the message to send in its place (none given: the
    // failure is thrown as it is).
    DeferredReply& instead_on_failure(std::function<json(const std::exception&)> instead) {
        instead_ = std::move(instead);
        return *this;
    }
    // Run, in the order given, once the message is out (at once when there
    // is none).
    DeferredReply& once_sent(std::function<void()> then) {
        once_sent_.push_back(std::move(then));
        return *this;
    }
    // Run once sending is over, whether the message went out or not; these
    // must not throw.
    DeferredReply& afterwards(std::function<void()> then) {
        afterwards_.push_back(std::move(then));
        return *this;
    }

    // Sends it (nothing when there is no message); a failure to send that
    // leaves nothing else to try is thrown.
    void send(Socket& sock) const;
    const std::optional<json>& message() const { return message_; }

private:
    std::optional<json> message_;
    std::function<json(const std::exception&)> instead_;
    std::vector<std::function<void()>> once_sent_;
    std::vector<std::function<void()>> afterwards_;
};

}  // namespace bf
