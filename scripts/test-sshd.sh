#!/usr/bin/env bash
# Throwaway SSH server on 127.0.0.1 for tests and benchmarks.
#
#   test-sshd.sh prepare DIR PORT [VARIANT]   write keys, config, fake sudo,
#                                             DIR/sshd.env and DIR/run
#   test-sshd.sh start DIR [PORT [VARIANT]]   prepare (PORT free if left out
#                                             or empty), then start the server
#   test-sshd.sh stop DIR                     stop the server started by
#                                             "start" (by its PID), clean up
#   test-sshd.sh clean DIR                    remove what prepare made
#                                             outside DIR
#
# VARIANT is the kind of server people run (default "openssh"):
#   openssh               OpenSSH as the other tests know it
#   openssh-maxsessions1  MaxSessions 1: one channel at a time
#   openssh-maxsessions2  MaxSessions 2
#   openssh-notty         PermitTTY no: no terminal for commands
#   openssh-realsudo      the system's own sudo (/usr/bin/sudo) instead of the
#                         stand-in: the server runs in a mount namespace of
#                         its own, where /etc/sudoers is Debian's as shipped
#                         (use_pty on), /etc/sudoers.d is DIR/sudoers.d (a
#                         rule letting the account run anything with its
#                         password; files added there count at once), and
#                         sudo's timestamps and lecture marks are its own
#   openssh-sftponly      ForceCommand internal-sftp in a ChrootDirectory
#                         (the account sees its files under /data)
#   openssh-errshell      a login shell that writes a line to standard error
#   openssh-outshell      a login shell that prints a line on standard output
#                         (both run the external sftp-server through it)
#   openssh-factshell     a login shell that greets commands with "U 9" on
#                         standard output (SFTP runs no shell)
#   openssh-silentsftp    an sftp subsystem that reads and never answers (a
#                         server that hangs); what it read is in
#                         DATA/silent-sftp.in
#   openssh-stallsftp     OpenSSH's sftp-server that stops answering after
#                         BRK_TEST_STALL_AFTER (default 200) requests per
#                         channel (scripts/standin-sftp.py; its log is
#                         DATA/standin-sftp.log)
#   openssh-nosetstat     an sftp subsystem that refuses to set attributes
#                         (SETSTAT, FSETSTAT, LSETSTAT: no mode, no times)
#   openssh-proxysftp     OpenSSH's sftp-server whose replies are changed as
#                         the lines of DATA/sftp-rules say (retyped, padded,
#                         trickled, withheld; scripts/standin-sftp.py --rules;
#                         its log is DATA/standin-sftp.log)
#   openssh-oddsftp       a stand-in sftp subsystem whose listings never end
#                         or hold no names (scripts/standin-sftp.py; its log
#                         is DATA/standin-sftp.log)
#   dropbear              dropbear with an sftp-server
#   dropbear-nosftp       dropbear on a host without an sftp-server binary
#   tinysshd              tinysshd (keys only, one channel per connection)
#   asyncssh              a stand-in server on asyncssh (scripts/standin-sshd.py)
#   asyncssh-lateexec     the stand-in answering "exec" requests late
#   asyncssh-latesubsystem                 ... "subsystem" requests late
#   asyncssh-lateopen                      ... session channels late (after
#                         the two the daemon opens at login)
#   asyncssh-nostatus     the stand-in sending no exit status for commands
#   asyncssh-oddstatus    the stand-in ending commands with the exit statuses
#                         BRK_TEST_EXIT_STATUSES (default "3,0": two of them)
#   asyncssh-rawpty       the stand-in granting terminals without a line
#                         discipline (Ctrl-D is a byte; only EOF ends input)
#   asyncssh-disconnect   the stand-in ending the connection (DISCONNECT)
#                         once a command writes BF-GOING-DOWN (the command
#                         still running) or an SFTP write carries it
# The late variants answer BRK_TEST_LATE_SECONDS (default 20) seconds late.
# The OpenSSH variants also listen on BRK_TEST_SSHD_ALSO_LISTEN when it names
# an IPv4 address (a link of a test's own network namespaces).
# The variants with their own login shell use their own account (the test
# account's name and a suffix), named in DIR/sshd.env.
#
# Needs root: it creates the test account and runs the server. Everything
# else (host keys, user keys, CA, certificate, config, PID file, log) lives
# in DIR, except the chroot of openssh-sftponly (sshd wants every directory
# above it owned by root and writable by nobody else).
# DIR/sshd.env holds KEY=VALUE lines describing the server for the callers;
# DIR/run runs the server in the foreground (exec, keeping the PID).
set -euo pipefail

