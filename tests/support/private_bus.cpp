/*
 * Writes a bus configuration into a fresh temporary folder, starts dbus-daemon on it and reads the
 * address and PID it prints. The bus's socket lives in the same folder, so the destructor removes
 * it after signalling the daemon to stop. A failed start does not throw: it leaves the address
 * empty or the PID not positive, which ok() reports.
 */
#include "support/private_bus.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bf::testing {

namespace {

// fgets keeps the newline, which must not become part of the address.
std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

PrivateBus::PrivateBus() {
    char tmpl[] = "/tmp/brk-bus.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string config = dir_ + "/bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    FILE* p = ::popen(("dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1 2>/dev/null").c_str(),
                      "r");
    if (!p) return;
    char line[512];
    if (std::fgets(line, sizeof line, p)) address_ = chomp(line);
    // The address is printed before the PID, so the reads keep that order.
    if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
    ::pclose(p);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);  // forked off: not our child to reap
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace bf::testing
