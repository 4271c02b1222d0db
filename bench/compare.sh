#!/usr/bin/env bash
# Our programs beside the OpenSSH tools, in one run, against one throwaway
# loopback sshd (scripts/test-sshd.sh) and one daemon on a private HOME:
#
#   command   one short command, warm    runbolt --server s0 true   | ssh over a ControlMaster
#   fleet     16 servers, warm           runbolt --servers s0..s15  | pdsh -f 16 over per-host ControlMasters
#   sync      FILES small files          shipcrate sync (first run) | rsync -a over a warm ControlMaster
#             sync, nothing changed      shipcrate sync (again)     | rsync -a (again)
#   upload    upload SIZE_MB MiB         shipcrate upload           | scp over a warm ControlMaster
#   download  download SIZE_MB MiB       shipcrate download         | scp over a warm ControlMaster
#   small     one SMALL_KB KiB upload    shipcrate upload per call  | scp per call over a ControlMaster
#             (also with --manifest)
#   queue     CLIENTS at once on one     runbolt processes, and     | as many ssh at once over one
#             profile                    clients that wait their turn  ControlMaster
#   profiles  one command with P stored  runbolt --server s0 true   | ssh with P hosts in its config
#             profiles, for each P
#
# Each pair runs interleaved (ours, theirs, ours, theirs ...) so that both
# see the same machine load; the table shows medians and ours/theirs. The
# floors beside them: the daemon's exec or upload request on an open
# session without any client process (one client, then 16 in parallel),
# and the raw ssh pipe for the transfers ("cat >/dev/null" and "cat FILE");
# sftp is shown for reference. Our transfers include the SHA-256 of the file
# on both sides, the peers' do not.
#
#   bench/compare.sh [OPTIONS] [BIN_DIR]
#     --rows LIST        rows to measure, comma-separated, of: command, fleet,
#                        sync, upload, download, small, queue, profiles
#                        (default all)
#     --files N          files of the sync rows (default 2000)
#     --size-mb N        size of the large transfers (default 200)
#     --small-kb N       size of the small upload (default 1)
#     --calls N          small uploads of each kind (default 100)
#     --clients N        clients at once on one profile (default 16)
#     --profiles LIST    stored profile counts, comma-separated (default
#                        257,10000)
#     --runs N           runs of each latency row (default 40)
# BIN_DIR holds daemon, runbolt, shipcrate, daemon_bench and queue_bench
# (default build/bin). The environment may set the same: ROWS, FILES,
# SIZE_MB, SMALL_KB, CALLS, CLIENTS, PROFILES, N; and FLEET_N (fleet and
# queue rounds, default 15), SYNC_N (first syncs, default 5), XFER_N (large
# transfers of each kind, default 7: they vary most from run to run).
# Needs root (or sudo) for the test sshd. Ports 22 and 19222 are never used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROWS="${ROWS:-command,fleet,sync,upload,download,small,queue,profiles}"
N="${N:-40}"
FLEET_N="${FLEET_N:-15}"
SYNC_N="${SYNC_N:-5}"
FILES="${FILES:-2000}"
SIZE_MB="${SIZE_MB:-200}"
XFER_N="${XFER_N:-7}"
SMALL_KB="${SMALL_KB:-1}"
CALLS="${CALLS:-100}"
CLIENTS="${CLIENTS:-16}"
PROFILES="${PROFILES:-257,10000}"
BIN_ARG=""
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --rows) ROWS="$2"; shift 2 ;;
        --files) FILES="$2"; shift 2 ;;
        --size-mb) SIZE_MB="$2"; shift 2 ;;
        --small-kb) SMALL_KB="$2"; shift 2 ;;
        --calls) CALLS="$2"; shift 2 ;;
        --clients) CLIENTS="$2"; shift 2 ;;
        --profiles) PROFILES="$2"; shift 2 ;;
        --runs) N="$2"; shift 2 ;;
        -h|--help) usage ;;
        -*) echo "unknown option $1" >&2; usage ;;
        *) BIN_ARG="$1"; shift ;;
    esac
