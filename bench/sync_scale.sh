#!/usr/bin/env bash
# Directory sync as the tree grows, beside rsync, in one run against one
# throwaway loopback sshd (scripts/test-sshd.sh) and one daemon on a private
# HOME. For each size (files, 100 per directory, 200 B to 4 KB each):
#
#   upload, first run      shipcrate sync                    | rsync -a push
#   upload, 1 % changed    (same sizes, new content and time) | rsync -a push
#   upload, unchanged      shipcrate sync (again)            | rsync -a push (again)
#   download, first run    shipcrate sync --direction download | rsync -a pull
#
# rsync runs over a warm ControlMaster; our daemon's session is warm. Each
# pair runs interleaved (ours, rsync, ours, rsync ...) so both see the same
# load; the table shows medians, ours/rsync, the server's CPU per run of
# ours (its SFTP servers, and its connection process: ciphers, channels),
# the daemon's peak resident memory during the size's runs and its
# resident memory once they are over.
#
#   bench/sync_scale.sh [SIZE ...]        (default: 2000 20000)
# Settings from the environment: BIN (default build/bin), RUNS (runs of
# each row, default 5 up to 20,000 files and 3 above).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$(cd "${BIN:-$ROOT/build/bin}" && pwd)"
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(2000 20000)
. "$ROOT/bench/sync_common.sh"
start_daemon "$BIN" "$HOME"
SC=("$BIN/shipcrate" --client-id bench --server s0)

# The daemon's resident memory in MB: peak since the last reset, and now.
mem_peak() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$DAEMON_PID/status"; }
mem_now() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$DAEMON_PID/status"; }
mem_reset() { echo 5 > "/proc/$DAEMON_PID/clear_refs"; }
# CPU milliseconds so far of the test account's SFTP servers, of its
# connection processes, and of our daemon.
cpu_now() {
    echo "$(server_cpu "$USER_") $(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($12 + $13) * 1000 / hz }' "/proc/$DAEMON_PID/stat")"
}

# Rewrites every hundredth file of the tree at $1 (N files) with new content
# of the same size; the round $3 picks which.
change_one_percent() {
    perl -e '
        my ($root, $n, $round) = @ARGV;
        open(my $rnd, "<", "/dev/urandom") or die;
        for (my $i = $round % 100; $i < $n; $i += 100) {
            my $p = "$root/d" . int($i / 100) . "/f$i.txt";
            my $len = -s $p;
            read($rnd, my $buf, $len) == $len or die;
            open(my $f, ">", $p) or die; print $f $buf; close $f;
        }' "$1" "$2" "$3"
}

declare -A R
rows=()
# Records row NAME of size N: medians of the files $WORK/NAME.{ours,rsync}.t
# and the CPU figures in C_OURS (ms over RUNS runs).
record() {
    local name="$1" n="$2" runs="$3" cpu="$4"
    R[$name,$n,ours]=$(median < "$WORK/$name.ours.t")
    R[$name,$n,rsync]=$(median < "$WORK/$name.rsync.t")
    R[$name,$n,cpu]="$cpu"
    R[$name,$n,runs]="$runs"
}
cpu_per_run() {  # BEFORE AFTER RUNS
    awk -v b="$1" -v a="$2" -v n="$3" 'BEGIN { split(b, x); split(a, y); printf "%.0f / %.0f / %.0f", (y[1] - x[1]) / n, (y[2] - x[2]) / n, (y[3] - x[3]) / n }'
}

