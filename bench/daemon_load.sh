#!/usr/bin/env bash
# Daemon under load: C clients at once, each running M short commands on its
# own connection, over P stored profiles of one throwaway loopback sshd
# (several clients per server, queueing for its session lock). Prints
# requests per second, p50/p99 latency, errors (should be 0) and the daemon's
# threads, descriptors and memory before and after.
#
# Then the same load once more, beside a hostile mix (idle pingers holding
# connections, lines of 80,000 members, guessed secrets, requests for server
# names that do not exist): the real requests must still see no errors.
#
#   bench/daemon_load.sh [BUILD_DIR] [C] [M] [P]      (defaults: build 100 50 20)
# Needs root (the test server creates its own account).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
clients="${2:-100}"
commands="${3:-50}"
profiles="${4:-20}"

# A build copied elsewhere (no CMake cache beside it) runs as it is, with its
# libraries beside its programs.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" --target daemon daemon_load >/dev/null
else
    export LD_LIBRARY_PATH="$(cd "$build" && pwd)/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
. bench/daemon_env.sh
start_sshd_and_daemon "$build" --max-sessions "$profiles"

status=0
run() {
    HOME="$home" "$build/bin/daemon_load" "$home/.brackenfold/daemon.sock" "$home/.brackenfold/ipc_secret" \
        "$daemon_pid" "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_PASSWORD" "$clients" "$commands" "$profiles" "$@" \
        || status=$?
}
echo "daemon load ($clients clients x $commands commands over $profiles profiles, machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
run
connects=$(grep -c 'brackenfold.ssh  Connected to ' "$home/.brackenfold/daemon.log" || true)
echo "SSH connects made by the daemon: $connects (one per profile expected)"
echo
echo "the same load beside a hostile mix (machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
run hostile
exit "$status"
