#include "core/interrupt.hpp"

#include "core/exit.hpp"
#include "core/protocol.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

namespace bf {

namespace {

// Descriptors being read by some thread; the signal handler may only touch
// lock-free atomics, so this is a fixed table rather than a container.
// A slot holds the descriptor + 1; 0 marks it free.
constexpr std::size_t SLOTS = 4096;
std::atomic<int> g_slots[SLOTS];
std::atomic<int> g_signal{0};
// The pipe behind interrupt_wake_fd(): written once, never read.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

extern "C" void on_interrupt(int sig) {
    int expected = 0;
    if (g_signal.compare_exchange_strong(expected, sig)) {
        int fd = g_wake_write.load();
        if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, "!", 1);
    }
    for (auto& s : g_slots) {
        int v = s.load();
        if (v > 0) ::shutdown(v - 1, SHUT_RDWR);
    }
}

}  // namespace

void install_interrupt_handlers() {
    if (g_wake_read.load() < 0) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wake_write.store(p[1]);
            g_wake_read.store(p[0]);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a call blocked on something that is not a watched
    // socket (an open of a FIFO, say) fails with EINTR, so the run ends.
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A reader that went away shows up as EPIPE on the write instead.
    ::signal(SIGPIPE, SIG_IGN);
}

int interrupt_signal() { return g_signal.load(); }

int interrupt_wake_fd() { return g_wake_read.load(); }

InterruptWatch::InterruptWatch(const Socket& sock, bool abort_if_interrupted) {
    int fd = sock.fd();
    if (fd < 0) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        int expected = 0;
        if (g_slots[i].compare_exchange_strong(expected, fd + 1)) {
            slot_ = static_cast<int>(i);
            break;
        }
    }
    // A signal that arrived before the registration must still wake us.
    if (abort_if_interrupted && g_signal.load() != 0) ::shutdown(fd, SHUT_RDWR);
}

InterruptWatch::~InterruptWatch() {
    if (slot_ >= 0) g_slots[static_cast<std::size_t>(slot_)].store(0);
}

void exit_if_interrupted(bool fresh_line) {
    int sig = g_signal.load();
    if (sig == 0) return;
    std::cerr << (fresh_line ? "\nError: Interrupted." : "Error: Interrupted.") << std::endl;
    request_exit(128 + sig);
}

int run_client_program(const std::function<int()>& body) {
    int status = run_program([&]() -> int {
        try {
            return body();
        } catch (const SocketError& e) {
            std::cerr << "Error: Connection to daemon failed: " << e.what() << std::endl;
            return 2;
        } catch (const ProtocolError& e) {
            std::cerr << "Error: Malformed reply from daemon: " << e.what() << std::endl;
            return 2;
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
            return 1;
        }
    });
    if (int sig = interrupt_signal(); sig != 0 && status != 128 + sig && status != 0) {
        std::cerr << "Error: Interrupted." << std::endl;
        status = 128 + sig;
    }
    return status;
}

}  // namespace bf