done
for v in FILES SIZE_MB SMALL_KB CALLS CLIENTS N FLEET_N SYNC_N XFER_N; do
    [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive number, not '${!v}'" >&2; exit 2; }
done
[[ "$PROFILES" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "--profiles takes numbers separated by commas" >&2; exit 2; }
for r in ${ROWS//,/ }; do
    [[ " command fleet sync upload download small queue profiles " == *" $r "* ]] ||
        { echo "unknown row '$r'" >&2; exit 2; }
done
want() { [[ ",$ROWS," == *",$1,"* ]]; }
BIN="$(cd "${BIN_ARG:-$ROOT/build/bin}" && pwd)"
FLEET=16
for p in daemon runbolt shipcrate daemon_bench queue_bench; do [ -x "$BIN/$p" ] || { echo "no $p program in $BIN" >&2; exit 1; }; done
for p in ssh scp sftp pdsh rsync sha256sum; do
    command -v "$p" >/dev/null || { echo "$p is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
. "$ROOT/bench/common.sh"
bench_work_folder brk-compare
DAEMON_PID=""
cleanup() {
    set +e
    stop_bench_daemon "$WORK"
    $SUDO "$ROOT/scripts/test-sshd.sh" stop "$WORK/sshd"
    $SUDO rm -rf "$WORK"
}
trap cleanup EXIT

start_bench_sshd

# The peers: one ControlMaster per host alias s0..s15, all on the test server.
CFG="$WORK/ssh_config"
for i in $(seq 0 $((FLEET - 1))); do ssh_host_entry "s$i" 900; done > "$CFG"
for i in $(seq 0 $((FLEET - 1))); do ssh -F "$CFG" -fN "s$i"; done
export PDSH_RCMD_TYPE=ssh PDSH_SSH_ARGS="-F $CFG %h"

# Ours: profiles s0..s15 on the same server, one daemon.
write_profiles s "$FLEET" "$PORT" "$USER_" "$KEY" "$HOME/.brackenfold/servers.json"
start_bench_daemon "$WORK/daemon.out"
"${RB[@]}" --servers "$SERVERS" true >/dev/null   # every session warm
$SUDO mkdir -p "$DATA/bench"
$SUDO chown "$USER_" "$DATA/bench"

mbps() { awk -v us="$1" -v b="$2" 'BEGIN { printf "%.0f MB/s", b / us }'; }

declare -A R   # results: R[name] = median microseconds

echo "measuring (machine load before: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
TABLE=()
met() { awk -v r="$1" -v op="$2" -v g="$3" 'BEGIN { print ((op == "<=" ? r <= g : r >= g) ? "yes" : "no") }'; }
row() { TABLE+=("$(printf '| %s | %s | %s | %s | %s | %s %s | %s |' "$@")"); }
SECRET="$HOME/.brackenfold/ipc_secret"
dbench() { "$BIN/daemon_bench" "$HOME/.brackenfold/daemon.sock" "$SECRET" 127.0.0.1 "$PORT" "$USER_" \
    "$(val SSHD_PASSWORD)" "$@"; }
dbench "$FLEET" 1 >/dev/null   # its sessions warm
# The daemon's exec request alone on an open connection (median of N); no
# client program starts.
floor1=""
exec_floor() { [ -n "$floor1" ] || floor1="$(dbench 1 "$N" | sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p')"; }

# 1. One short command on a warm session.
if want command; then
    pair one_ours one_ssh "$N" '"${RB[@]}" --server s0 true' 'ssh -F "$CFG" s0 true'
    exec_floor
    r=$(ratio "${R[one_ours]}" "${R[one_ssh]}")
    row "one short command, warm (\`runbolt --server s0 true\`)" "$(ms "${R[one_ours]}")" \
        "ssh + ControlMaster $(ms "${R[one_ssh]}")" "$r" "daemon exec request ${floor1} ms" "≤" 0.6 "$(met "$r" "<=" 0.6)"
    # Against its floor: that exec request sent in-process plus the start
    # of a program that does nothing, beside runbolt's own start, ping,
    # connect and exit. All three take turns, so that the floor sees the
    # same machine as ours: a floor taken in one hot burst at another
    # moment is a different machine's.
    : > "$WORK/floor_exec.t"
    pair floor_ours true_start "$N" '"${RB[@]}" --server s0 true' \
        '/bin/true; dbench 1 1 | sed -n "s/.*p50_ms=\([0-9.]*\).*/\1/p" >> "$WORK/floor_exec.t"'
    floor_turns=$(median < "$WORK/floor_exec.t")
    floor_cmd=$(awk -v f="$floor_turns" -v t="${R[true_start]}" 'BEGIN { printf "%.2f", f + t / 1000 }')
    r=$(awk -v a="${R[floor_ours]}" -v f="$floor_cmd" 'BEGIN { printf "%.2f", a / 1000 / f }')
    row "the same against its floor (ratio: ours / floor)" "$(ms "${R[floor_ours]}")" "start of /bin/true $(ms "${R[true_start]}")" "$r" \
        "exec request ${floor_turns} ms + start of /bin/true = ${floor_cmd} ms" "≤" 1.25 "$(met "$r" "<=" 1.25)"
fi

# 2. The same on 16 servers. Floor: 16 clients of one process each
# connecting and running one command in parallel (median wall time of
# FLEET_N such runs).
if want fleet; then
    floor16="$(for _ in $(seq 1 "$FLEET_N"); do dbench "$FLEET" 1 | sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p'; done |
        awk '{print $1 * 1000}' | median)"
    pair fleet_ours fleet_pdsh "$FLEET_N" '"${RB[@]}" --servers "$SERVERS" true' 'pdsh -f $FLEET -w "$SERVERS" true'
    r=$(ratio "${R[fleet_ours]}" "${R[fleet_pdsh]}")
    row "the same to $FLEET servers, warm (\`runbolt --servers …\`)" "$(ms "${R[fleet_ours]}")" \
        "pdsh -f $FLEET over ControlMasters $(ms "${R[fleet_pdsh]}")" "$r" "$FLEET parallel exec requests ${floor16} ms" \
        "≤" 0.2 "$(met "$r" "<=" 0.2)"
fi

# CPU time (ms) used so far by the test account's SFTP servers and its
# connection processes (server_cpu): the server's share of our syncs, which
# no client can go below; the two work side by side, so the larger one is
# the floor.
cpu_delta() {  # cpu_delta "BEFORE" "AFTER" RUNS -> per-run CPU of the two
    awk -v b="$1" -v a="$2" -v n="$3" 'BEGIN { split(b, x); split(a, y);
        printf "server CPU per run: SFTP server %.0f ms, connection %.0f ms", (y[1] - x[1]) / n, (y[2] - x[2]) / n }'
}

# 3 and 4. Directory sync of FILES small files (100 per directory).
if want sync; then
    TREE="$WORK/tree"
    mkdir -p "$TREE"
    for ((i = 0; i < FILES; i++)); do
        d="$TREE/d$((i / 100))"
        [ -d "$d" ] || mkdir "$d"
        head -c $((200 + (i * 7919) % 3800)) /dev/urandom > "$d/f$i.txt"
    done
    : > "$WORK/sync_ours.t"; : > "$WORK/sync_rsync.t"
    c_sync=0
    for i in $(seq 1 "$SYNC_N"); do
        c0="$(server_cpu "$USER_")"
        T="$WORK/sync_ours.t"; timed "${SC[@]}" sync "$TREE" "$DATA/bench/ours$i"
        c1="$(server_cpu "$USER_")"
        c_sync=$(awk -v t="$c_sync" -v b="$c0" -v a="$c1" 'BEGIN { split(b, x); split(a, y); split(t, z, ","); printf "%d,%d", z[1] + y[1] - x[1], z[2] + y[2] - x[2] }')
        T="$WORK/sync_rsync.t"; timed rsync -a -e "ssh -F $CFG" "$TREE/" "s0:$DATA/bench/rsync$i/"
    done
    R[sync_ours]=$(median < "$WORK/sync_ours.t")
    R[sync_rsync]=$(median < "$WORK/sync_rsync.t")
    floor_sync="$(cpu_delta "0 0" "${c_sync/,/ }" "$SYNC_N")"
    c0="$(server_cpu "$USER_")"
    for _ in $(seq 1 "$N"); do "${SC[@]}" sync "$TREE" "$DATA/bench/ours1" >/dev/null 2>&1; done
    floor_same="$(cpu_delta "$c0" "$(server_cpu "$USER_")" "$N")"
    pair same_ours same_rsync "$N" '"${SC[@]}" sync "$TREE" "$DATA/bench/ours1"' \
        'rsync -a -e "ssh -F $CFG" "$TREE/" "s0:$DATA/bench/rsync1/"'
    ssh -F "$CFG" s0 "rm -rf '$DATA'/bench/ours* '$DATA'/bench/rsync*"
    r=$(ratio "${R[sync_ours]}" "${R[sync_rsync]}")
    row "sync $FILES small files, first run" "$(ms "${R[sync_ours]}")" "rsync -a over a ControlMaster $(ms "${R[sync_rsync]}")" \
        "$r" "$floor_sync" "≤" 0.5 "$(met "$r" "<=" 0.5)"
    r=$(ratio "${R[same_ours]}" "${R[same_rsync]}")
    row "sync, nothing changed" "$(ms "${R[same_ours]}")" "rsync $(ms "${R[same_rsync]}")" "$r" "$floor_same" "≤" 0.3 \
        "$(met "$r" "<=" 0.3)"
fi

# 5 and 6. Upload and download of SIZE_MB MiB.
if want upload || want download; then
    BIG="$WORK/big.bin"
    head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$BIG"
    BYTES=$((SIZE_MB * 1024 * 1024))
    RB_="$DATA/bench/big"
    for k in up_ours up_scp up_sftp up_pipe up_cpu down_ours down_scp down_sftp down_pipe down_cpu; do : > "$WORK/$k.t"; done
    # CPU time (ms) the daemon has used so far: its share of a transfer.
    daemon_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); print int((f[12] + f[13]) * 1000 / hz) }' \
        "/proc/$DAEMON_PID/stat"; }
    for i in $(seq 1 "$XFER_N"); do
        c0="$(daemon_cpu)"
        T="$WORK/up_ours.t"; timed "${SC[@]}" upload "$BIG" "$RB_.ours"
        echo $(( $(daemon_cpu) - c0 )) >> "$WORK/up_cpu.t"
        T="$WORK/up_scp.t"; timed scp -q -F "$CFG" "$BIG" "s0:$RB_.scp"
        if want upload; then
            T="$WORK/up_sftp.t"; timed sftp -q -F "$CFG" -b - s0 <<<"put $BIG $RB_.sftp"
            T="$WORK/up_pipe.t"; timed sh -c 'ssh -F "$1" s0 "cat >/dev/null" < "$2"' - "$CFG" "$BIG"
        fi
        if want download; then
            c0="$(daemon_cpu)"
            T="$WORK/down_ours.t"; timed "${SC[@]}" download "$RB_.ours" "$WORK/back.ours"
            echo $(( $(daemon_cpu) - c0 )) >> "$WORK/down_cpu.t"
            T="$WORK/down_scp.t"; timed scp -q -F "$CFG" "s0:$RB_.scp" "$WORK/back.scp"
            T="$WORK/down_sftp.t"; timed sftp -q -F "$CFG" -b - s0 <<<"get $RB_.scp $WORK/back.sftp"
            T="$WORK/down_pipe.t"; timed sh -c 'ssh -F "$1" s0 "cat $2" > "$3"' - "$CFG" "$RB_.scp" "$WORK/back.pipe"
        fi
        rm -f "$WORK"/back.*
        ssh -F "$CFG" s0 "rm -f '$RB_'.*"
    done
    for k in up_ours up_scp up_sftp up_pipe down_ours down_scp down_sftp down_pipe; do R[$k]=$(median < "$WORK/$k.t"); done
    rm -f "$BIG"
    # A transfer row: DIR (up or down), label, pipe label, goal against scp.
    # Rates: ratio = ours / theirs (higher is better).
    xfer_row() {
        local d="$1" r p
        r=$(ratio "${R[${d}_scp]}" "${R[${d}_ours]}")
        p=$(ratio "${R[${d}_pipe]}" "${R[${d}_ours]}")
        row "$2" "$(mbps "${R[${d}_ours]}" "$BYTES")" "scp over a ControlMaster $(mbps "${R[${d}_scp]}" "$BYTES")" "$r" \
            "pipe \`$3\` $(mbps "${R[${d}_pipe]}" "$BYTES") (ours: $p of it)" "≥" "$4 and ≥ 0.85 of the pipe" \
            "$( [ "$(met "$r" ">=" "$4")" = yes ] && met "$p" ">=" 0.85 || echo no)"
    }
    want upload && xfer_row up "upload $SIZE_MB MiB incl. SHA-256 both sides (daemon CPU $(median < "$WORK/up_cpu.t") ms)" \
        "cat >/dev/null" 2.0
    want download && xfer_row down "download $SIZE_MB MiB incl. SHA-256 (daemon CPU $(median < "$WORK/down_cpu.t") ms)" "cat FILE" 1.1
