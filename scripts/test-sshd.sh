#!/usr/bin/env bash
# Throwaway OpenSSH server on 127.0.0.1 for tests and benchmarks.
#
#   test-sshd.sh prepare DIR PORT   write keys, config, fake sudo and DIR/sshd.env
#   test-sshd.sh start DIR [PORT]   prepare (PORT free if left out), then start sshd
#   test-sshd.sh stop DIR           stop the sshd started by "start" (by its PID)
#
# Needs root: it creates the test account and runs sshd. Everything else
# (host keys, user keys, CA, certificate, config, PID file, log) lives in DIR.
# DIR/sshd.env holds KEY=VALUE lines describing the server for the callers.
set -euo pipefail

SSHD=/usr/sbin/sshd
TEST_USER="${BRK_TEST_SSH_USER:-brktest}"

die() { echo "test-sshd: $*" >&2; exit 1; }

free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$(( 20000 + RANDOM % 40000 ))
        [ "$p" = 19222 ] && continue
        if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
    done
    die "no free port found"
}

ensure_user() {
    if ! id "$TEST_USER" >/dev/null 2>&1; then
        useradd -m -s /bin/bash "$TEST_USER"
    fi
}

prepare() {
    local dir="$1" port="$2"
    [ "$(id -u)" = 0 ] || die "must run as root"
    [ -n "$port" ] || die "no port"
    [ "$port" != 22 ] && [ "$port" != 19222 ] || die "refusing port $port"
    mkdir -p "$dir" /run/sshd
    dir="$(cd "$dir" && pwd)"
    chmod 0755 "$dir"
    # Several test programs may prepare servers at once: they share the
    # account, so they share its password (made once, kept root-only).
    local state=/var/lib/brk-test-sshd password sudo_password
    mkdir -p "$state"
    chmod 0700 "$state"
    exec 9>"$state/lock"
    flock 9
    ensure_user
    if [ ! -s "$state/password-$TEST_USER" ]; then
        (umask 077; echo "pw-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')" > "$state/password-$TEST_USER")
    fi
    password="$(cat "$state/password-$TEST_USER")"
    sudo_password="$password"
    echo "$TEST_USER:$password" | chpasswd
    flock -u 9
    exec 9>&-

    rm -f "$dir"/host_* "$dir"/ca "$dir"/ca.pub "$dir"/id_* 2>/dev/null || true
    ssh-keygen -q -t ed25519 -N '' -C host -f "$dir/host_ed25519_key"
    ssh-keygen -q -t rsa -b 2048 -N '' -C host -f "$dir/host_rsa_key"
    # Key authorised in authorized_keys.
    ssh-keygen -q -t ed25519 -N '' -C plain -f "$dir/id_plain"
    # Key accepted only through its certificate.
    ssh-keygen -q -t ed25519 -N '' -C cert -f "$dir/id_cert"
    ssh-keygen -q -t ed25519 -N '' -C ca -f "$dir/ca"
    ssh-keygen -q -s "$dir/ca" -I brk-test -n "$TEST_USER" -V -5m:+1d "$dir/id_cert.pub"
    # Key neither authorised nor certified.
    ssh-keygen -q -t ed25519 -N '' -C stranger -f "$dir/id_stranger"
    cp "$dir/id_plain.pub" "$dir/authorized_keys"
    chmod 0644 "$dir/authorized_keys" "$dir/ca.pub"
    chmod 0600 "$dir"/id_plain "$dir"/id_cert "$dir"/id_stranger

    # A sudo the tests control: same prompt as the real one, checks the password
    # without echoing it, then runs the command.
    mkdir -p "$dir/bin"
    printf '%s\n' "$sudo_password" > "$dir/sudo_password"
    chown "$TEST_USER" "$dir/sudo_password"
    chmod 0400 "$dir/sudo_password"
    cat > "$dir/bin/sudo" <<EOF
#!/bin/sh
tries=0
while [ \$tries -lt 3 ]; do
    printf '[sudo] password for %s: ' "\$(id -un)"
    stty -echo 2>/dev/null
    IFS= read -r pw
    rc=\$?
    stty echo 2>/dev/null
    echo
    if [ "\$pw" = "\$(cat '$dir/sudo_password')" ]; then
        exec "\$@"
    fi
    tries=\$((tries + 1))
    [ \$rc -ne 0 ] && break
    echo "Sorry, try again." >&2
done
echo "sudo: \$tries incorrect password attempts" >&2
exit 1
EOF
    chmod 0755 "$dir/bin" "$dir/bin/sudo"

    mkdir -p "$dir/data"
    chown "$TEST_USER" "$dir/data"
    chmod 0755 "$dir/data"

    cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519_key
HostKey $dir/host_rsa_key
PidFile $dir/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin no
AllowUsers $TEST_USER
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
TrustedUserCAKeys $dir/ca.pub
AllowAgentForwarding yes
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
MaxSessions 64
MaxStartups 64:30:128
LogLevel VERBOSE
Subsystem sftp internal-sftp
SetEnv PATH=$dir/bin:/usr/local/bin:/usr/bin:/bin
EOF
    "$SSHD" -t -f "$dir/sshd_config" || die "sshd rejected its configuration"

    local fp_ed fp_rsa
    fp_ed=$(ssh-keygen -l -E sha256 -f "$dir/host_ed25519_key.pub" | awk '{print $2}')
    fp_rsa=$(ssh-keygen -l -E sha256 -f "$dir/host_rsa_key.pub" | awk '{print $2}')
    cat > "$dir/sshd.env" <<EOF
SSHD_DIR=$dir
SSHD_HOST=127.0.0.1
SSHD_PORT=$port
SSHD_USER=$TEST_USER
SSHD_PASSWORD=$password
SSHD_SUDO_PASSWORD=$sudo_password
SSHD_CONFIG=$dir/sshd_config
SSHD_LOG=$dir/sshd.log
SSHD_PIDFILE=$dir/sshd.pid
SSHD_KEY_PLAIN=$dir/id_plain
SSHD_KEY_CERT=$dir/id_cert
SSHD_KEY_STRANGER=$dir/id_stranger
SSHD_HOSTKEY_ED25519=$fp_ed
SSHD_HOSTKEY_RSA=$fp_rsa
SSHD_DATA=$dir/data
EOF
    chmod 0600 "$dir/sshd.env"
}

wait_listening() {
    local port="$1"
    for _ in $(seq 1 100); do
        ss -Hltn "sport = :$port" | grep -q . && return 0
        sleep 0.05
    done
    return 1
}

cmd="${1:-}"
case "$cmd" in
    prepare)
        [ $# -eq 3 ] || die "usage: $0 prepare DIR PORT"
        prepare "$2" "$3"
        ;;
    start)
        [ $# -ge 2 ] || die "usage: $0 start DIR [PORT]"
        port="${3:-$(free_port)}"
        prepare "$2" "$port"
        dir="$(cd "$2" && pwd)"
        "$SSHD" -f "$dir/sshd_config" -E "$dir/sshd.log"
        wait_listening "$port" || { cat "$dir/sshd.log" >&2; die "sshd did not start"; }
        echo "sshd on 127.0.0.1:$port, details in $dir/sshd.env"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop DIR"
        pidfile="$2/sshd.pid"
        if [ -f "$pidfile" ]; then
            pid="$(cat "$pidfile")"
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
            rm -f "$pidfile"
        fi
        ;;
    *)
        die "usage: $0 {prepare DIR PORT|start DIR [PORT]|stop DIR}"
        ;;
esac
