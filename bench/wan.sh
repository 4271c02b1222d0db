#!/usr/bin/env bash
# Our programs beside the OpenSSH tools over a link with a real round trip:
# the daemon, our clients and every peer in one network namespace, the
# test sshd in another, joined through a third one holding two bridges, a
# vde_switch hub and a wirefilter that delays each direction by half the
# round trip (this kernel has no netem); loss comes from nftables on the
# server's side (the same share dropped in each direction). The hub and the
# filter get socket buffers of a router's size (bench/link_buffers.c) and
# the taps a queue of 10,000 packets, so that the link drops nothing of its
# own; what it still dropped is shown under each table.
#
#   bench/wan.sh [OPTIONS] [BIN_DIR]
#     --links LIST     link settings, comma-separated, each RTT_MS or
#                      RTT_MS/LOSS_PERCENT (default 20,100,20/1)
#     --jitter MS      random variation of each direction's delay (default 0)
#     --rows LIST      rows, comma-separated, of: upload, download, sync,
#                      command, fleet, small, outage (default all)
#     --files LIST     file counts of the first syncs (default 2000,20000);
#                      the changed and unchanged syncs use the first
#     --size-mb N      size of the large transfers (default 200)
#     --runs N         runs of each latency row (default 10)
# The environment may set the same: LINKS, JITTER, ROWS, FILES, SIZE_MB, N;
# and XFER_N (large transfers of each kind, default 3), SYNC_N (syncs of
# each kind, default 3), FLEET_N (fleet rounds, default 10), OUTAGE_S (the
# outage row's outage, default 30 s).
# Each pair runs interleaved (ours, theirs, ours ...); the table shows
# medians, ours/theirs and round trips (the median time over the measured
# round trip of the idle link). The RTT is measured idle and under load
# (ping during our first upload) and shown above each table.
# Needs root (network namespaces, the test sshd), vde2 and nftables
# (scripts/install-deps.sh). Uses the namespaces wan-c, wan-s and wan-l and
# the addresses 10.45.0.1 (client) and 10.45.0.2 (server) only; all are
# removed when the script ends.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
LINKS="${LINKS:-20,100,20/1}"
JITTER="${JITTER:-0}"
ROWS="${ROWS:-upload,download,sync,command,fleet,small,outage}"
FILES="${FILES:-2000,20000}"
SIZE_MB="${SIZE_MB:-200}"
N="${N:-10}"
XFER_N="${XFER_N:-3}"
SYNC_N="${SYNC_N:-3}"
FLEET_N="${FLEET_N:-10}"
OUTAGE_S="${OUTAGE_S:-30}"
BIN_ARG=""
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --links) LINKS="$2"; shift 2 ;;
        --jitter) JITTER="$2"; shift 2 ;;
        --rows) ROWS="$2"; shift 2 ;;
        --files) FILES="$2"; shift 2 ;;
        --size-mb) SIZE_MB="$2"; shift 2 ;;
        --runs) N="$2"; shift 2 ;;
        -h|--help) usage ;;
        -*) echo "unknown option $1" >&2; usage ;;
        *) BIN_ARG="$1"; shift ;;
    esac
