#!/usr/bin/env bash
# One sync row of several builds side by side, against one throwaway
# loopback sshd: each build has a daemon of its own (its session warm) and
# the runs go round the builds (the first build first, then the second
# first, ...), so that all see the same machine load. Beside the wall time
# of each run it shows what wall time alone cannot tell on a busy machine:
# the CPU each run cost the daemon, the SFTP server processes, the
# connection's processes and the client (microsecond counters, means of all
# runs).
#
#   bench/sync_builds.sh [first|unchanged]   (default first)
#     first      upload sync of FILES small files into a new folder
#     unchanged  the same again into a folder in step (nothing to do)
# Settings from the environment: BUILDS ("name=BINDIR ...", default
# "ours=build/bin"), FILES (default 2000, 100 per folder, 200 B to 4 KB
# each), RUNS (runs of each build, default 20), SYSCALLS=1 (before the runs,
# one run per build under `perf stat`: the system calls of the SFTP server
# processes, the connection's and the daemon's; needs perf).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROW="${1:-first}"
[[ "$ROW" == first || "$ROW" == unchanged ]] || { echo "the row is first or unchanged, not '$ROW'" >&2; exit 2; }
RUNS="${RUNS:-20}"
FILES="${FILES:-2000}"
for v in RUNS FILES; do
    [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive number, not '${!v}'" >&2; exit 2; }
done
NAMES=()
declare -A BINS DPID
for o in ${BUILDS:-ours=$ROOT/build/bin}; do
    NAMES+=("${o%%=*}")
    BINS[${o%%=*}]="$(cd "${o#*=}" && pwd)"
done
. "$ROOT/bench/sync_common.sh"
for b in "${NAMES[@]}"; do
    start_daemon "${BINS[$b]}" "$WORK/home-$b"
    DPID[$b]=$DAEMON_PID
done
TREE="$WORK/tree"
mkdir -p "$TREE"
make_tree "$TREE" "$FILES" 100
sync
sync_as() {  # sync_as BUILD FOLDER
    HOME="$WORK/home-$1" "${BINS[$1]}/shipcrate" --client-id bench --server s0 sync "$TREE" "$REMOTE/$2" >/dev/null 2>&1
}
# Where run R of build B syncs to.
dest() { if [ "$ROW" = unchanged ]; then echo "same-$2"; else echo "run$1-$2"; fi; }
# Each daemon's SFTP channels open (a first sync opens them), and for the
# unchanged row its folder in step.
for b in "${NAMES[@]}"; do
    sync_as "$b" "warm-$b"
    [ "$ROW" = unchanged ] && sync_as "$b" "same-$b"
done
rsh "rm -rf '$REMOTE'/warm-*"

# CPU microseconds of the daemon (every thread, ended ones too; counted in
# clock ticks, so only the mean of many runs is exact).
daemon_us() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%d\n", (f[12] + f[13]) * 1000000 / hz }' \
        "/proc/$1/stat"
}
# CPU microseconds so far of this sshd's SFTP server processes and of its
# connection processes: "SFTP CONNECTION" (live processes only: the SFTP
# channels stay open from run to run).
server_us() {
    local pid sftp=0 conn=0 t
    for pid in $(pgrep -u "$USER_" -x 'sftp-server|sshd' | ours_of_sshd); do
        t=$(cut -d' ' -f1 "/proc/$pid/schedstat" 2>/dev/null) || continue
        if [ "$(cat "/proc/$pid/comm")" = sftp-server ] || tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q internal-sftp; then
            sftp=$((sftp + t / 1000))
        else
            conn=$((conn + t / 1000))
        fi
    done
    echo "$sftp $conn"
}
# The children's CPU microseconds in the output of `times`.
children_us() { sed -n 2p "$1" | awk '{ split($1, u, "m"); split($2, s, "m"); printf "%d\n", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000000 }'; }

if [ -n "${SYSCALLS:-}" ]; then
    command -v perf >/dev/null || { echo "SYSCALLS needs perf" >&2; exit 1; }
    EV="raw_syscalls:sys_enter,task-clock"
    for s in read write poll ppoll openat close newfstatat rename renameat2 link unlink utimensat getdents64 sendto recvfrom; do
        $SUDO test -d "/sys/kernel/tracing/events/syscalls/sys_enter_$s" && EV+=",syscalls:sys_enter_$s"
    done
    for b in "${NAMES[@]}"; do
        [ "$ROW" = unchanged ] || rsh "rm -rf '$REMOTE'/calls-$b"
        [ "$ROW" = unchanged ] && folder="same-$b" || folder="calls-$b"
        mine=$(pgrep -u "$USER_" -x 'sftp-server|sshd' | ours_of_sshd)
        sftp=() conn=()
        for pid in $mine; do
            if [ "$(cat "/proc/$pid/comm")" = sftp-server ] || tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q internal-sftp; then
                sftp+=("$pid")
            else
                conn+=("$pid")
            fi
        done
        pids=()
        for who in sftp conn daemon; do
            case $who in
                sftp) p="$(IFS=,; echo "${sftp[*]}")" ;;
                conn) p="$(IFS=,; echo "${conn[*]}")" ;;
                daemon) p="${DPID[$b]}" ;;
            esac
            $SUDO perf stat -x, -e "$EV" -p "$p" -o "$WORK/calls-$b-$who" & pids+=($!)
        done
        sleep 1  # perf attached
        sync_as "$b" "$folder"
        sleep 0.5
        $SUDO kill -INT "${pids[@]}"
        wait "${pids[@]}" || true
        for who in sftp conn daemon; do
            echo "$b $who: $(awk -F, '$1 ~ /^[0-9.]+$/ && $1 > 0 { sub(/^syscalls:sys_enter_/, "", $3); sub(/^raw_syscalls:sys_enter/, "all calls", $3); printf "%s %s, ", $3, $1 }' "$WORK/calls-$b-$who" | sed 's/, $//')"
        done
    done > "$WORK/calls.txt"
    [ "$ROW" = unchanged ] || rsh "rm -rf '$REMOTE'/calls-*"
