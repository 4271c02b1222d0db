#!/usr/bin/env bash
# Times fleetdeck against a real daemon on a private HOME:
#   - from the start of "fleetdeck start-daemon" to the first successful
#     "fleetdeck ping" (start-daemon itself waits for the daemon to answer);
#   - "fleetdeck status", median of N runs.
#
#   bench/fleetdeck_bench.sh [BIN_DIR] [N]
# BIN_DIR holds the fleetdeck and daemon programs (default build/bin); N
# defaults to 20. The daemon gets a free port; 22 and 19222 are never used.
set -euo pipefail

BIN_DIR="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}"
N="${2:-20}"
FLEETDECK="$BIN_DIR/fleetdeck"
[ -x "$FLEETDECK" ] || { echo "no fleetdeck program in $BIN_DIR" >&2; exit 1; }
[ -x "$BIN_DIR/daemon" ] || { echo "no daemon program in $BIN_DIR" >&2; exit 1; }

HOME_DIR="$(mktemp -d /tmp/fleetdeck-bench.XXXXXX)"
export HOME="$HOME_DIR" TMPDIR="$HOME_DIR"

cleanup() {
    "$FLEETDECK" stop-daemon >/dev/null 2>&1 || true
    # Give the daemon its shutdown before the directory goes.
    for _ in $(seq 1 100); do
        [ -e "$HOME_DIR/.brackenfold/daemon.pid" ] || break
        sleep 0.05
    done
    rm -rf "$HOME_DIR"
}
trap cleanup EXIT

. "$(dirname "$0")/common.sh"

now_ns() { date +%s%N; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

PORT="$(free_port)"

t0="$(now_ns)"
"$FLEETDECK" start-daemon --port "$PORT" >/dev/null
until "$FLEETDECK" ping >/dev/null 2>&1; do :; done
t1="$(now_ns)"
echo "start-daemon to first ping: $(ms $((t1 - t0))) ms"

samples=()
for _ in $(seq 1 "$N"); do
    a="$(now_ns)"
    "$FLEETDECK" status >/dev/null
    b="$(now_ns)"
    samples+=("$((b - a))")
done
med="$(printf '%s\n' "${samples[@]}" | median)"
echo "status (median of $N): $(ms "$med") ms"