fi

# 7. One small upload per call, checked on both sides, against scp per
# call; once more with the deploy manifest written. Floor: the daemon's
# upload request alone on an open connection (no client program).
if want small; then
    SMALL="$WORK/small.bin"
    head -c $((SMALL_KB * 1024)) /dev/urandom > "$SMALL"
    R_="$DATA/bench/small"
    pair small_ours small_scp "$CALLS" '"${SC[@]}" upload "$SMALL" "$R_.ours"' 'scp -q -F "$CFG" "$SMALL" "s0:$R_.scp"'
    pair smallm_ours smallm_scp "$CALLS" '"${SC[@]}" upload --manifest "$WORK/manifest.json" "$SMALL" "$R_.ours"' \
        'scp -q -F "$CFG" "$SMALL" "s0:$R_.scp"'
    floor_small="$(dbench 1 "$CALLS" upload "$SMALL" "$R_.floor" | sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p')"
    ssh -F "$CFG" s0 "rm -f '$R_'.*"
    r=$(ratio "${R[small_ours]}" "${R[small_scp]}")
    row "one $SMALL_KB KiB upload per call, SHA-256 both sides" "$(ms "${R[small_ours]}")" \
        "scp over a ControlMaster $(ms "${R[small_scp]}")" "$r" "daemon upload request ${floor_small} ms" "≤" 1.0 \
        "$(met "$r" "<=" 1.0)"
    r=$(ratio "${R[smallm_ours]}" "${R[smallm_scp]}")
    row "the same with \`--manifest\`" "$(ms "${R[smallm_ours]}")" "scp $(ms "${R[smallm_scp]}")" "$r" \
        "daemon upload request ${floor_small} ms" "≤" 1.0 "$(met "$r" "<=" 1.0)"
