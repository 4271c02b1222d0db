#include "support/link_fixture.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <cstdlib>
#include <cstring>

namespace bf::testing {

namespace {

void run(const std::string& cmd) { EXPECT_EQ(std::system((cmd + " 2>&1").c_str()), 0) << cmd; }

}  // namespace

std::string enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "cannot bring up loopback in the namespace";
    if (std::system("nft list tables >/dev/null 2>&1") != 0) return "nft is missing or not usable";
    return "";
}

void end_server_connections(pid_t server) {
    if (server <= 0) return;
    std::map<pid_t, pid_t> parent;
    std::error_code ec;  // processes come and go while /proc is read
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> below;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, pp] : parent)
            if ((pp == server || below.count(pp)) && below.insert(pid).second) grew = true;
    }
    for (pid_t pid : below) ::kill(pid, SIGKILL);
}

Outage::Outage(int port) {
    const std::string p = std::to_string(port);
    run("nft add table inet conn-link");
    run("nft add chain inet conn-link input '{ type filter hook input priority 0; policy accept; }'");
    run("nft add rule inet conn-link input tcp dport " + p + " drop");
    run("nft add rule inet conn-link input tcp sport " + p + " drop");
}

void Outage::end() {
    if (!on_) return;
    on_ = false;
    run("nft delete table inet conn-link");
}

Throttle::Throttle(int port, int kbytes_per_second) {
    const std::string p = std::to_string(port);
    const std::string over =
        " limit rate over " + std::to_string(kbytes_per_second) + " kbytes/second burst 64 kbytes drop";
    run("ip link set dev lo mtu 1500");
    run("nft add table inet conn-slow");
    run("nft add chain inet conn-slow input '{ type filter hook input priority 0; policy accept; }'");
    run("nft add rule inet conn-slow input tcp dport " + p + over);
    run("nft add rule inet conn-slow input tcp sport " + p + over);
}

Throttle::~Throttle() {
    run("nft delete table inet conn-slow");
    run("ip link set dev lo mtu 65536");
}

}  // namespace bf::testing
