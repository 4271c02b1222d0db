/*
 * Starts the shipcrate program as a child process in the environment of a given FakeDaemon, gives
 * it 120 seconds and returns its output and status.
 */
#pragma once
// Running shipcrate against a stand-in daemon that sends exactly the replies
// of each case.
#include "support/fake_daemon.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf::testing {

using Answer = FakeDaemon::Answer;

inline RunResult run_shipcrate(FakeDaemon& d, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program_path("shipcrate"));
    auto e = d.env();
    // insert skips keys that are already present, so env can add variables but cannot replace one
    // that d.env() sets.
    e.insert(env.begin(), env.end());
    return run_process(args, e, std::chrono::seconds(120));
}

inline std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

inline const std::string SUM = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace bf::testing
