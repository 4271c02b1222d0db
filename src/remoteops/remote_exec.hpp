#pragma once
// The remote command function that runs each shell command as one "exec"
// request on a daemon connection of its own.
#include "core/timeutil.hpp"
#include "transfer/hostflavor.hpp"

#include <functional>
#include <string>

namespace bf {

// How long the daemon allows each remote command.
inline constexpr Seconds REMOTE_EXEC_TIMEOUT{60};

// Binds the shared secret. Each call of the result connects to the daemon
// (ending the program with status 3 when it cannot), sends one "exec"
// request that asks for the whole result at once, reads up to the final
// reply and closes the connection. An error reply becomes (1, "", message);
// a broken connection raises its error to the caller.
//
// A command whose output passed what one reply carries comes back with the
// first part only: `on_cut`, when given, is told the daemon's warning, so
// that the holder never shows such a result as complete.
using OutputCutFn = std::function<void(const std::string& message)>;
ExecFn _make_exec_fn(const std::string& auth, OutputCutFn on_cut = {});

}  // namespace bf
