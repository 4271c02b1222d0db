#!/usr/bin/env bash
# Daemon throughput: N clients in parallel, each running M short commands on
# its own server (all on one throwaway loopback sshd), through the daemon's
# Unix socket; requests per second, latency and the daemon's peak RSS.
#
#   bench/daemon_bench.sh [BUILD_DIR] [N] [M]
# Needs root (the test server creates its own account).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
n="${2:-8}"
m="${3:-100}"

cmake --build "$build" --target daemon daemon_bench >/dev/null
work="$(mktemp -d /tmp/brk-daemon-bench.XXXXXX)"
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
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 29555)
HOME="$home" "$build/bin/daemon" --port "$port" --log-level WARNING --max-sessions "$n" \
    --socket-path "$home/.brackenfold/daemon.sock" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 1 100); do [ -S "$home/.brackenfold/daemon.sock" ] && [ -f "$home/.brackenfold/ipc_secret" ] && break; sleep 0.05; done

echo "daemon throughput ($n clients x $m commands, each client its own server):"
"$build/bin/daemon_bench" "$home/.brackenfold/daemon.sock" "$home/.brackenfold/ipc_secret" \
    "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_PASSWORD" "$n" "$m"
echo "daemon peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$daemon_pid/status)"
