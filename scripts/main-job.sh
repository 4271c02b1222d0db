#!/usr/bin/env bash
# The main job, end to end on one machine: installs what is missing, builds,
# starts a throwaway OpenSSH server on 127.0.0.1 and a daemon on a private
# HOME, adds a server profile, runs a command, a script (uploaded to the
# server through the daemon) and a small fleet run, shows the output, and
# removes everything it started or created. Exits 0 on success.
#
# Needs root, or sudo for the package installation and the test sshd.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

step() { printf '\n==> %s\n' "$*"; }

step "Installing missing packages"
scripts/install-deps.sh

# Only the programs it runs: the tests (scripts/test.sh) build the rest.
PROGRAMS=(daemon fleetdeck runbolt shipcrate)
step "Building ${PROGRAMS[*]}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target "${PROGRAMS[@]}"
BIN="$ROOT/build/bin"
for p in "${PROGRAMS[@]}"; do
    [ -x "$BIN/$p" ] || { echo "main-job: $BIN/$p was not built" >&2; exit 1; }
done

WORK="$(mktemp -d /tmp/brk-main-job.XXXXXX)"
chmod 0755 "$WORK"
SSHD_DIR="$WORK/sshd"
export HOME="$WORK/home"   # private configuration directory for the programs
mkdir -p "$HOME"
DAEMON_PID=""
# The test account: our own, so that a test run elsewhere cannot reset its
# password under us; removed again if this job created it.
export BRK_TEST_SSH_USER=brkmainjob
CREATED_USER=0
id "$BRK_TEST_SSH_USER" >/dev/null 2>&1 || CREATED_USER=1

cleanup() {
    local rc=$?
    set +e
    if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
        kill "$DAEMON_PID"
        for _ in $(seq 1 50); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$DAEMON_PID" 2>/dev/null
        wait "$DAEMON_PID" 2>/dev/null
    fi
    [ -d "$SSHD_DIR" ] && $SUDO "$ROOT/scripts/test-sshd.sh" stop "$SSHD_DIR"
    [ "$CREATED_USER" = 1 ] && id "$BRK_TEST_SSH_USER" >/dev/null 2>&1 && $SUDO userdel -r "$BRK_TEST_SSH_USER" 2>/dev/null
    $SUDO rm -rf "$WORK"
    if [ $rc -eq 0 ]; then echo; echo "main-job: success"; else echo "main-job: FAILED (status $rc)" >&2; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$ROOT/bench/common.sh"   # free_port

step "Starting a throwaway sshd on 127.0.0.1"
$SUDO env BRK_TEST_SSH_USER="$BRK_TEST_SSH_USER" "$ROOT/scripts/test-sshd.sh" start "$SSHD_DIR" "$(free_port)"
SSHD_ENV="$($SUDO cat "$SSHD_DIR/sshd.env")"
sshd_value() { printf '%s\n' "$SSHD_ENV" | sed -n "s/^$1=//p"; }
SSHD_PORT="$(sshd_value SSHD_PORT)"
SSHD_USER="$(sshd_value SSHD_USER)"
# The profile logs in with the account's key; a private copy the daemon
# (running as the invoking user) can read.
KEY="$WORK/id_demo"
$SUDO cat "$(sshd_value SSHD_KEY_PLAIN)" > "$KEY"
chmod 0600 "$KEY"

step "Adding server profiles"
"$BIN/fleetdeck" server add --name demo -H 127.0.0.1 -p "$SSHD_PORT" -u "$SSHD_USER" -i "$KEY"
"$BIN/fleetdeck" server add --name demo2 -H 127.0.0.1 -p "$SSHD_PORT" -u "$SSHD_USER" -i "$KEY"
SERVER=demo
FLEET=demo,demo2

step "Starting the daemon (HOME=$HOME)"
DAEMON_PORT="$(free_port)"
"$BIN/daemon" --port "$DAEMON_PORT" --log-level INFO > "$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
ready=0
for _ in $(seq 1 100); do
    if "$BIN/fleetdeck" ping >/dev/null 2>&1; then ready=1; break; fi
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
done
[ $ready = 1 ] || { cat "$WORK/daemon.out" >&2; echo "main-job: the daemon did not start" >&2; exit 1; }
"$BIN/fleetdeck" ping

step "Running a command: runbolt --server $SERVER ..."
"$BIN/runbolt" --server "$SERVER" --client-id main-job 'echo "hello from $(whoami) on $(hostname)"; uname -sr'

step "Running a script (uploaded over SFTP by the daemon, run, removed): runbolt -s ..."
"$BIN/runbolt" --server "$SERVER" --client-id main-job -s \
    'for f in /etc/hostname /etc/os-release; do printf "%s: %s lines\n" "$f" "$(wc -l < "$f")"; done | sort; echo "args: $0"'

step "The transfer as the daemon recorded it"
grep -h '"event": "upload"' "$WORK/daemon.out" | sed 's/.*brackenfold.audit  //'
for f in $(grep -ho '"remote_path": "[^"]*"' "$WORK/daemon.out" | cut -d'"' -f4); do
    [ ! -e "$f" ] || { echo "main-job: the uploaded script $f was left on the server" >&2; exit 1; }
done
echo "(the uploaded script is gone from the server again)"

step "A file transfer: shipcrate upload, download and verify"
head -c 300000 /dev/urandom > "$WORK/payload.bin"
# The server account writes to its own temporary directory.
REMOTE_FILE="/tmp/brk-main-job-payload-$$.bin"
"$BIN/shipcrate" --server "$SERVER" --client-id main-job upload "$WORK/payload.bin" "$REMOTE_FILE" \
    --manifest "$WORK/deploy.json"
"$BIN/shipcrate" --server "$SERVER" --client-id main-job download "$REMOTE_FILE" "$WORK/payload.back"
cmp "$WORK/payload.bin" "$WORK/payload.back" && echo "(downloaded copy is byte-identical)"
"$BIN/shipcrate" --server "$SERVER" --client-id main-job verify "$WORK/deploy.json"
"$BIN/runbolt" --server "$SERVER" --client-id main-job "rm -f '$REMOTE_FILE'" >/dev/null

step "Running on a fleet: runbolt --servers $FLEET ..."
"$BIN/runbolt" --servers "$FLEET" --client-id main-job 'echo "uptime: $(cut -d" " -f1 /proc/uptime)s"'

step "A failing command passes its exit code through"
set +e
"$BIN/runbolt" --server "$SERVER" --client-id main-job 'echo "about to fail"; exit 7'
rc=$?
set -e
[ $rc -eq 7 ] || { echo "main-job: expected exit code 7, got $rc" >&2; exit 1; }
echo "(runbolt exited with $rc, as the remote command did)"