SSHD=/usr/sbin/sshd
DROPBEAR=/usr/sbin/dropbear
TINYSSHD=/usr/sbin/tinysshd
# Debian's own python3 (the asyncssh package installs for that one).
PYTHON=/usr/bin/python3
STANDIN="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/standin-sshd.py"
STANDIN_SFTP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/standin-sftp.py"
SFTP_SERVER=/usr/lib/openssh/sftp-server
STATE=/var/lib/brk-test-sshd
# Login shells of the variants; the accounts must reach them.
SHELLS=/usr/local/lib/brk-test-sshd
TEST_USER="${BRK_TEST_SSH_USER:-brktest}"
# A second account that never logs in: the "other user" whose files, links
# and folders the tests put beside the test account's.
OTHER_USER="${BRK_TEST_OTHER_USER:-brkother}"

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

# ensure_user NAME SHELL: the account, with that login shell.
ensure_user() {
    if ! id "$1" >/dev/null 2>&1; then
        useradd -m -s "$2" "$1"
    elif [ "$(getent passwd "$1" | cut -d: -f7)" != "$2" ]; then
        usermod -s "$2" "$1"
    fi
    if ! id "$OTHER_USER" >/dev/null 2>&1; then
        useradd -M -s /usr/sbin/nologin "$OTHER_USER"
    fi
}

# The login shells of the variants that need one (written once, root-owned).
write_shells() {
    mkdir -p "$SHELLS"
    chmod 0755 "$SHELLS"
    # Start-up files that write to standard error, as `stty -ixon` in a
    # .bashrc does when there is no terminal.
    cat > "$SHELLS/errshell.tmp" <<'SH'
#!/bin/sh
echo "stty: 'standard input': Inappropriate ioctl for device" >&2
exec /bin/bash "$@"
SH
    # A greeting printed by the shell's start-up files.
    cat > "$SHELLS/outshell.tmp" <<'SH'
#!/bin/sh
echo "Welcome to the build host"
exec /bin/bash "$@"
SH
    # Start-up files whose greeting to commands looks like a line of the
    # system's own fact commands ("U 9"); SFTP (internal-sftp) runs no shell.
    cat > "$SHELLS/factshell.tmp" <<'SH'
#!/bin/sh
[ "$1" = -c ] && echo "U 9"
exec /bin/bash "$@"
SH
    # A host without an sftp-server binary: the server's shell cannot find
    # the program it is asked to run for the sftp subsystem.
    cat > "$SHELLS/nosftp.tmp" <<'SH'
#!/bin/sh
if [ "$1" = -c ] && [ "$2" = /usr/lib/sftp-server ]; then
    echo "sh: 1: $2: not found" >&2
    exit 127
fi
exec /bin/bash "$@"
SH
    local f
    for f in errshell outshell factshell nosftp; do
        chmod 0755 "$SHELLS/$f.tmp"
        mv -f "$SHELLS/$f.tmp" "$SHELLS/$f"
    done
}

