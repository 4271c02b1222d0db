/*
 * Sends the held message, or its substitute on failure, while a destructor runs the afterwards_
 * steps on every way out.
 */
#include "core/deferred_reply.hpp"

#include "core/protocol.hpp"

namespace bf {

void DeferredReply::send(Socket& sock) const {
    struct Afterwards {
        const std::vector<std::function<void()>>& steps;
        ~Afterwards() {
            for (const auto& step : steps) step();
        }
    } afterwards{afterwards_};
    if (message_) {
        try {
            send_message(sock, *message_);
        } catch (const std::exception& e) {
            if (!instead_) throw;
            send_message(sock, instead_(e));
            // The message itself never went out, so the once_sent_ steps are skipped.
            return;
        }
    }
    for (const auto& step : once_sent_) step();
}

}  // namespace bf
