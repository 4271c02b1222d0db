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
. bench/daemon_env.sh
start_sshd_and_daemon "$build" --log-level WARNING --max-sessions "$n"

echo "daemon throughput ($n clients x $m commands, each client its own server):"
"$build/bin/daemon_bench" "$home/.brackenfold/daemon.sock" "$home/.brackenfold/ipc_secret" \
    "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_PASSWORD" "$n" "$m"
echo "daemon peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$daemon_pid/status)"
