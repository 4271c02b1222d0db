#!/usr/bin/env bash
# The rows of bench/wan.sh for one link setting, run by it inside the
# client's network namespace (see there): a daemon and the peers' warm
# ControlMasters on the server across the link, the pairs interleaved, and
# the table of this link printed at the end.
set -euo pipefail
. "$ROOT/bench/common.sh"
PORT="$(val SSHD_PORT)"
USER_="$(val SSHD_USER)"
DATA="$(val SSHD_DATA)"
KEY="$WORK/key"
cat "$(val SSHD_KEY_PLAIN)" > "$KEY"
chmod 0600 "$KEY"
FLEET=16
want() { [[ ",$ROWS," == *",$1,"* ]]; }
L="$WORK/link"
rm -rf "$L"
mkdir -p "$L"
chmod 0755 "$L"

DAEMON_PID=""
cleanup() {
    set +e
    stop_bench_daemon "$L"
    rm -rf "$HOME/.brackenfold"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

CFG="$L/ssh_config"
WORK_="$WORK"; WORK="$L"   # the ControlMasters' sockets in this link's folder
for i in $(seq 0 $((FLEET - 1))); do ssh_host_entry "s$i" 900; done > "$CFG"
WORK="$WORK_"
hosts=1
want fleet && hosts=$FLEET
for i in $(seq 0 $((hosts - 1))); do ssh -F "$CFG" -fN "s$i"; done
export PDSH_RCMD_TYPE=ssh PDSH_SSH_ARGS="-F $CFG %h"

mkdir -p "$HOME/.brackenfold"
chmod 0700 "$HOME/.brackenfold"
write_profiles s "$FLEET" "$PORT" "$USER_" "$KEY" "$HOME/.brackenfold/servers.json"
start_bench_daemon "$L/daemon.out"
if want fleet; then "${RB[@]}" --servers "$SERVERS" true >/dev/null; else "${RB[@]}" --server s0 true >/dev/null; fi
rsh() { ssh -F "$CFG" s0 "$@"; }
REMOTE="$DATA/bench"
rsh "rm -rf '$REMOTE' && mkdir -p '$REMOTE'"
TIMED_OUT="$L/last.out"

# Round trip of the idle link in microseconds (median of 20 pings).
ping_us() { ping -n -i 0.2 -c "$1" 10.45.0.2 | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | awk '{ print $1 * 1000 }' | median; }
RTT_US=$(ping_us 20)
RTT_LOAD_US=""

mbps() { awk -v us="$1" -v b="$2" 'BEGIN { printf "%.1f MB/s", b / us }'; }
trips() { awk -v a="$1" -v b="$2" -v r="$RTT_US" 'BEGIN { printf "%.1f / %.1f", a / r, b / r }'; }
declare -A R
PAIR_DIR="$L"
TABLE=()
row() { TABLE+=("$(printf '| %s | %s | %s | %s | %s |' "$@")"); }
trow() {  # trow LABEL NAME_OURS NAME_PEER PEER_LABEL
    row "$1" "$(ms "${R[$2]}")" "$4 $(ms "${R[$3]}")" "$(ratio "${R[$2]}" "${R[$3]}")" "$(trips "${R[$2]}" "${R[$3]}")"
}

# Large transfers: ours (SHA-256 on both sides included) against scp over
# the warm master; the round trip measured under the load of our first
# upload.
if want upload || want download; then
    BYTES=$(stat -c %s "$BIG")
    for k in up_ours up_scp down_ours down_scp; do : > "$L/$k.t"; done
    for i in $(seq 1 "$XFER_N"); do
        if [ "$i" = 1 ]; then
            ping -n -i 0.2 10.45.0.2 > "$L/ping_load" 2>&1 &
            ping_pid=$!
        fi
        T="$L/up_ours.t"; timed "${SC[@]}" upload "$BIG" "$REMOTE/big.ours"
        if [ "$i" = 1 ]; then
            kill "$ping_pid"; wait "$ping_pid" 2>/dev/null || true
            RTT_LOAD_US=$(sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$L/ping_load" | awk '{ print $1 * 1000 }' | median)
        fi
        T="$L/up_scp.t"; timed scp -q -F "$CFG" "$BIG" "s0:$REMOTE/big.scp"
        if want download; then
            T="$L/down_ours.t"; timed "${SC[@]}" download "$REMOTE/big.ours" "$L/back.ours"
            T="$L/down_scp.t"; timed scp -q -F "$CFG" "s0:$REMOTE/big.scp" "$L/back.scp"
            cmp -s "$BIG" "$L/back.ours" || { echo "bench: the download differs from the file" >&2; exit 1; }
            rm -f "$L/back.ours" "$L/back.scp"
        fi
    done
    rsh "rm -f '$REMOTE'/big.*"
    for d in up down; do
        want "$([ "$d" = up ] && echo upload || echo download)" || continue
        R[${d}_ours]=$(median < "$L/${d}_ours.t"); R[${d}_scp]=$(median < "$L/${d}_scp.t")
        row "$([ "$d" = up ] && echo upload || echo download) $SIZE_MB MiB" "$(mbps "${R[${d}_ours]}" "$BYTES")" \
            "scp $(mbps "${R[${d}_scp]}" "$BYTES")" "$(ratio "${R[${d}_ours]}" "${R[${d}_scp]}")" "–"
    done
fi

# First syncs of each tree size against rsync -a; on the first size also a
# sync with 1 % of the files changed and one with nothing changed.
if want sync; then
    first=1
    for F in ${FILES//,/ }; do
        TREE="$L/tree$F"
        mkdir -p "$TREE"
        make_tree "$TREE" "$F"
        : > "$L/sync${F}_ours.t"; : > "$L/sync${F}_rsync.t"
        for i in $(seq 1 "$SYNC_N"); do
            T="$L/sync${F}_ours.t"; timed "${SC[@]}" sync "$TREE" "$REMOTE/ours$i"
            T="$L/sync${F}_rsync.t"; timed rsync -a -e "ssh -F $CFG" "$TREE/" "s0:$REMOTE/rsync$i/"
        done
        R[sync${F}_ours]=$(median < "$L/sync${F}_ours.t"); R[sync${F}_rsync]=$(median < "$L/sync${F}_rsync.t")
        trow "first sync, $F small files" "sync${F}_ours" "sync${F}_rsync" "rsync -a"
        if [ "$first" = 1 ]; then
            first=0
            : > "$L/chg_ours.t"; : > "$L/chg_rsync.t"
            for i in $(seq 1 "$SYNC_N"); do
                # 1 % of the files get new contents (and a new size).
                find "$TREE" -type f -name 'f*.txt' | sort | awk -v n=$((F / 100)) -v s="$i" 'NR % 100 == s % 100 && n-- > 0' |
                    while read -r f; do head -c $((300 + i)) /dev/urandom > "$f"; done
                T="$L/chg_ours.t"; timed "${SC[@]}" sync "$TREE" "$REMOTE/ours1"
                T="$L/chg_rsync.t"; timed rsync -a -e "ssh -F $CFG" "$TREE/" "s0:$REMOTE/rsync1/"
            done
            R[chg_ours]=$(median < "$L/chg_ours.t"); R[chg_rsync]=$(median < "$L/chg_rsync.t")
            trow "sync, 1 % of $F changed" chg_ours chg_rsync "rsync -a"
            pair same_ours same_rsync "$N" '"${SC[@]}" sync "$TREE" "$REMOTE/ours1"' \
                'rsync -a -e "ssh -F $CFG" "$TREE/" "s0:$REMOTE/rsync1/"'
            trow "sync, $F unchanged" same_ours same_rsync "rsync -a"
        fi
        rsh "rm -rf '$REMOTE'/ours* '$REMOTE'/rsync*"
        rm -rf "$TREE"
    done
fi

if want command; then
    pair one_ours one_ssh "$N" '"${RB[@]}" --server s0 true' 'ssh -F "$CFG" s0 true'
    trow "one command, warm" one_ours one_ssh "ssh over a master"
fi
if want fleet; then
    pair fleet_ours fleet_pdsh "$FLEET_N" '"${RB[@]}" --servers "$SERVERS" true' 'pdsh -f $FLEET -w "$SERVERS" true'
    trow "the same on $FLEET servers" fleet_ours fleet_pdsh "pdsh -R ssh"
fi

# One 1 KiB file each way against the raw pipe over the master.
if want small; then
    SMALL="$L/small.bin"
    head -c 1024 /dev/urandom > "$SMALL"
    pair sup_ours sup_pipe "$N" '"${SC[@]}" upload "$SMALL" "$REMOTE/small.ours"' \
        'rsh "cat > $REMOTE/small.pipe" < "$SMALL"'
    trow "1 KiB upload" sup_ours sup_pipe "ssh cat >FILE"
    pair sdown_ours sdown_pipe "$N" '"${SC[@]}" download "$REMOTE/small.ours" "$L/small.back"' \
        'rsh "cat $REMOTE/small.pipe" > "$L/small.back"'
    trow "1 KiB download" sdown_ours sdown_pipe "ssh cat FILE"
    rsh "rm -f '$REMOTE'/small.*"
fi

# One outage of OUTAGE_S seconds under three uploads of the large file at
# once, ours, scp's and rsync's (their own connections, keepalives as
# ServerAliveInterval=15 and ServerAliveCountMax=3 set them, ours at the
# daemon's defaults, the same), all moving when the link goes down: packets
# are dropped as they arrive, on both sides (a drop on the way out would be
# an error to the sender, no outage). Each one's time, whether it ended
# well and whether its copy is whole.
if want outage; then
    outage() {  # outage add|delete
        local rules="$1 table inet wan_outage"
        [ "$1" = add ] && rules="$rules; add chain inet wan_outage in { type filter hook input priority 0; policy accept; };
            add rule inet wan_outage in tcp sport $PORT drop; add rule inet wan_outage in tcp dport $PORT drop"
        nft "$rules"
        ip netns exec "$SERVER_NS" nft "$rules"
    }
    PEER_SSH="ssh -F $CFG -o ControlPath=none -o ServerAliveInterval=15 -o ServerAliveCountMax=3"
    through() {  # through NAME COMMAND...: its status and time in $L/NAME.res
        local t0 rc=0
        t0=$(now_us)
        "${@:2}" >"$L/$1.out" 2>"$L/$1.err" || rc=$?
        echo "$rc $(($(now_us) - t0))" > "$L/$1.res"
    }
    through out_ours "${SC[@]}" upload "$BIG" "$REMOTE/out.ours" &
    p1=$!
    through out_scp scp -q -o ControlPath=none -o ServerAliveInterval=15 -o ServerAliveCountMax=3 -F "$CFG" \
        "$BIG" "s0:$REMOTE/out.scp" &
    p2=$!
    through out_rsync rsync -a -e "$PEER_SSH" "$BIG" "s0:$REMOTE/out.rsync" &
    p3=$!
    # Under way (logins done, bytes moving) before the link goes down.
    sleep 3
    outage add
    sleep "$OUTAGE_S"
    outage delete
    wait "$p1" "$p2" "$p3" || true
    want_sum=$(sha256sum < "$BIG" | cut -d' ' -f1)
    secs() { awk -v us="$1" 'BEGIN { printf "%.1f s", us / 1e6 }'; }
    outcome() {  # outcome NAME REMOTE_FILE: "whole, T" or what went wrong
        local rc us sum
        read -r rc us < "$L/$1.res"
        sum=$(rsh "sha256sum < '$2' 2>/dev/null" | cut -d' ' -f1 || true)
        if [ "$rc" = 0 ] && [ "$sum" = "$want_sum" ]; then echo "whole, $(secs "$us")"
        elif [ "$rc" = 0 ]; then echo "status 0 but the copy differs, $(secs "$us")"
        else echo "failed (status $rc: $(head -c 120 "$L/$1.err" | tr '\n' ' ')), $(secs "$us")"; fi
    }
    for k in ours scp rsync; do read -r _ R[out_$k] < "$L/out_$k.res"; done
    label="upload $SIZE_MB MiB, $OUTAGE_S s outage"
    row "$label" "$(outcome out_ours "$REMOTE/out.ours")" "scp $(outcome out_scp "$REMOTE/out.scp")" \
        "$(ratio "${R[out_ours]}" "${R[out_scp]}")" "–"
    row "$label" "$(outcome out_ours "$REMOTE/out.ours")" "rsync $(outcome out_rsync "$REMOTE/out.rsync")" \
        "$(ratio "${R[out_ours]}" "${R[out_rsync]}")" "–"
    rsh "rm -f '$REMOTE'/out.* '$REMOTE'/.out.*"
fi

echo
echo "### $LINK_NAME: round trip $(ms "$RTT_US") idle$( [ -n "$RTT_LOAD_US" ] && echo ", $(ms "$RTT_LOAD_US") under our upload")"
echo
echo "| work | ours | peer | ours/peer | round trips ours / peer |"
echo "|---|---|---|---|---|"
printf '%s\n' "${TABLE[@]}"
echo
echo "Medians of $N runs (command, unchanged sync, small), $FLEET_N (fleet), $SYNC_N (first and changed syncs)," \
    "$XFER_N (large transfers). Round trips: the median time over the idle round trip."
