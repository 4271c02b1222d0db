#!/usr/bin/env bash
# A sync that finds nothing changed, as the tree's shape varies, beside
# rsync, in one run against one throwaway loopback sshd: what an agent pays
# to re-sync a project tree. Each shape is FILES:FOLDERS (files spread evenly,
# 200 B to 4 KB each); the first sync of each is not timed, then every run
# times shipcrate sync (nothing to do) and rsync -a push over a warm
# ControlMaster, interleaved so both see the same load.
#
# Further builds can be measured beside in the same run, each with a daemon
# of its own (its session warm, as ours): OTHER="name=BINDIR ...". Their runs
# are interleaved with ours and rsync's.
#
#   bench/sync_unchanged.sh [FILES:FOLDERS ...]   (default: 2000:10 2000:40 2000:200 20000:2000)
# Settings from the environment: BIN (default build/bin), OTHER, RUNS (runs
# of each row, default 9).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SHAPES=("$@")
[ ${#SHAPES[@]} -gt 0 ] || SHAPES=(2000:10 2000:40 2000:200 20000:2000)
RUNS="${RUNS:-9}"
NAMES=(ours)
declare -A BINS
BINS[ours]="$(cd "${BIN:-$ROOT/build/bin}" && pwd)"
for o in ${OTHER:-}; do
    NAMES+=("${o%%=*}")
    BINS[${o%%=*}]="$(cd "${o#*=}" && pwd)"
done
. "$ROOT/bench/sync_common.sh"
for b in "${NAMES[@]}"; do start_daemon "${BINS[$b]}" "$WORK/home-$b"; done
# Syncs the tree $1 to the remote folder of build $2.
sync_as() { HOME="$WORK/home-$2" "${BINS[$2]}/shipcrate" --client-id bench --server s0 sync "$1" "$REMOTE/$2"; }

declare -A R
echo "measuring shapes ${SHAPES[*]} with ${NAMES[*]} (machine load before: $(load_now)) ..." >&2
for shape in "${SHAPES[@]}"; do
    N="${shape%%:*}" F="${shape#*:}"
    TREE="$WORK/tree"
    rm -rf "$TREE"
    mkdir -p "$TREE"
    make_tree "$TREE" "$N" $(( (N + F - 1) / F ))
    sync
    T=/dev/null  # the first syncs: not timed
    for b in "${NAMES[@]}"; do timed sync_as "$TREE" "$b"; done
    timed "${RSYNC[@]}" "$TREE/" "s0:$REMOTE/rsync/"
    for b in "${NAMES[@]}" rsync; do : > "$WORK/$b.t"; done
    for _ in $(seq 1 "$RUNS"); do
        for b in "${NAMES[@]}"; do
            T="$WORK/$b.t"; timed sync_as "$TREE" "$b"
            grep -q "\"unchanged\": $N," "$WORK/last.out" || { echo "bench: expected $N unchanged" >&2; cat "$WORK/last.out" >&2; exit 1; }
        done
        T="$WORK/rsync.t"; timed "${RSYNC[@]}" "$TREE/" "s0:$REMOTE/rsync/"
    done
    for b in "${NAMES[@]}" rsync; do R[$shape,$b]=$(median < "$WORK/$b.t"); done
    rsh "rm -rf '$REMOTE'/*"
done

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "Machine: $(nproc) cores, load $(load_now) after the run. Medians of $RUNS runs; ratio: to rsync."
echo
head="| files | folders |"; rule="|---|---|"
for b in "${NAMES[@]}"; do head+=" $b | ratio |"; rule+="---|---|"; done
echo "$head rsync |"
echo "$rule---|"
for shape in "${SHAPES[@]}"; do
    line="| ${shape%%:*} | ${shape#*:} |"
    for b in "${NAMES[@]}"; do line+=" $(ms "${R[$shape,$b]}") | $(ratio "${R[$shape,$b]}" "${R[$shape,rsync]}") |"; done
    echo "$line $(ms "${R[$shape,rsync]}") |"
done
