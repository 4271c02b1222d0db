#!/usr/bin/env bash
# Daemon under load: C clients at once, each running M short commands on its
# own connection, over P stored profiles of one throwaway loopback sshd
# (several clients per server, queueing for its session lock). Prints
# requests per second, p50/p99 latency, errors (should be 0) and the daemon's
# threads, descriptors and memory before and after.
#
#   bench/daemon_load.sh [BUILD_DIR] [C] [M] [P]      (defaults: build 100 50 20)
# Needs root (the test server creates its own account).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
clients="${2:-100}"
commands="${3:-50}"
profiles="${4:-20}"

cmake --build "$build" --target daemon daemon_load >/dev/null
work="$(mktemp -d /tmp/brk-daemon-load.XXXXXX)"
chmod 0755 "$work"
daemon_pid=""
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    scripts/test-sshd.sh stop "$work/sshd" || true
    rm -rf "$work"
}
trap cleanup EXIT

scripts/test-sshd.sh start "$work/sshd" >/dev/null
# shellcheck disable=SC1091
. "$work/sshd/sshd.env"

home="$work/home"
mkdir -p "$home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 29556)
HOME="$home" "$build/bin/daemon" --port "$port" --max-sessions "$profiles" \
    --socket-path "$home/.brackenfold/daemon.sock" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 1 200); do [ -S "$home/.brackenfold/daemon.sock" ] && [ -f "$home/.brackenfold/ipc_secret" ] && break; sleep 0.05; done

echo "daemon load ($clients clients x $commands commands over $profiles profiles, machine load: $(cut -d' ' -f1-3 /proc/loadavg)):"
status=0
HOME="$home" "$build/bin/daemon_load" "$home/.brackenfold/daemon.sock" "$home/.brackenfold/ipc_secret" "$daemon_pid" \
    "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_PASSWORD" "$clients" "$commands" "$profiles" || status=$?
connects=$(grep -c 'brackenfold.ssh  Connected to ' "$home/.brackenfold/daemon.log" || true)
echo "SSH connects made by the daemon: $connects (one per profile expected)"
exit "$status"
