#include "ipc/wirelistener.hpp"

#include "core/exit.hpp"
#include "core/fileio.hpp"
#include "core/oserror.hpp"
#include "core/protocol.hpp"
#include "core/unique_fd.hpp"
#include "ipc/wirecaller.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bf {

struct IPCServer::State {
    ClientHandler handler;
    std::mutex lock;  // start/stop transitions, client list, socket hand-off
    std::atomic<bool> running{false};
    int server_fd = -1;
    bool accept_active = false;        // an accept thread is in its loop
    bool accept_closes_socket = false;  // stop gave up waiting; the thread closes
    std::condition_variable accept_done;
    std::condition_variable wake;  // ends a back-off wait of the accept thread at stop
    std::vector<std::shared_ptr<std::atomic<bool>>> client_threads;  // alive flags
    std::atomic<int> active{0};    // connections whose handler has not ended
    std::atomic<int> max_connections{MAX_CLIENT_CONNECTIONS};
};

namespace {

using Clock = std::chrono::steady_clock;

const Logger& log() { return get_logger("brackenfold.ipc"); }

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 characters; the full name is in our log records.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void client_wrapper(std::shared_ptr<IPCServer::State> st, Socket sock, PeerAddress addr,
                    std::shared_ptr<std::atomic<bool>> alive) {
    const std::string peer = peer_text(sock, addr);
    set_thread_name("ipc-client-" + peer);
    try {
        st->handler(sock, addr);
    } catch (const ProgramExit&) {
        // An end-of-program request raised in a client thread ends only it.
    } catch (...) {
        log().exception(LOG_ERROR, "Unhandled exception in client handler for " + peer);
    }
    sock.close();
    log().info("Client disconnected: " + peer);
    alive->store(false);
    st->active.fetch_sub(1);
}

// Errors of accept that say the listening socket itself is unusable; any
// other one passes (descriptors, buffers or memory run out, a connection
// that went away before it was taken).
bool listener_broken(int err) {
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

// Refusals are logged at most once a second, with the number refused;
// those held back are logged by the loop's next look once that second is
// over, whether or not another refusal follows.
struct RefusalLog {
    Clock::time_point last{};
    long unlogged = 0;
    std::string why;  // of the latest refusal
    void refused(std::string reason) {
        ++unlogged;
        why = std::move(reason);
        flush_due();
    }
    void flush_due() {
        if (unlogged == 0) return;
        const auto now = Clock::now();
        if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return;
        write(now);
    }
    void flush_all() {
        if (unlogged > 0) write(Clock::now());
    }

private:
    void write(Clock::time_point now) {
        log().warning("Refused " + std::to_string(unlogged) + " client connection(s): " + why + ".");
        last = now;
        unlogged = 0;
    }
};

// Answers a refused connection with one TOO_MANY_CONNECTIONS line and closes
// it; never blocks the accept thread.
void refuse(UniqueFd cfd, const std::string& message) {
    const std::string line =
        json_wire(json{{"type", "error"}, {"code", ERR_TOO_MANY_CONNECTIONS}, {"message", message}}) + "\n";
    [[maybe_unused]] ssize_t n = ::send(cfd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Whatever the client sent already is read away, so that closing a TCP
    // connection does not reset it before the client has read the line.
    char buf[4096];
    for (int i = 0; i < 16 && ::recv(cfd.get(), buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(cfd.get(), SHUT_WR);
}

std::string over_cap_message(int cap) {
    return "The daemon is serving its maximum of " + std::to_string(cap) +
           " client connections. Try again when some of them have finished.";
}

constexpr const char* OUT_OF_DESCRIPTORS_MESSAGE =
    "The daemon has no descriptor left for another connection (its limit of open files is reached). Try again "
    "when some of its connections or sessions have finished.";

// One descriptor held back for the moment the process has no other: given
// up, it lets the accept thread take a waiting connection to tell it why it
// cannot be served, instead of leaving it in the queue, where a client sees
// a daemon that does not answer. Taken again at once after.
class ReserveDescriptor {
public:
    ReserveDescriptor() { take(); }
    bool held() const { return fd_.valid(); }
    void give_up() { fd_.reset(); }
    void take() {
        if (!fd_.valid()) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }

private:
    UniqueFd fd_;
};

// Out of descriptors: the reserve one makes room for the waiting connection,
// which is refused. False when there was no reserve, or another thread took
// the descriptor first.
bool refuse_for_descriptors(int fd, ReserveDescriptor& reserve, RefusalLog& refusals) {
    if (!reserve.held()) return false;
    reserve.give_up();
    const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) {
        refuse(UniqueFd(cfd), OUT_OF_DESCRIPTORS_MESSAGE);
        refusals.refused("the daemon is out of descriptors (Too many open files)");
    }
    reserve.take();
    return cfd >= 0;
}

void accept_loop(std::shared_ptr<IPCServer::State> st, int fd, bool is_tcp) {
    set_thread_name("ipc-accept");
    RefusalLog refusals;
    ReserveDescriptor reserve;
    std::chrono::milliseconds backoff{0};
    while (st->running.load()) {
        refusals.flush_due();
        pollfd p{fd, POLLIN, 0};
        // While refusals wait to be logged, the loop looks again soon.
        const Seconds wait = refusals.unlogged > 0 ? std::chrono::milliseconds(250) : _ACCEPT_TIMEOUT;
        int n = ::poll(&p, 1, whole_ms(wait));
        if (n == 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (!st->running.load()) break;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int cfd = n > 0 ? ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC) : -1;
        if (cfd < 0) {
            const int err = errno;
            if (n > 0 && (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK || err == EPROTO))
                continue;
            if (!st->running.load()) break;
            if (n > 0 && listener_broken(err)) {
                log().exception(LOG_ERROR, "Unexpected error in accept loop.",
                                std::make_exception_ptr(std::system_error(err, std::generic_category())));
                break;
            }
            if ((err == EMFILE || err == ENFILE) && refuse_for_descriptors(fd, reserve, refusals)) continue;
            // Out of buffers or memory, or the reserve descriptor taken by
            // another thread: the connection waits in the queue while the
            // loop backs off, then it is taken.
            // (Plain strerror here: nothing that may need a descriptor.)
            char text[128];
            if (backoff.count() == 0)
                log().warning(std::string("Cannot accept connections for now (") +
                              ::strerror_r(err, text, sizeof text) + "); retrying.");
            backoff = std::min(backoff.count() == 0 ? std::chrono::milliseconds(50) : backoff * 2,
                               std::chrono::milliseconds(1000));
            std::unique_lock<std::mutex> g(st->lock);
            st->wake.wait_for(g, backoff, [&] { return !st->running.load(); });
            continue;
        }
        if (backoff.count() != 0) {
            log().info("Accepting connections again.");
            backoff = std::chrono::milliseconds(0);
        }
        reserve.take();  // given back by a failure of an earlier look
        const int cap = st->max_connections.load();
        if (st->active.load() >= cap) {
            refuse(UniqueFd(cfd), over_cap_message(cap));
            refusals.refused(std::to_string(cap) + " connections are open already");
            continue;
        }
        Socket client(cfd);
        PeerAddress addr;
        if (is_tcp) {
            char host[INET6_ADDRSTRLEN] = {0};
            if (ss.ss_family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&ss);
                ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
                addr.port = ntohs(in->sin_port);
            } else if (ss.ss_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
                addr.port = ntohs(in6->sin6_port);
            }
            addr.is_tcp = true;
            addr.host = host;
        } else {
            auto* un = reinterpret_cast<sockaddr_un*>(&ss);
            if (len > offsetof(sockaddr_un, sun_path)) addr.path = un->sun_path;
        }
        const std::string peer = peer_text(client, addr);
        log().info("Client connected: " + peer);
        auto alive = std::make_shared<std::atomic<bool>>(true);
        {
            std::lock_guard<std::mutex> g(st->lock);
            std::erase_if(st->client_threads, [](const auto& a) { return !a->load(); });
            st->client_threads.push_back(alive);
        }
        st->active.fetch_add(1);
        try {
            std::thread(client_wrapper, st, std::move(client), addr, alive).detach();
        } catch (const std::system_error& e) {
            // No thread to serve it: the connection is closed (by the Socket
            // going out of scope) and the listener keeps accepting.
            alive->store(false);
            st->active.fetch_sub(1);
            log().error("Cannot start a thread for " + peer + ": " + e.what());
        }
    }
    refusals.flush_all();
    std::lock_guard<std::mutex> g(st->lock);
    st->accept_active = false;
    if (st->accept_closes_socket) {
        ::close(fd);
        st->accept_closes_socket = false;
    }
    st->accept_done.notify_all();
}

}  // namespace

std::string peer_text(const Socket& sock, const PeerAddress& addr) {
    if (addr.is_tcp) return addr.host + ":" + std::to_string(addr.port);
    return "uds-client-" + std::to_string(sock.fd());
}

IPCServer::IPCServer(ClientHandler handler, std::optional<std::string> socket_path, std::optional<std::string> host,
                     std::optional<int> port)
    : st_(std::make_shared<State>()) {
    st_->handler = std::move(handler);
    if (socket_path && !socket_path->empty() && _supports_uds()) {
        mode_ = "uds";
        socket_path_ = *socket_path;
    } else {
        mode_ = "tcp";
        host_ = host && !host->empty() ? *host : std::string(DEFAULT_DAEMON_HOST);
        port_ = port && *port != 0 ? *port : DEFAULT_DAEMON_PORT;
    }
}

IPCServer::~IPCServer() { stop(); }

bool IPCServer::is_running() const { return st_->running.load(); }

std::size_t IPCServer::client_thread_count() const {
    std::lock_guard<std::mutex> g(st_->lock);
    return st_->client_threads.size();
}

int IPCServer::active_connections() const { return st_->active.load(); }

void IPCServer::set_max_connections(int n) { st_->max_connections.store(n); }

void IPCServer::cleanup_stale_socket() {
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) != 0) return;
    // Only a socket file is ever removed: a regular file or a link that
    // happens to sit at the path is someone's data.
    if (!S_ISSOCK(st.st_mode))
        throw OsError(EEXIST, "Refusing to replace " + socket_path_ + ": it exists and is not a socket");
    try {
        Socket probe = connect_unix(socket_path_, Seconds(1.0));
    } catch (const SocketTimeout&) {
        throw;
    } catch (const std::system_error& e) {
        int err = e.code().value();
        if (err == ECONNREFUSED) {
            if (::unlink(socket_path_.c_str()) == 0) log().info("Removed stale socket file: " + socket_path_);
            return;
        }
        if (err == ENOENT) return;
        throw;
    }
    throw OsError(EADDRINUSE, "Another daemon is already listening on " + socket_path_);
}

