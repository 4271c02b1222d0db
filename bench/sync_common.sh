# Set-up and helpers shared by the sync benchmarks (sourced, with ROOT set
# and `set -euo pipefail`): a work folder with a private HOME, one throwaway
# loopback sshd (scripts/test-sshd.sh), an ssh config whose ControlMaster
# rsync uses warm, daemons on private HOMEs, timing and the test trees.
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.

. "$ROOT/bench/common.sh"

for p in ssh rsync perl; do command -v "$p" >/dev/null || { echo "$p is missing" >&2; exit 1; }; done
bench_work_folder brk-syncbench
DAEMON_PIDS=()
sync_bench_cleanup() {
    set +e
    local pid
    for pid in "${DAEMON_PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    [ -S "$WORK/cm-s0" ] && ssh -F "$WORK/ssh_config" -O exit s0 2>/dev/null
    $SUDO "$ROOT/scripts/test-sshd.sh" stop "$WORK/sshd"
    $SUDO rm -rf "$WORK"
}
trap sync_bench_cleanup EXIT

start_bench_sshd
CFG="$WORK/ssh_config"
ssh_host_entry s0 3600 > "$CFG"
ssh -F "$CFG" -fN s0
RSYNC=(rsync -a -e "ssh -F $CFG")
REMOTE="$DATA/bench"
$SUDO mkdir -p "$REMOTE"
$SUDO chown "$USER_" "$REMOTE"
rsh() { ssh -F "$CFG" s0 "$@"; }

# Starts the daemon of the build in BIN for the HOME given (made here, with
# the profile s0), waits until it listens and warms its session to s0; sets
# DAEMON_PID.
start_daemon() {
    local bin="$1" home="$2" p
    for p in daemon shipcrate runbolt; do [ -x "$bin/$p" ] || { echo "no $p program in $bin" >&2; exit 1; }; done
    mkdir -p "$home/.brackenfold"
    chmod 0700 "$home" "$home/.brackenfold"
    write_profiles s 1 "$PORT" "$USER_" "$KEY" "$home/.brackenfold/servers.json"
    # A build copied elsewhere finds its own libraries beside its programs.
    HOME="$home" LD_LIBRARY_PATH="$(dirname "$bin")/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$bin/daemon" --port "$(free_port)" --log-level "${DAEMON_LOG_LEVEL:-WARNING}" >"$home/daemon.out" 2>&1 &
    DAEMON_PID=$!
    DAEMON_PIDS+=("$DAEMON_PID")
    for _ in $(seq 1 200); do
        [ -S "$home/.brackenfold/daemon.sock" ] && [ -s "$home/.brackenfold/ipc_secret" ] && break
        sleep 0.05
    done
    HOME="$home" "$bin/runbolt" --client-id bench --server s0 true >/dev/null   # the session warm
}

# What timed commands print, for the checks after each run.
TIMED_OUT="$WORK/last.out"
load_now() { cut -d' ' -f1-3 /proc/loadavg; }
