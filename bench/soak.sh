#!/usr/bin/env bash
# The daemon over a long run: A agents at once, each in a loop of an upload
# under a new name, a command, a sync of a small tree and a download, over
# one stored profile of a throwaway loopback sshd. Every INTERVAL seconds a
# line: minutes, operations so far (and wrong ones), the daemon's resident
# memory and where it lies (heap, other anonymous mappings, thread stacks),
# its threads and descriptors, its processor time and page faults so far.
# Ends after MINUTES.
#
#   bench/soak.sh [BUILD_DIR] [MINUTES] [A] [INTERVAL]   (defaults: build 60 16 60)
# Needs root (the test server creates its own account).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
minutes="${2:-60}"
agents="${3:-16}"
interval="${4:-60}"
BIN="$build/bin"
# A build copied elsewhere finds its own libraries beside its programs.
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
. "$ROOT/bench/common.sh"
bench_work_folder brk-soak
DAEMON_PID=""
pids=()
soak_cleanup() {
    set +e
    [ "${#pids[@]}" -gt 0 ] && kill "${pids[@]}" 2>/dev/null && wait "${pids[@]}" 2>/dev/null
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    $SUDO "$ROOT/scripts/test-sshd.sh" stop "$WORK/sshd"
    $SUDO rm -rf "$WORK"
}
trap soak_cleanup EXIT
start_bench_sshd
REMOTE="$DATA/soak"
$SUDO mkdir -p "$REMOTE"
$SUDO chown "$USER_" "$REMOTE"

write_profiles s "$agents" "$PORT" "$USER_" "$KEY" "$HOME/.brackenfold/servers.json"
"$BIN/daemon" --port "$(free_port)" --log-level WARNING --max-sessions "$agents" >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 1 200); do
    [ -S "$HOME/.brackenfold/daemon.sock" ] && [ -s "$HOME/.brackenfold/ipc_secret" ] && break
    sleep 0.05
done
"$BIN/runbolt" --client-id soak --server s0 true >/dev/null

# Each agent's own files: a 2 MB upload source and a tree of 40 small files.
for a in $(seq 1 "$agents"); do
    mkdir -p "$WORK/a$a/tree"
    head -c 2000000 /dev/urandom > "$WORK/a$a/blob"
    for f in $(seq 1 40); do head -c $((200 + RANDOM % 4000)) /dev/urandom > "$WORK/a$a/tree/f$f"; done
done

agent() {
    local a="$1" n=0 id="agent$1" dir="$REMOTE/a$1" srv="s$(($1 - 1))"
    "$BIN/runbolt" --client-id "$id" --server "$srv" "mkdir -p $dir" >/dev/null 2>&1 || true
    while :; do
        n=$((n + 1))
        # A new name each time, as versioned artefacts get.
        run "$a" "$BIN/shipcrate" --client-id "$id" --server "$srv" upload "$WORK/a$a/blob" "$dir/blob.$((n % 50))"
        run "$a" "$BIN/runbolt" --client-id "$id" --server "$srv" "echo $n; ls $dir | wc -l"
        head -c $((200 + RANDOM % 4000)) /dev/urandom > "$WORK/a$a/tree/f$((RANDOM % 40 + 1))"
        run "$a" "$BIN/shipcrate" --client-id "$id" --server "$srv" sync "$WORK/a$a/tree" "$dir/tree"
        run "$a" "$BIN/shipcrate" --client-id "$id" --server "$srv" download "$dir/blob.$((n % 50))" "$WORK/a$a/back"
    done
}
run() {
    local a="$1"
    shift
    if "$@" >/dev/null 2>>"$WORK/a$a/err"; then echo ok >> "$WORK/a$a/ops"; else echo wrong >> "$WORK/a$a/ops"; fi
}

# Resident memory of the daemon by kind of mapping, in MB: heap (the main
# arena), stacks (8 MiB mappings with a guard page before them), other
# anonymous memory (the arenas of threads, large blocks), all.
memory_line() {
    perl -e '
        my ($kind, %rss, $all);
        while (<>) {
            if (/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(\S*)/) {
                my $size = hex($2) - hex($1);
                $kind = $3 eq "[heap]" ? "heap" : ($3 eq "" && $size == 8392704) ? "stack"
                      : ($3 eq "" || $3 =~ /^\[anon/) ? "anon" : "file";
            } elsif (/^Rss:\s+(\d+)/) { $rss{$kind} += $1; $all += $1 }
        }
        printf "rss %.1f  heap %.1f  anon %.1f  stacks %.1f  files %.1f", map { ($_ // 0) / 1024 } $all, @rss{qw(heap anon stack file)};
    ' "/proc/$DAEMON_PID/smaps"
}

for a in $(seq 1 "$agents"); do agent "$a" & pids+=($!); done
start=$(date +%s)
echo "soak: $agents agents for $minutes minutes (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
while :; do
    sleep "$interval"
    now=$(date +%s)
    ops=$(cat "$WORK"/a*/ops 2>/dev/null | wc -l || true)
    wrong=$(cat "$WORK"/a*/ops 2>/dev/null | grep -c wrong || true)
    threads=$(ls "/proc/$DAEMON_PID/task" | wc -l)
    fds=$(ls "/proc/$DAEMON_PID/fd" | wc -l)
    # The daemon's processor time and minor page faults so far: their share
    # of an operation tells what giving memory back and taking it again cost.
    read -r faults cpu < <(awk '{ print $10, $14 + $15 }' "/proc/$DAEMON_PID/stat")
    printf '%5.1f min  ops %6d  wrong %d  %s  threads %d  fds %d  cpu %d s  faults %d\n' \
        "$(echo "($now - $start) / 60" | bc -l)" "$ops" "$wrong" "$(memory_line)" "$threads" "$fds" \
        "$((cpu / $(getconf CLK_TCK)))" "$faults"
    [ $((now - start)) -ge $((minutes * 60)) ] && break
done
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()
for a in $(seq 1 "$agents"); do grep -q wrong "$WORK/a$a/ops" 2>/dev/null && { echo "agent $a, last output of its programs:"; tail -c 600 "$WORK/a$a/err"; echo; }; done
exit 0