prepare() {
    local dir="$1" port="$2" variant="${3:-openssh}"
    [ "$(id -u)" = 0 ] || die "must run as root"
    [ -n "$port" ] || die "no port"
    [ "$port" != 22 ] && [ "$port" != 19222 ] || die "refusing port $port"
    local user="$TEST_USER" shell=/bin/bash kind=openssh
    case "$variant" in
        openssh|openssh-maxsessions1|openssh-maxsessions2|openssh-notty|openssh-realsudo|openssh-sftponly|openssh-silentsftp|openssh-stallsftp|openssh-nosetstat|openssh-oddsftp|openssh-proxysftp) ;;
        openssh-errshell) user="$TEST_USER-errsh"; shell="$SHELLS/errshell" ;;
        openssh-outshell) user="$TEST_USER-outsh"; shell="$SHELLS/outshell" ;;
        openssh-factshell) user="$TEST_USER-factsh"; shell="$SHELLS/factshell" ;;
        dropbear) kind=dropbear ;;
        dropbear-nosftp) kind=dropbear; user="$TEST_USER-nosftp"; shell="$SHELLS/nosftp" ;;
        tinysshd) kind=tinysshd ;;
        asyncssh|asyncssh-lateexec|asyncssh-latesubsystem|asyncssh-lateopen|asyncssh-nostatus|asyncssh-oddstatus|asyncssh-rawpty|asyncssh-disconnect) kind=asyncssh ;;
        *) die "unknown variant $variant" ;;
    esac
    case "$kind" in
        openssh) [ -x "$SSHD" ] || die "$SSHD is missing (scripts/install-deps.sh)" ;;
        dropbear) [ -x "$DROPBEAR" ] || die "$DROPBEAR is missing (scripts/install-deps.sh)" ;;
        tinysshd) [ -x "$TINYSSHD" ] || die "$TINYSSHD is missing (scripts/install-deps.sh)" ;;
        asyncssh) "$PYTHON" -c 'import asyncssh' 2>/dev/null || die "python3-asyncssh is missing (scripts/install-deps.sh)" ;;
    esac
    mkdir -p "$dir" /run/sshd
    dir="$(cd "$dir" && pwd)"
    [ -n "$dir" ] && [ "$dir" != / ] || die "bad directory"
    chmod 0755 "$dir"
    # Several test programs may prepare servers at once: they share the
    # account, so they share its password (made once, kept root-only).
    local password sudo_password
    mkdir -p "$STATE"
    chmod 0700 "$STATE"
    exec 9>"$STATE/lock"
    flock 9
    write_shells
    ensure_user "$user" "$shell"
    # dropbear lets in only accounts whose shell /etc/shells lists.
    [ "$shell" = /bin/bash ] || grep -qxF "$shell" /etc/shells || echo "$shell" >> /etc/shells
    if [ ! -s "$STATE/password-$user" ]; then
        (umask 077; echo "pw-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')" > "$STATE/password-$user")
    fi
    password="$(cat "$STATE/password-$user")"
    sudo_password="$password"
    echo "$user:$password" | chpasswd
    flock -u 9
    exec 9>&-
    local home
    home="$(getent passwd "$user" | cut -d: -f6)"

    rm -f "$dir"/host_* "$dir"/ca "$dir"/ca.pub "$dir"/id_* 2>/dev/null || true
    ssh-keygen -q -t ed25519 -N '' -C host -f "$dir/host_ed25519_key"
    ssh-keygen -q -t rsa -b 2048 -N '' -C host -f "$dir/host_rsa_key"
    # Key authorised in authorized_keys.
    ssh-keygen -q -t ed25519 -N '' -C plain -f "$dir/id_plain"
    # Key accepted only through its certificate.
    ssh-keygen -q -t ed25519 -N '' -C cert -f "$dir/id_cert"
    ssh-keygen -q -t ed25519 -N '' -C ca -f "$dir/ca"
    ssh-keygen -q -s "$dir/ca" -I brk-test -n "$user" -V -5m:+1d "$dir/id_cert.pub"
    # Key neither authorised nor certified.
    ssh-keygen -q -t ed25519 -N '' -C stranger -f "$dir/id_stranger"
    cp "$dir/id_plain.pub" "$dir/authorized_keys"
    chmod 0644 "$dir/authorized_keys" "$dir/ca.pub"
    chmod 0600 "$dir"/id_plain "$dir"/id_cert "$dir"/id_stranger

    # A sudo the tests control: same prompt as the real one, checks the password
    # without echoing it, then runs the command.
    mkdir -p "$dir/bin"
    printf '%s\n' "$sudo_password" > "$dir/sudo_password"
    chown "$user" "$dir/sudo_password"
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
    [ "$variant" != openssh-realsudo ] || write_sudoers "$dir" "$user"

    # Where the account may write: DATA as the client names it, DATA_LOCAL
    # the same folder on this machine (they differ only inside a chroot).
    local data="$dir/data" data_local="$dir/data" chroot=""
    if [ "$variant" = openssh-sftponly ]; then
        chroot="$STATE/chroot-$(basename "$dir")"
        rm -rf "$chroot"
        mkdir -p "$chroot"
        chmod 0755 "$chroot"
        data=/data
        data_local="$chroot/data"
    fi
    mkdir -p "$data_local"
    chown "$user" "$data_local"
    chmod 0755 "$data_local"

    local fp_ed fp_ed_md5 fp_rsa run="$dir/run"
    fp_ed=$(ssh-keygen -l -E sha256 -f "$dir/host_ed25519_key.pub" | awk '{print $2}')
    fp_ed_md5=$(ssh-keygen -l -E md5 -f "$dir/host_ed25519_key.pub" | awk '{print $2}')
    fp_rsa=$(ssh-keygen -l -E sha256 -f "$dir/host_rsa_key.pub" | awk '{print $2}')
    case "$kind" in
    openssh)
        local extra="" subsystem="internal-sftp" max_sessions=64
        case "$variant" in
            openssh-maxsessions1) max_sessions=1 ;;
            openssh-maxsessions2) max_sessions=2 ;;
            openssh-notty) extra="PermitTTY no" ;;
            # The external server runs through the account's login shell.
            openssh-errshell|openssh-outshell) subsystem="$SFTP_SERVER" ;;
            openssh-silentsftp)
                # Reads what it is sent (so it ends with the channel) and
                # never answers, its standard output held open by the shell;
                # what came shows how far the client got.
                printf '#!/bin/sh\ncat >"%s/silent-sftp.in"\n' "$data" > "$dir/bin/silent-sftp"
                chmod 0755 "$dir/bin/silent-sftp"
                subsystem="$dir/bin/silent-sftp"
                ;;
            openssh-nosetstat) subsystem="internal-sftp -P fsetstat,setstat,lsetstat" ;;
            openssh-oddsftp)
                # A copy the account can read, wherever the checkout is.
                cp "$STANDIN_SFTP" "$dir/bin/standin-sftp.py"
                chmod 0755 "$dir/bin/standin-sftp.py"
                subsystem="$PYTHON $dir/bin/standin-sftp.py $data_local/standin-sftp.log"
                ;;
            openssh-proxysftp)
                cp "$STANDIN_SFTP" "$dir/bin/standin-sftp.py"
                chmod 0755 "$dir/bin/standin-sftp.py"
                subsystem="$PYTHON $dir/bin/standin-sftp.py $data_local/standin-sftp.log --rules $data_local/sftp-rules $SFTP_SERVER"
                ;;
            openssh-stallsftp)
                cp "$STANDIN_SFTP" "$dir/bin/standin-sftp.py"
                chmod 0755 "$dir/bin/standin-sftp.py"
                local stall="${BRK_TEST_STALL_AFTER:-200}"
                case "$stall" in ''|*[!0-9]*) die "BRK_TEST_STALL_AFTER is not a number" ;; esac
                subsystem="$PYTHON $dir/bin/standin-sftp.py $data_local/standin-sftp.log --stall-after $stall $SFTP_SERVER"
                ;;
        esac
        local also="${BRK_TEST_SSHD_ALSO_LISTEN:-}"
        if [ -n "$also" ]; then
            [[ "$also" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "BRK_TEST_SSHD_ALSO_LISTEN is not an IPv4 address"
            extra="$extra
ListenAddress $also"
        fi
        cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519_key
HostKey $dir/host_rsa_key
PidFile $dir/sshd.pid
UsePAM no
StrictModes no
PermitRootLogin no
AllowUsers $user
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $dir/authorized_keys
TrustedUserCAKeys $dir/ca.pub
AllowAgentForwarding yes
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
MaxSessions $max_sessions
MaxStartups 64:30:128
LogLevel VERBOSE
Subsystem sftp $subsystem
SetEnv PATH=$dir/bin:/usr/local/bin:/usr/bin:/bin
$extra
EOF
        if [ -n "$chroot" ]; then
            cat >> "$dir/sshd_config" <<EOF
Match User $user
    ChrootDirectory $chroot
    ForceCommand internal-sftp
EOF
        fi
        "$SSHD" -t -f "$dir/sshd_config" || die "sshd rejected its configuration"
        if [ "$variant" = openssh-realsudo ]; then
            # The same process all along (unshare and sh exec), so that the
            # server's PID is the one its starter knows.
            cat > "$run" <<EOF
#!/bin/sh
exec unshare -m --propagation private -- /bin/sh -c "mount --bind '$dir/sudo/sudoers' /etc/sudoers && mount --bind '$dir/sudoers.d' /etc/sudoers.d && mount -t tmpfs -o mode=0711 tmpfs /run/sudo && mount -t tmpfs -o mode=0700 tmpfs /var/lib/sudo && exec $SSHD -D -f '$dir/sshd_config' -E '$dir/sshd.log'"
EOF
        else
            cat > "$run" <<EOF
#!/bin/sh
exec $SSHD -D -f '$dir/sshd_config' -E '$dir/sshd.log'
EOF
        fi
        ;;
    dropbear)
        # dropbear reads the account's own authorized_keys; it knows no
        # certificates.
        rm -f "$dir/dropbear_ed25519_key" "$dir/dropbear_rsa_key"
        dropbearkey -t ed25519 -f "$dir/dropbear_ed25519_key" >/dev/null 2>&1
        dropbearkey -t rsa -s 2048 -f "$dir/dropbear_rsa_key" >/dev/null 2>&1
        fp_ed=$(dropbearkey -y -f "$dir/dropbear_ed25519_key" | grep '^ssh-' | ssh-keygen -l -E sha256 -f - | awk '{print $2}')
        fp_ed_md5=$(dropbearkey -y -f "$dir/dropbear_ed25519_key" | grep '^ssh-' | ssh-keygen -l -E md5 -f - | awk '{print $2}')
        fp_rsa=$(dropbearkey -y -f "$dir/dropbear_rsa_key" | grep '^ssh-' | ssh-keygen -l -E sha256 -f - | awk '{print $2}')
        add_authorized_key "$user" "$home" "$dir/id_plain.pub"
        cat > "$run" <<EOF
#!/bin/sh
exec $DROPBEAR -F -E -m -p 127.0.0.1:$port -r '$dir/dropbear_ed25519_key' -r '$dir/dropbear_rsa_key' -P '$dir/sshd.pid' 2>'$dir/sshd.log'
EOF
        ;;
    tinysshd)
        # tinysshd serves one connection on its standard input and output,
        # started per connection by a small listener; keys only.
        rm -rf "$dir/tinysshd_keys"
        tinysshd-makekey -q "$dir/tinysshd_keys"
        fp_ed=$(tinysshd-printkey "$dir/tinysshd_keys" | grep '^ssh-ed25519' | ssh-keygen -l -E sha256 -f - | awk '{print $2}')
        fp_ed_md5=$(tinysshd-printkey "$dir/tinysshd_keys" | grep '^ssh-ed25519' | ssh-keygen -l -E md5 -f - | awk '{print $2}')
        fp_rsa=""
        add_authorized_key "$user" "$home" "$dir/id_plain.pub"
        cat > "$dir/tinysshd-listen.py" <<'EOF'
