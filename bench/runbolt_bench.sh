#!/usr/bin/env bash
# runbolt against plain ssh, side by side, against one throwaway sshd on
# 127.0.0.1 (scripts/test-sshd.sh) and one daemon on a private HOME:
#   - per-command latency of "true": runbolt (daemon session warm), ssh with
#     a new connection each time, ssh through a ControlMaster connection;
#     median and p95 over N runs each;
#   - fleet fan-out time for 4, 16 and 64 servers (profiles on the one test
#     server): runbolt --servers (first run, sessions cold, and a second run,
#     warm) against xargs -P over ssh. (pdsh is left out: it folds repeated
#     host names into one, and the fleet here is one server many times.)
#
#   bench/runbolt_bench.sh [BIN_DIR] [N]
# BIN_DIR holds daemon, fleetdeck and runbolt (default build/bin); N defaults
# to 100. Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never
# used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="${1:-$ROOT/build/bin}"
N="${2:-100}"
for p in daemon runbolt; do [ -x "$BIN/$p" ] || { echo "no $p program in $BIN" >&2; exit 1; }; done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

WORK="$(mktemp -d /tmp/runbolt-bench.XXXXXX)"
chmod 0755 "$WORK"
export HOME="$WORK/home"
mkdir -p "$HOME/.brackenfold"
chmod 0700 "$HOME/.brackenfold"
export BRK_TEST_SSH_USER=brkbench
CREATED_USER=0
id "$BRK_TEST_SSH_USER" >/dev/null 2>&1 || CREATED_USER=1
DAEMON_PID=""
cleanup() {
    set +e
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    [ -S "$WORK/cm" ] && ssh -o ControlPath="$WORK/cm" -O exit x 2>/dev/null
    $SUDO "$ROOT/scripts/test-sshd.sh" stop "$WORK/sshd"
    [ "$CREATED_USER" = 1 ] && $SUDO userdel -r "$BRK_TEST_SSH_USER" 2>/dev/null
    $SUDO rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/bench/common.sh"
now_ns() { date +%s%N; }
# Reads milliseconds, one per line; prints "median p95".
stats() { sort -n | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; p=a[int(NR*0.95+0.999)]; printf "%.1f %.1f", m, p}'; }

start_bench_sshd
SSH=(ssh -q -i "$KEY" -p "$PORT" -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null)

# Profiles p0..p63, all on the test server.
MAXF=64
if [ -x "$BIN/fleetdeck" ] && "$BIN/fleetdeck" server add --name p0 -H 127.0.0.1 -p "$PORT" -u "$USER_" -i "$KEY" >/dev/null 2>&1; then
    for i in $(seq 1 $((MAXF - 1))); do
        "$BIN/fleetdeck" server add --name "p$i" -H 127.0.0.1 -p "$PORT" -u "$USER_" -i "$KEY" >/dev/null
    done
else
    # This build's fleetdeck has no "server add": write the profile store
    # (servers.json, one object from name to profile) directly.
    write_profiles p "$MAXF" "$PORT" "$USER_" "$KEY" "$HOME/.brackenfold/servers.json"
fi

DPORT="$(free_port)"
"$BIN/daemon" --port "$DPORT" --max-sessions $((MAXF + 8)) --log-level WARNING >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 1 100); do [ -S "$HOME/.brackenfold/daemon.sock" ] && break; sleep 0.05; done
sleep 0.2

RB=("$BIN/runbolt" --client-id bench)
"${RB[@]}" --server p0 true >/dev/null   # warm the session
"${SSH[@]}" -o ControlMaster=yes -o ControlPath="$WORK/cm" -o ControlPersist=300 -fN "$USER_@127.0.0.1"

time_ms() {  # runs "$@" once, prints milliseconds
    local t0 t1
    t0=$(now_ns)
    "$@" >/dev/null 2>&1 || { echo "bench: command failed: $*" >&2; return 1; }
    t1=$(now_ns)
    echo "scale=3; ($t1 - $t0) / 1000000" | bc
}

echo "Per-command latency of 'true' over $N runs (ms): median p95"
for name in runbolt ssh-new ssh-controlmaster; do
    : > "$WORK/t"
    for _ in $(seq 1 "$N"); do
        case $name in
            runbolt) time_ms "${RB[@]}" --server p0 true >>"$WORK/t" ;;
            ssh-new) time_ms "${SSH[@]}" "$USER_@127.0.0.1" true >>"$WORK/t" ;;
            ssh-controlmaster) time_ms "${SSH[@]}" -o ControlPath="$WORK/cm" "$USER_@127.0.0.1" true >>"$WORK/t" ;;
        esac
    done
    printf '  %-20s %s\n' "$name" "$(stats < "$WORK/t")"
done

echo
echo "Fleet fan-out of 'true' (ms, one run each)"
printf '  %-8s %-14s %-14s %s\n' servers runbolt-cold runbolt-warm xargs-P-ssh
for n in 4 16 64; do
    list="$(seq -s, -f 'p%g' 0 $((n - 1)))"
    cold="$(time_ms "${RB[@]}" --servers "$list" true)"
    warm="$(time_ms "${RB[@]}" --servers "$list" true)"
    xa="$(time_ms bash -c "seq 1 $n | xargs -P $n -I{} ${SSH[*]} $USER_@127.0.0.1 true")"
    printf '  %-8s %-14s %-14s %s\n' "$n" "$cold" "$warm" "$xa"
done
