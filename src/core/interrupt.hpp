#pragma once
// Ctrl-C and SIGTERM in the client programs: the handler only sets a flag
// and shuts down the daemon connections being read, so blocked reads return
// and the run ends through its clean-up (temporary files removed, remote
// clean-up done, connections closed).
#include "core/net.hpp"

#include <functional>

namespace bf {

void install_interrupt_handlers();
int interrupt_signal();  // 0 when not interrupted
// A descriptor that becomes readable at the first interruption and stays
// so, for waits that poll descriptors of their own (-1 before the handlers
// are installed).
int interrupt_wake_fd();

// Registers a socket whose reads an interruption must wake, for its
// lifetime. With `abort_if_interrupted` an interruption that came earlier
// shuts it down at once.
class InterruptWatch {
public:
    explicit InterruptWatch(const Socket& sock, bool abort_if_interrupted = true);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    int slot_ = -1;
};

// Runs a client program's body: an end-of-program request gives its status;
// a broken daemon connection or malformed reply ends with 2 and any other
// failure with 1, each after one "Error: " line; an interruption that
// surfaced as such a failure still ends with 128 + signal.
int run_client_program(const std::function<int()>& body);

// Ends the run with 128 + signal after "Error: Interrupted." (on a line of
// its own when `fresh_line`) when an interruption has happened.
void exit_if_interrupted(bool fresh_line = false);

}  // namespace bf
