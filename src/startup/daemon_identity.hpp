#pragma once
// Telling this configuration folder's daemon from any other process or
// listener. A PID file can name a process that has nothing to do with this
// folder (a reused PID, another folder's daemon), and anyone can listen on a
// TCP port of 127.0.0.1: what counts is who listens on this folder's Unix
// socket, for which socket a daemon was started, and, over TCP, whether the
// listener knows this folder's shared secret.
#include "core/net.hpp"
#include "startup/procmark.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// The process listening on the Unix socket at `path`, as the kernel reports
// it to a connecting client; no value when nothing listens there.
struct SocketListener {
    std::int64_t pid = 0;
    uid_t uid = 0;
};
std::optional<SocketListener> unix_socket_listener(const std::string& path, Seconds timeout);
// The same for a connected Unix-domain socket.
std::optional<SocketListener> unix_socket_peer(const Socket& sock);

// The Unix sockets named `path`, as the table `proc_net_unix` (the text of
// /proc/net/unix, this network namespace's) lists them: the inodes of those
// listening under that name (the name they were bound to, whatever is at
// the path now), and how many connections wait for one of them to accept
// them.
struct UnixSocketsNamed {
    std::vector<unsigned long long> listening;
    std::size_t waiting = 0;
};
UnixSocketsNamed unix_sockets_in_table(std::string_view proc_net_unix, const std::string& path);
// The same from this machine's table; none when it cannot be read.
UnixSocketsNamed unix_sockets_named(const std::string& path);

// Whether `pid` listens on a socket it bound at `path` that a connection to
// `path` no longer reaches: the file there was removed, or replaced (by a
// restored backup, say). It serves nobody until it is restarted.
bool lost_its_socket(std::int64_t pid, const std::string& path);
// What a program says of that daemon.
std::string lost_socket_words(std::int64_t pid, const std::string& path);

// Whether the process is stopped (by a signal or a tracer): it answers
// nothing until it is continued.
bool process_stopped(std::int64_t pid);

// Whether `pid` is the daemon of the folder whose socket is `socket_path`:
// it runs `program` as this user and either listens on that socket or was
// started with "--socket-path" naming it. No when it runs another program or
// user, listens elsewhere or was started for another socket; Unknown when
// neither can be told (not listening, no socket option, no /proc).
ProgramMatch is_folder_daemon(std::int64_t pid, std::string_view program, const std::string& socket_path);

// Whether `pid` was started for the configuration folder `config_dir`: the
// HOME in its environment names the folder's parent. Unknown when the
// environment cannot be read or has no HOME. For a daemon that holds no
// folder lock (one started by an earlier version).
ProgramMatch started_for_folder(std::int64_t pid, const std::string& config_dir);

// Sends a "status" request with `secret` and reads one reply within
// `timeout`: true only for a "status" reply, which a listener that
// does not know the secret cannot give. False for an empty secret and for
// every failure.
bool proves_secret(Socket& sock, const std::string& secret, Seconds timeout);

}  // namespace bf
