#!/usr/bin/env bash
# SSH session benchmark against a throwaway loopback sshd, side by side with
# the OpenSSH clients: command latency on an open session, and upload and
# download of one file (200 MiB by default).
#
#   bench/ssh_bench.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# Peers, all over one warm ControlMaster connection (OpenSSH's default
# cipher): scp, sftp, and the raw pipe - `ssh host 'cat >/dev/null' <file`
# up, `ssh host 'cat file' >file` down - which moves the bytes through one
# channel and does nothing else: the floor for this machine and cipher.
# Our transfers include the SHA-256 of the file on both sides; the peers
# hash nothing. Ratios are ours divided by the peer's figure: for rates higher
# is better, for the latency lower. The machine may be busy: every tool runs
# once per round, and the table keeps each one's best round.
#
# BRK_BENCH_CIPHERS=<list> makes our session (ssh_bench) prefer those
# ciphers, to compare them; the peers keep OpenSSH's default.
#
# Needs root (the test server creates its own account); builds ssh_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
size_mib="${2:-200}"
rounds="${3:-3}"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

cmake --build "$build" --target ssh_bench >/dev/null
bench_bin="$build/bin/ssh_bench"

work="$(mktemp -d /tmp/brk-ssh-bench.XXXXXX)"
# The server reads its authorized keys as the test account.
chmod 0755 "$work"
ctl="$work/ctl"
cleanup() {
    [ -n "${SSHD_USER:-}" ] && ssh -o ControlPath="$ctl" -O exit "$SSHD_USER@$SSHD_HOST" 2>/dev/null || true
    scripts/test-sshd.sh stop "$work/sshd" || true
    rm -rf "$work"
}
trap cleanup EXIT

scripts/test-sshd.sh start "$work/sshd" >/dev/null
# shellcheck disable=SC1091
. "$work/sshd/sshd.env"

file="$work/payload.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
remote="$SSHD_DATA/payload.bin"
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
          -o IdentitiesOnly=yes -i "$SSHD_KEY_PLAIN")
mux=(-o ControlPath="$ctl")

now() { date +%s.%N; }
# MB/s (10^6 bytes) of the payload moved in the time between two stamps.
rate() { awk -v n="$bytes" -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", n / (b - a) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# Keeps the best figure of the rounds: the highest rate, the lowest latency.
declare -A best split
keep_max() { best[$1]=$(awk -v a="${best[$1]:-0}" -v b="$2" 'BEGIN { print (b > a) ? b : a }'); }
keep_min() { best[$1]=$(awk -v a="${best[$1]:-1e99}" -v b="$2" 'BEGIN { print (b < a) ? b : a }'); }

ssh -o ControlMaster=yes "${ssh_opts[@]}" "${mux[@]}" -o ControlPersist=600 -p "$SSHD_PORT" -fN "$SSHD_USER@$SSHD_HOST"
peer() { ssh "${ssh_opts[@]}" "${mux[@]}" -p "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" "$@"; }
peer_cipher=$(ssh -G "${ssh_opts[@]}" -p "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" | awk '$1 == "ciphers" { split($2, c, ","); print c[1] }')

# Each round runs every tool once, one after another, so that all of them
# see much the same machine; the table keeps each one's best round.
for round in $(seq 1 "$rounds"); do
    # Ours: the library the daemon uses, on one open session.
    declare -A ours=()
    while read -r k v; do ours[$k]=$v; done < <("$bench_bin" "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_KEY_PLAIN" "$file" "$remote" 50)
    [ "${ours[upload_verified]}${ours[download_verified]}" = 11 ] || { echo "ssh_bench: a transfer was not verified" >&2; exit 1; }
    keep_min exec "${ours[exec_ms]}"
    # The best round's split: moving the bytes, then checksums and rename.
    for d in upload download; do
        k=${d%load}
        if [ -n "${ours[${d}_move_s]:-}" ] && awk -v a="${ours[${d}_mbps]}" -v b="${best[$k]:-0}" 'BEGIN { exit !(a > b) }'; then
            split[$d]="${ours[${d}_move_s]} s moving + $(awk -v m="${ours[${d}_move_s]}" -v t="${ours[${d}_total_s]}" 'BEGIN { printf "%.3f", t - m }') s after"
        fi
    done
    keep_max up "${ours[upload_mbps]}"; keep_max down "${ours[download_mbps]}"
    connect_ms=${ours[connect_ms]}; cipher=${ours[cipher]:-default}
    rm -f "$remote" "$work/back".*

    # OpenSSH, over the shared master connection.
    t0=$(now)
    for _ in $(seq 1 20); do peer true; done
    t1=$(now)
    keep_min ssh_exec "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 / 20 }')"

    t0=$(now); peer 'cat >/dev/null' < "$file"; t1=$(now)
    keep_max pipe_up "$(rate "$t0" "$t1")"
    cp "$file" "$remote"; chown "$SSHD_USER" "$remote"
    t0=$(now); peer "cat '$remote'" > "$work/back.pipe"; t1=$(now)
    keep_max pipe_down "$(rate "$t0" "$t1")"
    rm -f "$remote" "$work/back".*

    t0=$(now); scp -q "${ssh_opts[@]}" "${mux[@]}" -P "$SSHD_PORT" "$file" "$SSHD_USER@$SSHD_HOST:$remote"; t1=$(now)
    keep_max scp_up "$(rate "$t0" "$t1")"
    t0=$(now); scp -q "${ssh_opts[@]}" "${mux[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST:$remote" "$work/back.scp"; t1=$(now)
    keep_max scp_down "$(rate "$t0" "$t1")"
    rm -f "$remote" "$work/back".*

    t0=$(now); sftp -q -b - "${ssh_opts[@]}" "${mux[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" <<<"put $file $remote" >/dev/null; t1=$(now)
    keep_max sftp_up "$(rate "$t0" "$t1")"
    t0=$(now); sftp -q -b - "${ssh_opts[@]}" "${mux[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" <<<"get $remote $work/back.sftp" >/dev/null; t1=$(now)
    keep_max sftp_down "$(rate "$t0" "$t1")"
    rm -f "$remote" "$work/back".*
done

printf '%-28s %12s %12s %12s %12s %10s %10s\n' "" "ssh_session" "scp" "sftp" "raw pipe" "vs scp" "vs pipe"
printf '%-28s %12s %12s %12s %12s %10s %10s\n' "exec latency (ms)" "${best[exec]}" "${best[ssh_exec]} (ssh)" "-" "-" \
    "$(ratio "${best[exec]}" "${best[ssh_exec]}")" "-"
printf '%-28s %12s %12s %12s %12s %10s %10s\n' "upload ${size_mib} MiB (MB/s)" "${best[up]}" "${best[scp_up]}" \
    "${best[sftp_up]}" "${best[pipe_up]}" "$(ratio "${best[up]}" "${best[scp_up]}")" "$(ratio "${best[up]}" "${best[pipe_up]}")"
printf '%-28s %12s %12s %12s %12s %10s %10s\n' "download ${size_mib} MiB (MB/s)" "${best[down]}" "${best[scp_down]}" \
    "${best[sftp_down]}" "${best[pipe_down]}" "$(ratio "${best[down]}" "${best[scp_down]}")" \
    "$(ratio "${best[down]}" "${best[pipe_down]}")"
echo "ssh_session split (best round): upload ${split[upload]:-?}, download ${split[download]:-?}."
echo "Best of $rounds rounds. ssh_session transfers include the SHA-256 of the file on both sides; cipher $cipher" \
     "(peers: $peer_cipher); connect $connect_ms ms; load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)."
