/*
 * Shapes network links by running ip, nft and vde2 commands through the shell. OwnNetwork enters
 * the namespace first and stores the reason if it could not; Outage, Throttle and DelayedLink then
 * change that namespace and undo the change when destroyed. run() records a test failure when a
 * command fails, while quiet() only returns the result, for probing and clean-up. Table and
 * server-side device names are fixed, so two objects of one of these classes must not overlap in a
 * namespace.
 */
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

bool quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The PID written in `path`, once it is there.
pid_t pid_in(const std::string& path) {
    // Reads once without waiting; a missing file leaves -1, so callers check for a positive PID
    // before they signal it.
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

}  // namespace

std::string enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    // Loopback starts down in a new namespace.
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "cannot bring up loopback in the namespace";
    if (std::system("nft list tables >/dev/null 2>&1") != 0) return "nft is missing or not usable";
    return "";
}

namespace {
std::string g_no_own_network = "the test program has not entered a network of its own";
}  // namespace

void OwnNetwork::SetUp() {
    ::setenv("BRK_TEST_SSH_USER", user_.c_str(), 0);
    g_no_own_network = enter_own_network();
    // Runs even when no network could be entered.
    if (then_) then_();
}

const std::string& no_own_network() { return g_no_own_network; }

void end_server_connections(pid_t server) {
    if (server <= 0) return;
    // The list leaves out the server itself, so it can go on accepting connections.
    for (pid_t pid : descendants(server)) ::kill(pid, SIGKILL);
}

namespace {

// One transaction: the link goes down (or up) at once, both ways.
std::string outage_rules(int port) {
    // For port 5000, dport 5000 catches packets arriving at the server and sport 5000 those
    // arriving at the client.
    const std::string p = std::to_string(port);
    return "nft 'add table inet conn-link; add chain inet conn-link input { type filter hook input priority 0; "
           "policy accept; }; add rule inet conn-link input tcp dport " + p +
           " drop; add rule inet conn-link input tcp sport " + p + " drop'";
}

}  // namespace

Outage::Outage(int port, const DelayedLink* link) {
    // Kept as text for end(), so the link's namespace must still exist then.
    if (link) client_side_ = "ip netns exec " + link->client_namespace() + " ";
    run(outage_rules(port));
    if (!client_side_.empty()) run(client_side_ + outage_rules(port));
}

void Outage::end() {
    // Makes the destructor harmless after an explicit end(), when the table is already gone.
    if (!on_) return;
    on_ = false;
    run("nft delete table inet conn-link");
    if (!client_side_.empty()) run(client_side_ + "nft delete table inet conn-link");
}

Throttle::Throttle(int port, int kbytes_per_second) {
    const std::string p = std::to_string(port);
    // Only the excess matches and is dropped; the rest falls through to the chain's accept policy.
    // Each rule has its own limit, so the two directions do not share the rate.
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

DelayedLink::DelayedLink(int one_way_ms, int jitter_ms) : name_("conn3-link-" + std::to_string(::getpid())) {
    // Checked before anything is made: dir_ stays empty and the destructor has nothing to undo.
    if (!quiet("command -v vde_switch") || !quiet("command -v wirefilter")) {
        unusable_ = "vde2 (vde_switch, wirefilter) is missing";
        return;
    }
    char tmpl[] = "/tmp/brk-link.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        unusable_ = "no folder for the link";
        return;
    }
    dir_ = tmpl;
    const std::string in_client = "ip netns exec " + name_ + " ";
    const std::string buffers = std::string("env LD_PRELOAD='") + BRK_LINK_BUFFERS + "' ";
    // 40 ms with a jitter of 5 gives "40+5"; without jitter it is "40".
    const std::string delay = std::to_string(one_way_ms) + (jitter_ms > 0 ? "+" + std::to_string(jitter_ms) : "");
    // Stops at the first failure. The order matters: namespace before its devices, tap before the
    // switch, switch before the wirefilter that plugs into its socket. The closing ping proves
    // both directions.
    const bool made =
        quiet("ip netns add " + name_) && quiet(in_client + "ip link set lo up") &&
        quiet(in_client + "ip tuntap add dev brkc mode tap") && quiet(in_client + "ip link set brkc txqueuelen 10000") &&
        quiet(in_client + "ip addr add 10.66.0.1/24 dev brkc") && quiet(in_client + "ip link set brkc up") &&
        quiet("ip tuntap add dev brks mode tap") && quiet("ip link set brks txqueuelen 10000") && quiet(std::string("ip addr add ") + SERVER_ADDRESS + "/24 dev brks") &&
        quiet("ip link set brks up") &&
        quiet(in_client + buffers + "vde_switch --daemon --hub --tap brkc --sock '" + dir_ + "/vde' --pidfile '" + dir_ +
              "/vde.pid' </dev/null") &&
        // wirefilter ends at the end of its input: a shell of its own
        // session holds it open, and the session's group is stopped.
        quiet("setsid -f sh -c 'echo $$ > \"$1\"; sleep infinity | exec env LD_PRELOAD=\"$4\" wirefilter -v \"$2:tap://brks\" -d \"$3\"' - '" +
              dir_ + "/wf.pid' '" + dir_ + "/vde' '" + delay + "' '" + BRK_LINK_BUFFERS + "' </dev/null") &&
        quiet(in_client + "ping -q -c 1 -W 10 " + SERVER_ADDRESS);
    if (!made) unusable_ = "the delayed link does not carry packets";
}

DelayedLink::~DelayedLink() {
    if (dir_.empty()) return;
    // setsid made the shell a group leader, so its PID negated reaches sleep and wirefilter too.
    if (pid_t wf = pid_in(dir_ + "/wf.pid"); wf > 0) ::kill(-wf, SIGTERM);
    if (pid_t vde = pid_in(dir_ + "/vde.pid"); vde > 0) ::kill(vde, SIGTERM);
    quiet("ip netns del " + name_);
    quiet("ip link del brks");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

DelayedLink::ClientSide::ClientSide(const DelayedLink& link) {
    // Network namespaces belong to threads, so this opens the calling thread's own, and the object
    // must be destroyed on the thread that made it.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + link.name_).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) << std::strerror(errno);
    if (there >= 0) ::close(there);
}

DelayedLink::ClientSide::~ClientSide() {
    if (home_ < 0) return;
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_);
}

}  // namespace bf::testing