echo "measuring sizes ${SIZES[*]} (machine load before: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
for N in "${SIZES[@]}"; do
    RUNS="${RUNS:-$([ "$N" -le 20000 ] && echo 5 || echo 3)}"
    TREE="$WORK/tree$N"
    mkdir -p "$TREE"
    make_tree "$TREE" "$N"
    sync  # the tree on disk before anything is timed
    mem_reset

    # Upload, first run: a fresh destination each time.
    : > "$WORK/up_first.ours.t"; : > "$WORK/up_first.rsync.t"; cpu=0
    c_ours="0 0 0"
    for i in $(seq 1 "$RUNS"); do
        c0="$(cpu_now)"
        T="$WORK/up_first.ours.t"; timed "${SC[@]}" sync "$TREE" "$REMOTE/ours$i"
        c1="$(cpu_now)"
        c_ours=$(awk -v t="$c_ours" -v b="$c0" -v a="$c1" 'BEGIN { split(t, z); split(b, x); split(a, y); printf "%d %d %d", z[1] + y[1] - x[1], z[2] + y[2] - x[2], z[3] + y[3] - x[3] }')
        T="$WORK/up_first.rsync.t"; timed "${RSYNC[@]}" "$TREE/" "s0:$REMOTE/rsync$i/"
        [ "$i" -gt 1 ] && rsh "rm -rf '$REMOTE/ours$i' '$REMOTE/rsync$i'"
    done
    record up_first "$N" "$RUNS" "$(cpu_per_run "0 0 0" "$c_ours" "$RUNS")"

    # Upload, 1 % changed: another hundredth of the files each round.
    : > "$WORK/up_change.ours.t"; : > "$WORK/up_change.rsync.t"; c_ours="0 0 0"
    for i in $(seq 1 "$RUNS"); do
        change_one_percent "$TREE" "$N" "$i"
        c0="$(cpu_now)"
        T="$WORK/up_change.ours.t"; timed "${SC[@]}" sync "$TREE" "$REMOTE/ours1"
        c1="$(cpu_now)"
        c_ours=$(awk -v t="$c_ours" -v b="$c0" -v a="$c1" 'BEGIN { split(t, z); split(b, x); split(a, y); printf "%d %d %d", z[1] + y[1] - x[1], z[2] + y[2] - x[2], z[3] + y[3] - x[3] }')
        grep -q "\"updated\": $((N / 100))," "$WORK/last.out" || { echo "bench: expected $((N / 100)) updated" >&2; cat "$WORK/last.out" >&2; exit 1; }
        T="$WORK/up_change.rsync.t"; timed "${RSYNC[@]}" "$TREE/" "s0:$REMOTE/rsync1/"
    done
    record up_change "$N" "$RUNS" "$(cpu_per_run "0 0 0" "$c_ours" "$RUNS")"

    # Upload, nothing changed.
    : > "$WORK/up_same.ours.t"; : > "$WORK/up_same.rsync.t"; c_ours="0 0 0"
    for i in $(seq 1 "$RUNS"); do
        c0="$(cpu_now)"
        T="$WORK/up_same.ours.t"; timed "${SC[@]}" sync "$TREE" "$REMOTE/ours1"
        c1="$(cpu_now)"
        c_ours=$(awk -v t="$c_ours" -v b="$c0" -v a="$c1" 'BEGIN { split(t, z); split(b, x); split(a, y); printf "%d %d %d", z[1] + y[1] - x[1], z[2] + y[2] - x[2], z[3] + y[3] - x[3] }')
        grep -q "\"unchanged\": $N," "$WORK/last.out" || { echo "bench: expected $N unchanged" >&2; cat "$WORK/last.out" >&2; exit 1; }
        T="$WORK/up_same.rsync.t"; timed "${RSYNC[@]}" "$TREE/" "s0:$REMOTE/rsync1/"
    done
    record up_same "$N" "$RUNS" "$(cpu_per_run "0 0 0" "$c_ours" "$RUNS")"

    # Download, first run: a fresh local destination each time.
    : > "$WORK/down_first.ours.t"; : > "$WORK/down_first.rsync.t"; c_ours="0 0 0"
    for i in $(seq 1 "$RUNS"); do
        mkdir -p "$WORK/down_ours" "$WORK/down_rsync"
        c0="$(cpu_now)"
        T="$WORK/down_first.ours.t"; timed "${SC[@]}" sync "$WORK/down_ours" "$REMOTE/ours1" --direction download
        c1="$(cpu_now)"
        c_ours=$(awk -v t="$c_ours" -v b="$c0" -v a="$c1" 'BEGIN { split(t, z); split(b, x); split(a, y); printf "%d %d %d", z[1] + y[1] - x[1], z[2] + y[2] - x[2], z[3] + y[3] - x[3] }')
        T="$WORK/down_first.rsync.t"; timed "${RSYNC[@]}" "s0:$REMOTE/rsync1/" "$WORK/down_rsync/"
        rm -rf "$WORK/down_ours" "$WORK/down_rsync"
    done
    record down_first "$N" "$RUNS" "$(cpu_per_run "0 0 0" "$c_ours" "$RUNS")"

    R[mem,$N,peak]=$(mem_peak)
    sleep 1
    R[mem,$N,after]=$(mem_now)
    rsh "rm -rf '$REMOTE'/ours* '$REMOTE'/rsync*"
    rm -rf "$TREE"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
secs() { awk -v us="$1" 'BEGIN { printf "%.2f s", us / 1e6 }'; }
goal() {  # goal ROW -> the ratio to reach
    case "$1" in up_same) echo 1.0 ;; down_first) echo 1.0 ;; *) echo 0.8 ;; esac
}
label() {
    case "$1" in
        up_first) echo "upload, first run" ;;
        up_change) echo "upload, 1 % changed" ;;
        up_same) echo "upload, unchanged" ;;
        down_first) echo "download, first run (rsync pull)" ;;
    esac
}
echo
echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) after the run."
echo
echo "| files | sync | ours | rsync | ratio | goal | met | CPU per run of ours (server: SFTP / connection; our daemon; ms) |"
echo "|---|---|---|---|---|---|---|---|"
for N in "${SIZES[@]}"; do
    for row in up_first up_change up_same down_first; do
        o=${R[$row,$N,ours]}; r=${R[$row,$N,rsync]}; q=$(ratio "$o" "$r"); g=$(goal "$row")
        printf '| %s | %s | %s | %s | %s | ≤ %s | %s | %s |\n' "$N" "$(label "$row")" "$(secs "$o")" "$(secs "$r")" \
            "$q" "$g" "$(awk -v q="$q" -v g="$g" 'BEGIN { print (q <= g ? "yes" : "no") }')" "${R[$row,$N,cpu]}"
    done
done
echo
echo "| files | daemon peak memory | daemon memory after | goal |"
echo "|---|---|---|---|"
for N in "${SIZES[@]}"; do
    printf '| %s | %s MB | %s MB | peak ≤ 100 MB at 100,000 files |\n' "$N" "${R[mem,$N,peak]}" "${R[mem,$N,after]}"
done
echo
echo "Medians of ${RUNS:-5 (3 above 20,000 files)} runs per row."
