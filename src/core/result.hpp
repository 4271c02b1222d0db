#pragma once
// Ok / Err outcome of connecting to the daemon.
#include <string>
#include <utility>

namespace bf {

template <class T>
struct Result {
    bool ok = false;
    T value{};
    std::string message;  // set for Err
    // Err: something listens there, but it is not this user's daemon, so
    // nothing may be sent to it (message says whose it is).
    bool untrusted = false;

    static Result Ok(T v) { return Result{true, std::move(v), {}}; }
    static Result Err(std::string m) { return Result{false, T{}, std::move(m)}; }
    static Result Untrusted(std::string m) { return Result{false, T{}, std::move(m), true}; }
};

}  // namespace bf
