#pragma once
// The step the transfer's helper threads share: a consumer's work runs with
// the lock released, and its failure is kept for the transfer thread.
#include <exception>
#include <mutex>

namespace bf {

template <class Step>
void run_unlocked(std::unique_lock<std::mutex>& l, std::exception_ptr& error, Step&& step) {
    l.unlock();
    try {
        step();
    } catch (...) {
        l.lock();
        error = std::current_exception();
        l.unlock();
    }
    l.lock();
}

}  // namespace bf