import os, signal, socket, sys
port, pidfile, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # children reaped by the kernel
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(64)
with open(pidfile, "w") as f:
    f.write(str(os.getpid()))
while True:
    c, _ = s.accept()
    if os.fork() == 0:
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        s.close()
        os.dup2(c.fileno(), 0)
        os.dup2(c.fileno(), 1)
        c.close()
        os.execv(cmd[0], cmd)
    c.close()
EOF
        cat > "$run" <<EOF
#!/bin/sh
exec python3 '$dir/tinysshd-listen.py' $port '$dir/sshd.pid' $TINYSSHD -v -x sftp=$SFTP_SERVER '$dir/tinysshd_keys' 2>'$dir/sshd.log'
EOF
        ;;
    asyncssh)
        local late="${BRK_TEST_LATE_SECONDS:-20}" behaviour=""
        case "$variant" in
            asyncssh-lateexec) behaviour="--late-exec $late" ;;
            asyncssh-latesubsystem) behaviour="--late-subsystem $late" ;;
            asyncssh-lateopen) behaviour="--late-open $late" ;;
            asyncssh-nostatus) behaviour="--no-exit-status" ;;
            asyncssh-oddstatus)
                local statuses="${BRK_TEST_EXIT_STATUSES:-3,0}"
                [[ "$statuses" =~ ^[0-9]+(,[0-9]+)*$ ]] || die "BRK_TEST_EXIT_STATUSES is not a list of numbers"
                behaviour="--exit-statuses $statuses"
                ;;
            asyncssh-rawpty) behaviour="--no-line-editor" ;;
            asyncssh-disconnect) behaviour="--disconnect-on BF-GOING-DOWN" ;;
        esac
        (umask 077; printf '%s\n' "$password" > "$dir/standin_password")
        cat > "$run" <<EOF
