#!/usr/bin/env bash
# What a sync of a large tree makes the daemon hold: for each size N, one
# remote folder of N empty files, synced with --dry-run (no file moves, so
# the listings, the scans and the plan are all there is) in both
# directions, against one throwaway loopback sshd and a daemon on a
# private HOME each. The table shows the daemon's peak resident memory
# during each run over its memory before, and that per entry.
#
#   bench/sync_memory.sh [N ...]        (default: 100000 300000)
# Settings from the environment: BIN (default build/bin).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$(cd "${BIN:-$ROOT/build/bin}" && pwd)"
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100000 300000)
. "$ROOT/bench/sync_common.sh"
start_daemon "$BIN" "$HOME"
SC=("$BIN/shipcrate" --client-id bench --server s0)

mem_peak() { awk '/^VmHWM/ { print $2 }' "/proc/$DAEMON_PID/status"; }
mem_now() { awk '/^VmRSS/ { print $2 }' "/proc/$DAEMON_PID/status"; }
mem_reset() { echo 5 > "/proc/$DAEMON_PID/clear_refs"; }

# N empty files named f0 ... in folder $1.
plant() {
    python3 -c '
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
for i in range(n):
    open(os.path.join(d, "f%d" % i), "w").close()' "$1" "$2"
}

printf '%-10s %-10s %12s %14s %10s\n' entries direction "peak MB" "bytes/entry" "after MB"
for n in "${SIZES[@]}"; do
    remote="$REMOTE/m$n" local="$WORK/m$n"
    $SUDO rm -rf "$remote" "$local"
    plant "$local" "$n"
    $SUDO cp -a "$local" "$remote"
    $SUDO chown -R "$USER_" "$remote"
    for direction in download upload; do
        # Download: the remote listing against an empty folder; upload: both
        # sides listed, every file the same.
        target="$local"
        if [ "$direction" = download ]; then
            target="$WORK/empty$n"
            rm -rf "$target" && mkdir -p "$target"
        fi
        # A daemon of its own for each run: what an earlier run left to
        # malloc is not counted for this one.
        kill "$DAEMON_PID" && wait "$DAEMON_PID" 2>/dev/null || true
        start_daemon "$BIN" "$HOME"
        malloc_base=$(mem_now)
        mem_reset
        HOME="$HOME" "${SC[@]}" sync --direction "$direction" --dry-run "$target" "$remote" >"$WORK/out" 2>&1 ||
            { tail -5 "$WORK/out" >&2; exit 1; }
        peak=$(mem_peak)
        # What it still holds once the reply is out and given back (a second on).
        sleep 1
        after=$(mem_now)
        printf '%-10s %-10s %12.0f %14.0f %10.0f\n' "$n" "$direction" "$(((peak - malloc_base) / 1024))" \
            "$(((peak - malloc_base) * 1024 / n))" "$(((after - malloc_base) / 1024))"
    done
    $SUDO rm -rf "$remote" "$local" "$WORK/empty$n"
done
