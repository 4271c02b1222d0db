# Helpers shared by the benchmark scripts and scripts/main-job.sh (sourced).

# A fresh work folder /tmp/NAME.XXXXXX in WORK with a private HOME (its
# .brackenfold and .ssh private), SUDO for the test sshd, and the bench
# account for scripts/test-sshd.sh.
bench_work_folder() {
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
    chmod 0755 "$WORK"
    export HOME="$WORK/home"
    mkdir -p "$HOME/.brackenfold" "$HOME/.ssh"
    chmod 0700 "$HOME/.brackenfold" "$HOME/.ssh"
    export BRK_TEST_SSH_USER="${BRK_TEST_SSH_USER:-brkbench}"
}

# A free TCP port on 127.0.0.1, never 22 or 19222.
free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$(( 20000 + RANDOM % 40000 ))
        [ "$p" = 19222 ] && continue
        ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
    done
    echo "no free port found" >&2
    return 1
}

# Writes the profile store FILE with profiles PREFIX0 .. PREFIX(COUNT-1), all
# on $BENCH_HOST (default 127.0.0.1):PORT as USER with the key KEY.
write_profiles() {
    local prefix="$1" count="$2" port="$3" user="$4" key="$5" file="$6" i
    {
        printf '{\n'
        for i in $(seq 0 $((count - 1))); do
            [ "$i" -gt 0 ] && printf ',\n'
            printf '  "%s%d": {"name": "%s%d", "host": "%s", "port": %d, "username": "%s", "identity_file": "%s"}' \
                "$prefix" "$i" "$prefix" "$i" "${BENCH_HOST:-127.0.0.1}" "$port" "$user" "$key"
        done
        printf '\n}\n'
    } > "$file"
    chmod 0600 "$file"
}

# Starts the throwaway loopback sshd in $WORK/sshd (as $SUDO, for the account
# $BRK_TEST_SSH_USER) and sets PORT, USER_ and DATA from its sshd.env, and
# KEY, a copy of the account's key readable by us; val NAME reads any other
# value of sshd.env.
start_bench_sshd() {
    $SUDO env BRK_TEST_SSH_USER="$BRK_TEST_SSH_USER" "$ROOT/scripts/test-sshd.sh" start "$WORK/sshd" "$(free_port)" >/dev/null
    SSHD_ENV="$($SUDO cat "$WORK/sshd/sshd.env")"
    SSHD_PID="$($SUDO cat "$(val SSHD_PIDFILE)")"
    PORT="$(val SSHD_PORT)"
    USER_="$(val SSHD_USER)"
    DATA="$(val SSHD_DATA)"
    KEY="$WORK/key"
    $SUDO cat "$(val SSHD_KEY_PLAIN)" > "$KEY"
    chmod 0600 "$KEY"
}
val() { printf '%s\n' "$SSHD_ENV" | sed -n "s/^$1=//p"; }

# The ssh_config entry of host alias NAME on the test server ($BENCH_HOST,
# default 127.0.0.1), with a
# ControlMaster under $WORK kept PERSIST seconds.
ssh_host_entry() {
    cat <<EOF
Host $1
  HostName ${BENCH_HOST:-127.0.0.1}
  Port $PORT
  User $USER_
  IdentityFile $KEY
  IdentitiesOnly yes
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  ControlMaster auto
  ControlPath $WORK/cm-%n
  ControlPersist $2
EOF
}

# CPU milliseconds used so far by the account USER's SFTP servers (the
# processes serving the subsystem, as sftp-server or internal-sftp runs
# them: children of a connection process; those that ended count through
# their parent's reaped children) and by its connection processes
# (ciphers, channels): "SFTP CONNECTION". Only those of this script's sshd
# (SSHD_PID) count: another benchmark run meanwhile on the same account has
# its own.
server_cpu() {
    local pid
    for pid in $(pgrep -u "$1" -x 'sftp-server|sshd' | ours_of_sshd); do cat "/proc/$pid/stat" 2>/dev/null; echo; done |
        awk -v hz="$(getconf CLK_TCK)" 'NF {
            o = index($0, "("); e = index($0, ") "); c = substr($0, o + 1, e - o - 1)
            split(substr($0, e + 2), f, " "); pid = $1 + 0
            comm[pid] = c; parent[pid] = f[2] + 0; t[pid] = (f[12] + f[13]) * 1000 / hz
            reaped[pid] = (f[14] + f[15]) * 1000 / hz
        } END {
            for (p in t) if (comm[p] == "sftp-server" || (parent[p] in comm)) s += t[p]; else { d += t[p]; s += reaped[p] }
            printf "%d %d\n", s, d
        }'
}