fi

# 8. CLIENTS at once on one profile, FLEET_N rounds: the time until the
# last one has its answer and the longest any one took. runbolt asks for
# the server without waiting, so all but the first may be refused
# (SESSION_BUSY); clients that ask to wait (queue_bench: exec requests with
# "wait", one client every 5 ms) are served one after another in the order
# they asked. ssh runs them side by side over one ControlMaster.
if want queue; then
    # One round of CLIENTS copies of a command started at once; prints
    # "total_us longest_us failed".
    at_once() {
        local i t0 t1 pids=()
        rm -f "$WORK"/q.*
        t0=$(now_us)
        for i in $(seq 1 "$CLIENTS"); do
            (
                a=$(now_us)
                if "$@" >/dev/null 2>&1; then f=0; else f=1; fi
                b=$(now_us)
                echo "$((b - a)) $f" > "$WORK/q.$i"
            ) &
            pids+=($!)
        done
        wait "${pids[@]}"
        t1=$(now_us)
        cat "$WORK"/q.* | awk -v tot=$((t1 - t0)) '{ if ($1 > m) m = $1; f += $2 } END { print tot, m, f }'
    }
    : > "$WORK/q_rb"; : > "$WORK/q_ssh"; : > "$WORK/q_wait"
    for _ in $(seq 1 "$FLEET_N"); do
        at_once "${RB[@]}" --server s0 true >> "$WORK/q_rb"
        at_once ssh -F "$CFG" s0 true >> "$WORK/q_ssh"
        "$BIN/queue_bench" "$HOME/.brackenfold/daemon.sock" "$SECRET" s0 "$CLIENTS" true >> "$WORK/q_wait" ||
            echo "bench: some waiting clients failed" >&2
    done
    col() { awk -v c="$1" '{ print $c }' "$2" | median; }
    exec_floor
    q_floor=$(awk -v f="$floor1" -v n="$CLIENTS" 'BEGIN { printf "%.0f", f * n }')
    sshq="$CLIENTS ssh at once over one ControlMaster: all $(ms "$(col 1 "$WORK/q_ssh")"), longest $(ms "$(col 2 "$WORK/q_ssh")")"
    r=$(ratio "$(col 1 "$WORK/q_rb")" "$(col 1 "$WORK/q_ssh")")
    row "$CLIENTS \`runbolt --server s0 true\` at once on one profile" \
        "all $(ms "$(col 1 "$WORK/q_rb")"), longest $(ms "$(col 2 "$WORK/q_rb")"); refused (busy): $(col 3 "$WORK/q_rb") of $CLIENTS" \
        "$sshq" "$r" "–" "" "–" "–"
    wait_total=$(awk '{ sub("total_ms=", "", $3); print $3 * 1000 }' "$WORK/q_wait" | median)
    wait_long=$(awk '{ sub("longest_ms=", "", $4); print $4 * 1000 }' "$WORK/q_wait" | median)
    in_order=$(awk '{ sub("pairs_in_order=", "", $6); split($6, f, "/"); printf "%.0f\n", 100 * f[1] / f[2] }' "$WORK/q_wait" | median)
    r=$(ratio "$wait_total" "$(col 1 "$WORK/q_ssh")")
    row "$CLIENTS clients at once on one profile, each waiting its turn" \
        "all $(ms "$wait_total"), longest $(ms "$wait_long"); pairs served in the order they asked: $in_order %" \
        "$sshq" "$r" "$CLIENTS exec requests one after another ${q_floor} ms" "" "–" "–"
