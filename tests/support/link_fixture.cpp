#include "support/link_fixture.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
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

}  // namespace bf::testing