done
for v in SIZE_MB N XFER_N SYNC_N FLEET_N OUTAGE_S; do
    [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$v must be a positive number, not '${!v}'" >&2; exit 2; }
done
[[ "$JITTER" =~ ^[0-9]+$ ]] || { echo "--jitter takes a number of milliseconds" >&2; exit 2; }
[[ "$FILES" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || { echo "--files takes numbers separated by commas" >&2; exit 2; }
[[ "$LINKS" =~ ^[1-9][0-9]*(/[0-9]+(\.[0-9]+)?)?(,[1-9][0-9]*(/[0-9]+(\.[0-9]+)?)?)*$ ]] ||
    { echo "--links takes RTT_MS or RTT_MS/LOSS_PERCENT, separated by commas" >&2; exit 2; }
for r in ${ROWS//,/ }; do
    [[ " upload download sync command fleet small outage " == *" $r "* ]] || { echo "unknown row '$r'" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "bench/wan.sh needs root (network namespaces)" >&2; exit 1; }
BIN="$(cd "${BIN_ARG:-$ROOT/build/bin}" && pwd)"
for p in daemon runbolt shipcrate; do [ -x "$BIN/$p" ] || { echo "no $p program in $BIN" >&2; exit 1; }; done
for p in ssh scp pdsh rsync ip nft vde_switch wirefilter ping cc; do
    command -v "$p" >/dev/null || { echo "$p is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
for ns in wan-c wan-s wan-l; do
    [ -e "/run/netns/$ns" ] && { echo "namespace $ns exists: another run, or one that did not clean up" >&2; exit 1; }
done

. "$ROOT/bench/common.sh"
bench_work_folder brk-wan
export BENCH_HOST=10.45.0.2
CLIENT_NS=wan-c SERVER_NS=wan-s LINK_NS=wan-l
inl() { ip netns exec "$LINK_NS" "$@"; }

ROWS_PID=""
cleanup() {
    set +e
    [ -n "$ROWS_PID" ] && kill "$ROWS_PID" 2>/dev/null && wait "$ROWS_PID" 2>/dev/null
    stop_wirefilter
    [ -s "$WORK/vde.pid" ] && kill "$(cat "$WORK/vde.pid")" 2>/dev/null
    [ -f "$WORK/sshd/sshd.pid" ] && "$ROOT/scripts/test-sshd.sh" stop "$WORK/sshd"
    "$ROOT/scripts/test-sshd.sh" clean "$WORK/sshd" 2>/dev/null
    for ns in "$CLIENT_NS" "$SERVER_NS" "$LINK_NS"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The wirefilter runs under a shell of its own session, its standard input
# held open (it ends at end of input); stopped by that session's group.
stop_wirefilter() {
    if [ -s "$WORK/wf.pid" ]; then
        kill -- "-$(cat "$WORK/wf.pid")" 2>/dev/null
        for _ in $(seq 1 50); do kill -0 "$(cat "$WORK/wf.pid")" 2>/dev/null || break; sleep 0.1; done
        rm -f "$WORK/wf.pid"
    fi
}
start_wirefilter() {  # start_wirefilter ONE_WAY_MS
    local d="$1"
    [ "$JITTER" -gt 0 ] && d="$1+$JITTER"
    inl setsid -f sh -c 'echo $$ > "$1"; sleep infinity | exec env LD_PRELOAD="$4" wirefilter -v "$2:tap://wan-tb" -d "$3"' \
        - "$WORK/wf.pid" "$WORK/vde" "$d" "$LINK_BUFFERS" </dev/null >"$WORK/wirefilter.log" 2>&1
    for _ in $(seq 1 100); do [ -s "$WORK/wf.pid" ] && break; sleep 0.05; done
}
# Packets the link's own programs lost since the last call: those its taps'
# queues refused, and those that went into the hub and the filter at one
# tap and never came out at the other (the loss asked, nftables', is not
# among them).
LINK_SEEN=(0 0 0 0 0 0)
link_dropped() {
    local now d=(0 0 0 0 0 0) i
    # Per tap: packets its program wrote, packets it was given, and refused.
    now=($(for t in wan-ta wan-tb; do inl ip -s -o link show "$t"; done | sed 's/\\//g' |
        awk '{ for (i = 1; i <= NF; i++) { if ($i == "RX:") r = $(i + 8); if ($i == "TX:") { t = $(i + 8); q = $(i + 10) } }
               printf "%s %s %s ", r, t, q }'))
    for i in 0 1 2 3 4 5; do d[i]=$((now[i] - LINK_SEEN[i])); done
    LINK_SEEN=("${now[@]}")
    echo "The link itself dropped: toward the server $((d[1] - d[3] + d[2])) of $((d[1] + d[2])) packets," \
        "toward the client $((d[4] - d[0] + d[5])) of $((d[4] + d[5])) (of those, the taps' queues $((d[2] + d[5])))."
}
set_loss() {  # set_loss PERCENT: that share of packets dropped each way
    ip netns exec "$SERVER_NS" nft delete table inet wan_loss 2>/dev/null || true
    awk -v p="$1" 'BEGIN { exit !(p > 0) }' || return 0
    local per10k
    per10k=$(awk -v p="$1" 'BEGIN { printf "%d", p * 100 }')
    ip netns exec "$SERVER_NS" nft -f - <<EOF
table inet wan_loss {
    chain in { type filter hook input priority 0; policy accept; iifname "wan-s0" numgen random mod 10000 < $per10k drop; }
    chain out { type filter hook output priority 0; policy accept; oifname "wan-s0" numgen random mod 10000 < $per10k drop; }
}
EOF
}

# The link: client veth -- bridge wan-brc + tap wan-ta -- vde_switch hub --
# wirefilter -- tap wan-tb + bridge wan-brs -- server veth.
for ns in "$CLIENT_NS" "$SERVER_NS" "$LINK_NS"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add wan-c0 netns "$CLIENT_NS" type veth peer name wan-c1 netns "$LINK_NS"
ip link add wan-s0 netns "$SERVER_NS" type veth peer name wan-s1 netns "$LINK_NS"
ip -n "$CLIENT_NS" addr add 10.45.0.1/24 dev wan-c0
ip -n "$SERVER_NS" addr add 10.45.0.2/24 dev wan-s0
for t in wan-ta wan-tb; do inl ip tuntap add dev "$t" mode tap; inl ip link set "$t" txqueuelen 10000; done
inl ip link add wan-brc type bridge
inl ip link add wan-brs type bridge
inl ip link set wan-c1 master wan-brc
inl ip link set wan-ta master wan-brc
inl ip link set wan-s1 master wan-brs
inl ip link set wan-tb master wan-brs
for l in wan-c1 wan-s1 wan-ta wan-tb wan-brc wan-brs; do inl ip link set "$l" up; done
ip -n "$CLIENT_NS" link set wan-c0 up
ip -n "$SERVER_NS" link set wan-s0 up
LINK_BUFFERS="$WORK/link_buffers.so"
cc -O2 -shared -fPIC -o "$LINK_BUFFERS" "$ROOT/bench/link_buffers.c" -ldl
inl env LD_PRELOAD="$LINK_BUFFERS" vde_switch --daemon --hub --tap wan-ta --sock "$WORK/vde" --pidfile "$WORK/vde.pid" </dev/null >"$WORK/vde.log" 2>&1
for _ in $(seq 1 100); do [ -S "$WORK/vde/ctl" ] && break; sleep 0.05; done
start_wirefilter 0
ip netns exec "$CLIENT_NS" ping -q -c 1 -W 10 10.45.0.2 >/dev/null || { echo "the link does not carry packets" >&2; exit 1; }

# The server, on the server's address in its namespace.
BRK_TEST_SSH_USER="$BRK_TEST_SSH_USER" "$ROOT/scripts/test-sshd.sh" prepare "$WORK/sshd" "$(free_port)" >/dev/null
sed -i 's/^ListenAddress 127\.0\.0\.1$/ListenAddress 10.45.0.2/' "$WORK/sshd/sshd_config"
SSHD_ENV="$(cat "$WORK/sshd/sshd.env")"
PORT="$(val SSHD_PORT)"
ip netns exec "$SERVER_NS" setsid "$(val SSHD_RUN)" </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 100); do ip netns exec "$SERVER_NS" ss -Hltn "sport = :$PORT" | grep -q . && break; sleep 0.05; done
ip netns exec "$SERVER_NS" ss -Hltn "sport = :$PORT" | grep -q . || { cat "$(val SSHD_LOG)" >&2; exit 1; }

BIG="$WORK/big.bin"
if [[ ",$ROWS," == *,upload,* || ",$ROWS," == *,download,* || ",$ROWS," == *,outage,* ]]; then
    head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$BIG"
fi

echo "measuring (machine load before: $(cut -d' ' -f1-3 /proc/loadavg)) ..." >&2
for link in ${LINKS//,/ }; do
    rtt="${link%%/*}"
    loss=0
    [[ "$link" == */* ]] && loss="${link#*/}"
    stop_wirefilter
    start_wirefilter "$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')"
    set_loss "$loss"
    # A build copied elsewhere finds its own libraries beside its programs.
    ip netns exec "$CLIENT_NS" env ROOT="$ROOT" BIN="$BIN" \
        LD_LIBRARY_PATH="$(dirname "$BIN")/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" WORK="$WORK" HOME="$HOME" SSHD_ENV="$SSHD_ENV" \
        BENCH_HOST="$BENCH_HOST" ROWS="$ROWS" FILES="$FILES" SIZE_MB="$SIZE_MB" N="$N" XFER_N="$XFER_N" \
        SYNC_N="$SYNC_N" FLEET_N="$FLEET_N" OUTAGE_S="$OUTAGE_S" SERVER_NS="$SERVER_NS" BIG="$BIG" LINK_NAME="RTT $rtt ms, loss $loss %" \
        BRK_TEST_SSH_USER="$BRK_TEST_SSH_USER" bash "$ROOT/bench/wan_rows.sh" &
    ROWS_PID=$!
    wait "$ROWS_PID"
    ROWS_PID=""
    link_dropped
done
echo
echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) after the run."