#!/bin/sh
exec $PYTHON '$STANDIN' --port $port --host-key '$dir/host_ed25519_key' --authorized-keys '$dir/authorized_keys' --user '$user' --password-file '$dir/standin_password' --pidfile '$dir/sshd.pid' --path '$dir/bin:/usr/local/bin:/usr/bin:/bin' $behaviour 2>'$dir/sshd.log'
EOF
        ;;
    esac
    chmod 0755 "$run"

    cat > "$dir/sshd.env" <<EOF
SSHD_DIR=$dir
SSHD_KIND=$kind
SSHD_VARIANT=$variant
SSHD_RUN=$run
SSHD_HOST=127.0.0.1
SSHD_PORT=$port
SSHD_USER=$user
SSHD_OTHER_USER=$OTHER_USER
SSHD_PASSWORD=$password
SSHD_SUDO_PASSWORD=$sudo_password
SSHD_CONFIG=$dir/sshd_config
SSHD_LOG=$dir/sshd.log
SSHD_PIDFILE=$dir/sshd.pid
SSHD_KEY_PLAIN=$dir/id_plain
SSHD_KEY_CERT=$dir/id_cert
SSHD_KEY_STRANGER=$dir/id_stranger
SSHD_HOSTKEY_ED25519=$fp_ed
SSHD_HOSTKEY_ED25519_MD5=$fp_ed_md5
SSHD_HOSTKEY_RSA=$fp_rsa
SSHD_DATA=$data
SSHD_DATA_LOCAL=$data_local
SSHD_CHROOT=$chroot
SSHD_SUDOERS_D=$([ "$variant" != openssh-realsudo ] || echo "$dir/sudoers.d")
EOF
    chmod 0600 "$dir/sshd.env"
}

