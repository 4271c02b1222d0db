# Sourced by the daemon benchmarks: a throwaway loopback sshd (its values in
# SSHD_HOST, SSHD_PORT, SSHD_USER, SSHD_PASSWORD) and a daemon on a private
# HOME ($home, PID in $daemon_pid), both stopped when the script exits.
#
#   start_sshd_and_daemon BUILD_DIR [daemon options...]

start_sshd_and_daemon() {
    local build="$1"
    shift
    work="$(mktemp -d /tmp/brk-daemon-bench.XXXXXX)"
    chmod 0755 "$work"
    daemon_pid=""
    trap stop_sshd_and_daemon EXIT

    scripts/test-sshd.sh start "$work/sshd" >/dev/null
    # shellcheck disable=SC1091
    . "$work/sshd/sshd.env"

    home="$work/home"
    mkdir -p "$home"
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 29555)
    HOME="$home" "$build/bin/daemon" --port "$port" --socket-path "$home/.brackenfold/daemon.sock" "$@" \
        2>"$work/daemon.err" &
    daemon_pid=$!
    for _ in $(seq 1 200); do
        [ -S "$home/.brackenfold/daemon.sock" ] && [ -f "$home/.brackenfold/ipc_secret" ] && break
        sleep 0.05
    done
}

stop_sshd_and_daemon() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    scripts/test-sshd.sh stop "$work/sshd" || true
    rm -rf "$work"
}
