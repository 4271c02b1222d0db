#!/usr/bin/env bash
# Builds the fuzz targets (clang: libFuzzer with AddressSanitizer and UBSan)
# and runs each for SECONDS (default 60), one after another.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: tests/fuzz/corpus/*)
#
# BRK_FUZZ_LARGE=1 lets the large-shape seeds (and what derives from them)
# expand to full size (a thousand copies per count, up to 8 MiB, as the
# suite's replay does) instead of one copy per count up to 1 KiB: far
# slower, for hunting work that grows faster than the input.
#
# Inputs are at most MAX_LEN bytes (default 4096, the engine's own default
# for small seeds): a larger seed (request/nested_deep, 60 KB) would
# otherwise raise the bound for every input of its target; such seeds are
# cut to MAX_LEN here and replay whole in the suite.
#
# Each target starts from its seed corpus in tests/fuzz/corpus/<target>/;
# what it learns goes to build-fuzz/corpus/<target>/, never into the
# repository. A crash, leak, sanitizer report or hang ends that target's run
# with the input saved under build-fuzz/findings/<target>/; once the fault
# is fixed, that input belongs in the seed corpus as a regression case.
# Prints, per target, executions per second and coverage (after its run and
# again at the end), with a WARNING line for a target that ran below
# MIN_EXECS_PER_SEC (default 300): a target that slow mostly replays its
# seeds. Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
scripts/install-deps.sh
# BRK_WERROR=ON (as CI sets it) turns every compiler warning into an error.
cmake --preset fuzz -DBRK_WERROR="${BRK_WERROR:-OFF}" >/dev/null
# The whole tree, the programs too, not only what the targets link: clang
# with the sanitizers must build all of it.
cmake --build build-fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

out=build-fuzz
min_rate="${MIN_EXECS_PER_SEC:-300}"
max_len="${MAX_LEN:-4096}"
# The targets that read files write them (and sync them) for every input:
# memory-backed scratch space keeps them fast.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
summary=()
failed=0
for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t" "$out/findings/$t"
    log="$out/findings/$t/last-run.log"
    echo "==> fuzz_$t for ${seconds}s"
    status=0
    "$out/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
    if [ $status -ne 0 ]; then
        failed=1
        tail -n 40 "$log"
        summary+=("$(printf '%-12s FOUND A FAULT (status %s): see %s' "$t" "$status" "$log")")
    else
        line="$(printf '%-12s %8s exec/s   %s' "$t" "${execs:-?}" "${cov:-?}")"
        echo "    $line"
        summary+=("$line")
        if [ -z "$execs" ] || [ "$execs" -lt "$min_rate" ]; then
            warn="$(printf 'WARNING: fuzz_%s ran at %s executions a second (below %s): it mostly replays its seeds' \
                "$t" "${execs:-?}" "$min_rate")"
            echo "$warn"
            summary+=("$warn")
        fi
    fi
done
echo
printf '%s\n' "${summary[@]}"
exit $failed