# The PIDs read (one a line) that descend from SSHD_PID; all of them where
# it is not set.
ours_of_sshd() {
    if [ -z "${SSHD_PID:-}" ]; then cat; return; fi
    awk -v root="$SSHD_PID" 'FNR == NR { parent[$1] = $2; next }
        { p = $1; while (p != "" && p != root && p > 1) p = parent[p]; if (p == root) print $1 }' \
        <(ps -e -o pid= -o ppid=) -
}

# Microseconds since the epoch, without a process.
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }
# Runs "$@" once and appends its time in microseconds to the file $T; what
# it prints goes to $TIMED_OUT (default: nowhere), its errors to
# $WORK/last.err.
T=""
TIMED_OUT=/dev/null
timed() {
    local t0 t1
    t0=$(now_us)
    "$@" >"$TIMED_OUT" 2>"$WORK/last.err" || { echo "bench: failed: $*" >&2; cat "$WORK/last.err" >&2; exit 1; }
    t1=$(now_us)
    echo $((t1 - t0)) >> "$T"
}

# A tree of N files, PER per directory (default 100), 200 B to 4 KB each.
make_tree() {
    perl -e '
        my ($root, $n, $per) = @ARGV;
        open(my $rnd, "<", "/dev/urandom") or die;
        for my $i (0 .. $n - 1) {
            my $d = "$root/d" . int($i / $per);
            mkdir $d unless -d $d;
            my $len = 200 + ($i * 7919) % 3800;
            read($rnd, my $buf, $len) == $len or die;
            open(my $f, ">", "$d/f$i.txt") or die; print $f $buf; close $f;
        }' "$1" "$2" "${3:-100}"
}

# Starts the daemon of $BIN on a free port for $FLEET profiles, its output
# in LOG, and waits (20 s at most) until it has its socket and secret in
# $HOME/.brackenfold: DAEMON_PID is its PID; SERVERS (s0,...) the profiles,
# RB and SC the runbolt and shipcrate (on s0) commands of the benchmarks.
start_bench_daemon() {  # start_bench_daemon LOG
    "$BIN/daemon" --port "$(free_port)" --max-sessions $((2 * FLEET + 8)) --log-level WARNING >"$1" 2>&1 &
    DAEMON_PID=$!
    for _ in $(seq 1 400); do
        [ -S "$HOME/.brackenfold/daemon.sock" ] && [ -s "$HOME/.brackenfold/ipc_secret" ] && break
        sleep 0.05
    done
    SERVERS="$(seq -s, -f 's%g' 0 $((FLEET - 1)))"
    RB=("$BIN/runbolt" --client-id bench)
    SC=("$BIN/shipcrate" --client-id bench --server s0)
}

# Ends that daemon and the peers' ControlMasters s0..s(FLEET-1) of DIR
# (their sockets and ssh_config there); for a trap, so it never fails.
stop_bench_daemon() {  # stop_bench_daemon DIR
    local i
    [ -n "${DAEMON_PID:-}" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
    for i in $(seq 0 $((FLEET - 1))); do
        [ -S "$1/cm-s$i" ] && ssh -F "$1/ssh_config" -O exit "s$i" 2>/dev/null
    done
    return 0
}

ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Runs two commands RUNS times interleaved (A, B, A, B ...), their times in
# NAME.t files of $PAIR_DIR (default $WORK), and sets R[NAME_A] and
# R[NAME_B] (declare -A R first) to the medians in microseconds.
pair() {  # pair NAME_A NAME_B RUNS CMD_A CMD_B (commands as strings, run by eval)
    local a="$1" b="$2" runs="$3" ca="$4" cb="$5" i dir="${PAIR_DIR:-$WORK}"
    : > "$dir/$a.t"; : > "$dir/$b.t"
    for i in $(seq 1 "$runs"); do
        T="$dir/$a.t"; eval "timed $ca"
        T="$dir/$b.t"; eval "timed $cb"
    done
    R[$a]=$(median < "$dir/$a.t")
    R[$b]=$(median < "$dir/$b.t")
}