# write_sudoers DIR USER: the sudo set-up of openssh-realsudo, root's and
# read-only as sudo wants it, with the real sudo first on the account's PATH.
write_sudoers() {
    local dir="$1" user="$2"
    [ -x /usr/bin/sudo ] || die "/usr/bin/sudo is missing (scripts/install-deps.sh)"
    command -v unshare >/dev/null || die "unshare is missing"
    rm -f "$dir/bin/sudo"
    mkdir -p "$dir/sudo" /run/sudo /var/lib/sudo
    rm -rf "$dir/sudoers.d"
    mkdir -m 0755 "$dir/sudoers.d"
    chmod 0755 "$dir/sudo"
    cat > "$dir/sudo/sudoers" <<'EOF'
Defaults	env_reset
Defaults	mail_badpass
Defaults	secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
Defaults	use_pty
root	ALL=(ALL:ALL) ALL
%sudo	ALL=(ALL:ALL) ALL
@includedir /etc/sudoers.d
EOF
    printf '%s\tALL=(ALL:ALL) ALL\n' "$user" > "$dir/sudoers.d/test-account"
    chown root:root "$dir/sudo/sudoers" "$dir/sudoers.d" "$dir/sudoers.d/test-account"
    chmod 0440 "$dir/sudo/sudoers" "$dir/sudoers.d/test-account"
    visudo -c -q -f "$dir/sudoers.d/test-account" >/dev/null || die "visudo rejected the sudoers rule"
}