fi

# 9. One command with P stored profiles, for each P, against ssh with P
# hosts in its configuration (all on the same server and master).
if want profiles; then
    STORE="$HOME/.brackenfold/servers.json"
    cp "$STORE" "$WORK/servers.small"
    for P in ${PROFILES//,/ }; do
        write_profiles s "$P" "$PORT" "$USER_" "$KEY" "$WORK/servers.new"
        mv "$WORK/servers.new" "$STORE"
        for i in $(seq 0 $((P - 1))); do
            printf 'Host s%d\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  ControlMaster auto\n  ControlPath %s/cm-%%n\n  ControlPersist 900\n' \
                "$i" "$PORT" "$USER_" "$KEY" "$WORK"
        done > "$WORK/ssh_config.$P"
        pair "prof${P}_ours" "prof${P}_ssh" "$N" '"${RB[@]}" --server s0 true' 'ssh -F "$WORK/ssh_config.$P" s0 true'
        r=$(ratio "${R[prof${P}_ours]}" "${R[prof${P}_ssh]}")
        row "one short command with $P stored profiles" "$(ms "${R[prof${P}_ours]}")" \
            "ssh with $P hosts in its config, ControlMaster $(ms "${R[prof${P}_ssh]}")" "$r" \
            "$( [ -n "${R[one_ours]:-}" ] && echo "the same with $FLEET profiles $(ms "${R[one_ours]}")" || echo "–")" "" "–" "–"
    done
    cp "$WORK/servers.small" "$STORE"
fi

# The table. Times: ratio = ours / theirs (lower is better).
echo
echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) after the run."
echo
echo "| work | ours | peer | ratio | floor | goal | met |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${TABLE[@]}"
echo
echo "Medians of $N runs (rows of one command, an unchanged sync, stored profiles), $FLEET_N (16 servers; clients" \
    "at once), $SYNC_N (first sync), $XFER_N (large transfers) and $CALLS (small uploads)."
ref=()
want upload && ref+=("upload $(mbps "${R[up_sftp]}" "$BYTES")")
want download && ref+=("download $(mbps "${R[down_sftp]}" "$BYTES")")
[ ${#ref[@]} -gt 0 ] && echo "For reference: sftp $(IFS=,; echo "${ref[*]}" | sed 's/,/, /')."
exit 0
