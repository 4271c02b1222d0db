#!/usr/bin/env bash
# What a sync of a large tree makes the daemon hold: for each size N, a
# tree of N empty files on both sides, synced in both directions against
# one throwaway loopback sshd, a daemon of its own for each run. The table
# shows the daemon's peak resident memory during each run over its memory
# before, that per entry, what it still holds a second after, and what the
# sync counted against its bound (its log's counted_bytes, where it has one).
#
#   bench/sync_memory.sh [N ...]        (default: 100000 300000)
# Settings from the environment:
#   BIN     the build's programs (default build/bin)
#   SHAPE   flat: one folder of N files (default); two: two folders of N
#           files each (2N entries); long: N files of 200-byte names, a
#           thousand a folder, below a chain of 16 folders of 200-byte names
#   MODES   what each run does, any of (default: dry)
#             dry     --dry-run: the listings, the scans and the plan
#             delete  --delete --force: the source holds the tree, the
#                     destination as many other files, each added or deleted
#             errors  the destination's folders are not writable: each file
#                     fails, the errors are all listed
#   OTHER   NAME=DIR: a second build, run after ours on each row
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BINS=("ours=$(cd "${BIN:-$ROOT/build/bin}" && pwd)")
[ -n "${OTHER:-}" ] && BINS+=("${OTHER%%=*}=$(cd "${OTHER#*=}" && pwd)")
SHAPE="${SHAPE:-flat}"
read -r -a MODES <<<"${MODES:-dry}"
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100000 300000)
DAEMON_LOG_LEVEL=INFO
. "$ROOT/bench/sync_common.sh"
start_daemon "${BINS[0]#*=}" "$HOME"

mem_peak() { awk '/^VmHWM/ { print $2 }' "/proc/$DAEMON_PID/status"; }
mem_now() { awk '/^VmRSS/ { print $2 }' "/proc/$DAEMON_PID/status"; }
mem_reset() { echo 5 > "/proc/$DAEMON_PID/clear_refs"; }

# N empty files of the shape below folder $1, named with prefix $3.
plant() {
    python3 -c '
import os, sys
d, n, shape, pre = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
os.makedirs(d, exist_ok=True)
if shape == "flat":
    folders = [(d, n)]
elif shape == "two":
    folders = [(os.path.join(d, "a"), n), (os.path.join(d, "b"), n)]
else:
    base = d
    for i in range(16):
        base = os.path.join(base, ("%02d" % i) * 100)
    folders = [(os.path.join(base, "%05d" % k), min(1000, n - k * 1000)) for k in range((n + 999) // 1000)]
for f, count in folders:
    os.makedirs(f, exist_ok=True)
    for i in range(count):
        name = pre + ("%d" % i if shape != "long" else ("%09d" % i) * 22 + "x" * 2)
        open(os.path.join(f, name), "w").close()' "$1" "$2" "$SHAPE" "$3"
}
entries() { [ "$SHAPE" = two ] && echo $((2 * $1)) || echo "$1"; }

printf '%-6s %-6s %-9s %-9s %-7s %10s %12s %9s %7s %11s\n' build shape entries direction mode "peak MB" "bytes/entry" \
    "after MB" errors "counted MB"
for n in "${SIZES[@]}"; do
    total=$(entries "$n")
    src="$WORK/src$n" other="$WORK/other$n"
    rm -rf "$src" "$other"
    plant "$src" "$n" f
    [[ " ${MODES[*]} " == *" dry "* && ${#MODES[@]} -eq 1 ]] || plant "$other" "$n" g
    for direction in download upload; do
        for mode in "${MODES[@]}"; do
            for b in "${BINS[@]}"; do
                # The two sides: the source has the tree; a dry run's
                # destination the same tree (an upload: nothing to do) or
                # nothing (a download: everything to add); the others'
                # another tree as large.
                local_="$WORK/local" remote="$REMOTE/r"
                $SUDO rm -rf "$remote" "$local_"
                if [ "$direction" = upload ]; then
                    cp -a "$src" "$local_"
                    if [ "$mode" = dry ]; then $SUDO cp -a "$src" "$remote"; else $SUDO cp -a "$other" "$remote"; fi
                    $SUDO chown -R "$USER_" "$remote"
                    [ "$mode" = errors ] && $SUDO find "$remote" -type d -exec chmod 0555 {} +
                else
                    $SUDO cp -a "$src" "$remote"
                    $SUDO chown -R "$USER_" "$remote"
                    [ "$mode" = errors ] && $SUDO find "$remote" -type f -exec chmod 0 {} +
                    if [ "$mode" = dry ]; then mkdir -p "$local_"; else cp -a "$other" "$local_"; fi
                fi
                args=(--delete --force)
                [ "$mode" = dry ] && args=(--dry-run)
                # A daemon of its own for each run: what an earlier run left
                # to malloc is not counted for this one.
                kill "$DAEMON_PID" && wait "$DAEMON_PID" 2>/dev/null || true
                start_daemon "${b#*=}" "$HOME"
                malloc_base=$(mem_now)
                mem_reset
                rc=0
                HOME="$HOME" "${b#*=}/shipcrate" --client-id bench --server s0 sync --direction "$direction" \
                    "${args[@]}" "$local_" "$remote" >"$WORK/out" 2>&1 || rc=$?
                peak=$(mem_peak)
                errs=$(sed -n 's/^Errors (\([0-9]*\)):.*/\1/p' "$WORK/out" | tail -1)
                [ -n "$errs" ] || errs=0
                if [ "$rc" -gt 1 ]; then
                    errs="rc$rc"
                    tail -c 400 "$WORK/out" >&2
                fi
                # What it still holds once the reply is out and given back (a second on).
                sleep 1
                after=$(mem_now)
                counted=$(sed -n 's/.*sync complete .*counted_bytes=\([0-9]*\).*/\1/p' "$HOME/daemon.out" | tail -1)
                [ -n "$counted" ] && counted=$((counted >> 20)) || counted=-
                printf '%-6s %-6s %-9s %-9s %-7s %10.0f %12.0f %9.0f %7s %11s\n' "${b%%=*}" "$SHAPE" "$total" "$direction" \
                    "$mode" "$(((peak - malloc_base) / 1024))" "$(((peak - malloc_base) * 1024 / total))" \
                    "$(((after - malloc_base) / 1024))" "$errs" "$counted"
                $SUDO rm -rf "$remote" "$local_"
            done
        done
    done
    rm -rf "$src" "$other"
done