# add_authorized_key USER HOME PUBFILE: for servers that read the account's
# own ~/.ssh/authorized_keys (lines are kept, so that the servers of several
# test programs sharing the account all let it in).
add_authorized_key() {
    local user="$1" home="$2" pub="$3"
    install -d -o "$user" -m 0700 "$home/.ssh"
    exec 8>>"$STATE/lock"
    flock 8
    touch "$home/.ssh/authorized_keys"
    grep -qxF "$(cat "$pub")" "$home/.ssh/authorized_keys" || cat "$pub" >> "$home/.ssh/authorized_keys"
    chown "$user" "$home/.ssh/authorized_keys"
    chmod 0600 "$home/.ssh/authorized_keys"
    flock -u 8
    exec 8>&-
}

clean() {
    local dir="$1" chroot
    [ -f "$dir/sshd.env" ] || return 0
    chroot="$(sed -n 's/^SSHD_CHROOT=//p' "$dir/sshd.env")"
    case "$chroot" in
        "$STATE"/chroot-?*) rm -rf "$chroot" ;;
    esac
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
        [ $# -ge 3 ] && [ $# -le 4 ] || die "usage: $0 prepare DIR PORT [VARIANT]"
        prepare "$2" "$3" "${4:-openssh}"
        ;;
    start)
        [ $# -ge 2 ] && [ $# -le 4 ] || die "usage: $0 start DIR [PORT [VARIANT]]"
        port="${3:-}"
        [ -n "$port" ] || port="$(free_port)"
        prepare "$2" "$port" "${4:-openssh}"
        dir="$(cd "$2" && pwd)"
        setsid "$dir/run" </dev/null >/dev/null 2>&1 &
        wait_listening "$port" || { cat "$dir/sshd.log" >&2; die "the server did not start"; }
        echo "${4:-openssh} on 127.0.0.1:$port, details in $dir/sshd.env"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop DIR"
        dir="$(cd "$2" && pwd)"
        pidfile="$dir/sshd.pid"
        if [ -f "$pidfile" ]; then
            pid="$(cat "$pidfile")"
            # The number is our server's only while it runs (every server's
            # command line names this directory): once it has ended, the
            # number may already be another program's, which is left alone.
            ours() { tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$dir"; }
            if ours; then
                kill "$pid" 2>/dev/null || true
                for _ in $(seq 1 50); do ours || break; sleep 0.1; done
                if ours; then kill -9 "$pid" 2>/dev/null || true; fi
            fi
            rm -f "$pidfile"
        fi
        clean "$2"
        ;;
    clean)
        [ $# -eq 2 ] || die "usage: $0 clean DIR"
        clean "$2"
        ;;
    *)
        die "usage: $0 {prepare DIR PORT [VARIANT]|start DIR [PORT [VARIANT]]|stop DIR|clean DIR}"
        ;;
esac
