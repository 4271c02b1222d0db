// Ctrl-C and SIGTERM: the run must still remove its BOM-free copy and close
// the daemon connection, so the signal only sets a flag and wakes the one
// read in progress; the run then ends through its normal clean-up.
#include "core/exit.hpp"
#include "shipcrate/shipcrate.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>

namespace bf::shipcrate {

namespace {

// The program reads one daemon connection at a time: descriptor + 1, or 0.
std::atomic<int> g_reading{0};
std::atomic<int> g_signal{0};

extern "C" void on_interrupt(int sig) {
    int expected = 0;
    g_signal.compare_exchange_strong(expected, sig);
    int v = g_reading.load();
    if (v > 0) ::shutdown(v - 1, SHUT_RDWR);
}

}  // namespace

void _install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed output shows up as a write error instead of killing the
    // process before its clean-up.
    ::signal(SIGPIPE, SIG_IGN);
}

int _interrupt_signal() { return g_signal.load(); }

_ReadWatch::_ReadWatch(const Socket& sock) {
    if (sock.fd() < 0) return;
    g_reading.store(sock.fd() + 1);
    if (g_signal.load() != 0) ::shutdown(sock.fd(), SHUT_RDWR);
}

_ReadWatch::~_ReadWatch() { g_reading.store(0); }

void _exit_if_interrupted() {
    int sig = g_signal.load();
    if (sig == 0) return;
    std::cerr << "\nError: Interrupted." << std::endl;
    request_exit(128 + sig);
}

}  // namespace bf::shipcrate