int IPCServer::create_uds_socket() {
    cleanup_stale_socket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) throw OsError(ENAMETOOLONG, "Socket path too long: " + socket_path_);
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw_errno("socket");
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 10) != 0)
        throw_errno(socket_path_);
    if (::chmod(socket_path_.c_str(), 0600) != 0) throw_errno(socket_path_);
    return fd.release();
}

int IPCServer::create_tcp_socket() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host_.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) throw OsError(EADDRNOTAVAIL, std::string("Cannot resolve ") + host_ + ": " + gai_strerror(rc));
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw_errno("socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 10) != 0)
        throw_errno(host_ + ":" + std::to_string(port_));
    return fd.release();
}

void IPCServer::start() {
    int fd;
    {
        std::unique_lock<std::mutex> g(st_->lock);
        if (st_->running.load()) throw std::runtime_error("IPCServer is already running.");
        // A previous accept thread still finishing owns nothing of the new run.
        st_->accept_done.wait_for(g, std::chrono::seconds(5), [&] { return !st_->accept_active; });
        fd = mode_ == "uds" ? create_uds_socket() : create_tcp_socket();
        st_->server_fd = fd;
        st_->running.store(true);
        st_->accept_active = true;
    }
    std::thread(accept_loop, st_, fd, mode_ == "tcp").detach();
    if (mode_ == "uds")
        log().info("IPCServer listening on UDS " + socket_path_);
    else
        log().info("IPCServer listening on TCP " + host_ + ":" + std::to_string(port_));
}

void IPCServer::stop() {
    std::unique_lock<std::mutex> g(st_->lock);
    if (!st_->running.load()) return;
    st_->running.store(false);
    st_->wake.notify_all();
    int fd = st_->server_fd;
    st_->server_fd = -1;
    // shutdown wakes the accept thread at once; the descriptor is closed only
    // when that thread no longer polls it, so it cannot be reused under it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    bool ended = st_->accept_done.wait_for(g, std::chrono::seconds(5), [&] { return !st_->accept_active; });
    if (fd >= 0) {
        if (ended) {
            if (::close(fd) != 0) {
                std::error_code ec(errno, std::generic_category());
                log().warning("Error closing server socket: " + ec.message());
            }
        } else {
            st_->accept_closes_socket = true;
        }
    }
    g.unlock();
    if (mode_ == "uds" && !socket_path_.empty()) ::unlink(socket_path_.c_str());
    log().info("IPCServer stopped.");
}

}  // namespace bf
