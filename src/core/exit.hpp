#pragma once
// End-of-program request: thrown instead of calling exit() so that callers'
// clean-up runs while it unwinds. Deliberately not a std::exception, so that
// generic error handlers do not swallow it.
#include <exception>
#include <utility>

namespace bf {

struct ProgramExit {
    int status;
};

[[noreturn]] inline void request_exit(int status) { throw ProgramExit{status}; }

// Runs a program body and turns an escaping ProgramExit into its status.
template <class F>
int run_program(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const ProgramExit& e) {
        return e.status;
    }
}

// Thread bodies: an exception leaving a std::thread terminates the process,
// so an end-of-program request raised in a worker ends only that worker.
// Returns the requested status, or -1 when the body returned normally.
template <class F>
int run_thread_body(F&& body) {
    try {
        std::forward<F>(body)();
        return -1;
    } catch (const ProgramExit& e) {
        return e.status;
    }
}

}  // namespace bf
