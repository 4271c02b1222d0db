#!/usr/bin/env bash
# A download sync with --delete --force over a local tree LEVELS folders
# deep (one small file at each level) that the server does not have: the
# whole tree goes, deepest first. With DIRECTION=upload, the tree (WIDE more
# small files in its deepest folder) is uploaded into an empty folder
# instead; the server takes paths up to its own limit (4096 bytes), about
# 2000 levels. Prints the median time and the daemon's peak resident memory
# during the runs of each depth, beside other builds measured in the same
# run (OTHER="name=BINDIR ...", interleaved with ours).
#
#   bench/sync_deep.sh [LEVELS ...]        (default: 2500 10000)
# Settings from the environment: BIN (default build/bin), OTHER, RUNS (runs
# of each row, default 3), DIRECTION (download or upload), WIDE (default 0).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
LEVELS=("$@")
[ ${#LEVELS[@]} -gt 0 ] || LEVELS=(2500 10000)
RUNS="${RUNS:-3}"
DIRECTION="${DIRECTION:-download}"
WIDE="${WIDE:-0}"
NAMES=(ours)
declare -A BINS PIDS
BINS[ours]="$(cd "${BIN:-$ROOT/build/bin}" && pwd)"
for o in ${OTHER:-}; do
    NAMES+=("${o%%=*}")
    BINS[${o%%=*}]="$(cd "${o#*=}" && pwd)"
done
. "$ROOT/bench/sync_common.sh"
for b in "${NAMES[@]}"; do
    start_daemon "${BINS[$b]}" "$WORK/home-$b"
    PIDS[$b]=$DAEMON_PID
done
rsh "mkdir -p '$REMOTE/empty'"

# The tree $1, $2 levels deep, made without paths longer than the system's
# limit: each level is entered in turn.
make_deep() {
    perl -e '
        my ($root, $n, $wide) = @ARGV;
        mkdir $root or die "$root: $!";
        chdir $root or die;
        for my $i (1 .. $n) {
            open(my $f, ">", "f") or die; print $f "x" x 100; close $f;
            mkdir "d" or die "level $i: $!"; chdir "d" or die;
        }
        for my $i (1 .. $wide) { open(my $f, ">", "w$i") or die; print $f "y" x 100; close $f; }' "$1" "$2" "$WIDE"
}
# Removes the uploaded copy on the server (each level entered in turn).
remote_clear() {
    rsh "perl -e 'use File::Path; rmtree(\$ARGV[0]) if -e \$ARGV[0]' '$REMOTE/up'"
}
mem_peak() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
mem_reset() { echo 5 > "/proc/$1/clear_refs"; }

declare -A R M
echo "measuring $DIRECTION, depths ${LEVELS[*]} (+$WIDE files at the bottom) with ${NAMES[*]} (machine load before: $(load_now)) ..." >&2
for n in "${LEVELS[@]}"; do
    for b in "${NAMES[@]}"; do : > "$WORK/$b.t"; M[$n,$b]=0; done
    for _ in $(seq 1 "$RUNS"); do
        for b in "${NAMES[@]}"; do
            rm -rf "$WORK/deep" 2>/dev/null || perl -e 'use File::Path; rmtree($ARGV[0])' "$WORK/deep"
            make_deep "$WORK/deep" "$n"
            [ "$DIRECTION" = upload ] && remote_clear
            sync
            mem_reset "${PIDS[$b]}"
            T="$WORK/$b.t"
            if [ "$DIRECTION" = upload ]; then
                timed env HOME="$WORK/home-$b" "${BINS[$b]}/shipcrate" --client-id bench --server s0 sync "$WORK/deep" "$REMOTE/up"
                [ "$(rsh "find '$REMOTE/up' -type f | wc -l")" = $((n + WIDE)) ] ||
                    { echo "bench: the tree was not uploaded whole by $b" >&2; exit 1; }
            else
                timed env HOME="$WORK/home-$b" "${BINS[$b]}/shipcrate" --client-id bench --server s0 sync "$WORK/deep" "$REMOTE/empty" \
                    --direction download --delete --force
                [ -z "$(ls -A "$WORK/deep")" ] || { echo "bench: the tree was not deleted by $b" >&2; exit 1; }
            fi
            peak=$(mem_peak "${PIDS[$b]}")
            [ "$peak" -gt "${M[$n,$b]}" ] && M[$n,$b]=$peak
        done
    done
    for b in "${NAMES[@]}"; do R[$n,$b]=$(median < "$WORK/$b.t"); done
done

s() { awk -v us="$1" 'BEGIN { printf "%.2f s", us / 1e6 }'; }
echo
echo "Machine: $(nproc) cores, load $(load_now) after the run. Medians of $RUNS runs; memory: the daemon's peak resident set during them."
echo
head="| levels |"; rule="|---|"
for b in "${NAMES[@]}"; do head+=" $b | $b MB |"; rule+="---|---|"; done
echo "$head"
echo "$rule"
for n in "${LEVELS[@]}"; do
    line="| $n |"
    for b in "${NAMES[@]}"; do line+=" $(s "${R[$n,$b]}") | ${M[$n,$b]} |"; done
    echo "$line"
done