fi

for b in "${NAMES[@]}"; do : > "$WORK/$b.runs"; done
echo "measuring the $ROW sync of $FILES files with ${NAMES[*]} (machine load before: $(load_now)) ..." >&2
for r in $(seq 1 "$RUNS"); do
    k=$(( (r - 1) % ${#NAMES[@]} ))
    for b in "${NAMES[@]:$k}" "${NAMES[@]:0:$k}"; do
        folder="$(dest "$r" "$b")"
        s0=($(server_us))
        d0=$(daemon_us "${DPID[$b]}")
        t0=$(now_us)
        times > "$WORK/times0"
        sync_as "$b" "$folder" || { echo "bench: the sync of $b failed" >&2; exit 1; }
        times > "$WORK/times1"
        t1=$(now_us)
        d1=$(daemon_us "${DPID[$b]}")
        s1=($(server_us))
        echo "$((t1 - t0)) $((d1 - d0)) $((s1[0] - s0[0])) $((s1[1] - s0[1])) $(( $(children_us "$WORK/times1") - $(children_us "$WORK/times0") ))" >> "$WORK/$b.runs"
    done
    [ "$ROW" = unchanged ] || rsh "rm -rf '$REMOTE'/run$r-*"
done

echo
echo "Machine: $(nproc) cores, load $(load_now) after the run. The $ROW sync of $FILES files, $RUNS runs of each build;"
echo "wall quartiles, and the mean CPU of a run."
echo
echo "| build | wall p25 | wall median | wall p75 | daemon CPU | SFTP server CPU | connection CPU | client CPU |"
echo "|---|---|---|---|---|---|---|---|"
for b in "${NAMES[@]}"; do
    q() { cut -d' ' -f1 "$WORK/$b.runs" | sort -n | awk -v p="$1" '{ a[NR] = $1 } END { printf "%.1f ms", a[int((NR - 1) * p) + 1] / 1000 }'; }
    m() { awk -v c="$1" '{ s += $c } END { printf "%.1f ms", s / NR / 1000 }' "$WORK/$b.runs"; }
    echo "| $b | $(q 0.25) | $(q 0.5) | $(q 0.75) | $(m 2) | $(m 3) | $(m 4) | $(m 5) |"
done
if [ -s "$WORK/calls.txt" ]; then
    echo
    echo "System calls of one run:"
    sed 's/^/    /' "$WORK/calls.txt"
fi
