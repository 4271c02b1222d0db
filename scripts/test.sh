#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# Usage: scripts/test.sh [default|asan|tsan]
#        scripts/test.sh stress [RUNS]
#
# "stress" builds the default configuration and runs the whole suite RUNS
# times (default 1) pinned to two cores (STRESS_CPUS, default "0,1") while
# stress-ng keeps those cores busy with four CPU hogs: a suite that passes
# there does not depend on an idle machine. It stops at the first failing
# run and prints how long each run took.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/install-deps.sh

# BRK_WERROR=ON (as CI sets it) turns every compiler warning into an error.
if [ "$preset" != stress ]; then
    cmake --preset "$preset" -DBRK_WERROR="${BRK_WERROR:-OFF}" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset"
    exit 0
fi

runs="${2:-1}"
cpus="${STRESS_CPUS:-0,1}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

hog=""
stop_hog() {
    if [ -n "$hog" ]; then
        kill "$hog" 2>/dev/null || true
        wait "$hog" 2>/dev/null || true
        hog=""
    fi
}
trap stop_hog EXIT
trap 'exit 130' INT TERM

taskset -c "$cpus" stress-ng --cpu 4 --timeout 0 --quiet &
hog=$!
for i in $(seq 1 "$runs"); do
    start=$(date +%s)
    status=0
    taskset -c "$cpus" ctest --preset default || status=$?
    took=$(( $(date +%s) - start ))
    echo "stress run $i of $runs on cores $cpus: $( [ $status -eq 0 ] && echo passed || echo FAILED ) in ${took}s"
    [ $status -eq 0 ] || exit $status
done
