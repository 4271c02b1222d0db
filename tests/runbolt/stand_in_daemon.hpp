#pragma once
// Running runbolt against a stand-in daemon that sends exactly the replies
// of each case.
#include "support/fake_daemon.hpp"
#include "support/process_fixture.hpp"

#include <string>
#include <vector>

namespace bf::testing {

using Answer = FakeDaemon::Answer;

inline const json DONE0{{"type", "done"}, {"exit_code", 0}};

inline json out(const std::string& data, const char* stream = nullptr) {
    json m{{"type", "output"}, {"data", data}};
    if (stream) m["stream"] = stream;
    return m;
}

inline RunResult runbolt(FakeDaemon& d, std::vector<std::string> args) { return d.run("runbolt", std::move(args)); }

}  // namespace bf::testing
