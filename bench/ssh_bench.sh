#!/usr/bin/env bash
# SSH session benchmark against a throwaway loopback sshd, side by side with
# the OpenSSH clients: command latency on an open session, and upload and
# download of one file (200 MB by default).
#
#   bench/ssh_bench.sh [BUILD_DIR] [SIZE_MB]
# Needs root (the test server creates its own account); builds ssh_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-ssh}"
size_mb="${2:-200}"

cmake --build "$build" --target ssh_bench >/dev/null
bench_bin="$build/bin/ssh_bench"

work="$(mktemp -d /tmp/brk-ssh-bench.XXXXXX)"
# The server reads its authorized keys as the test account.
chmod 0755 "$work"
cleanup() {
    scripts/test-sshd.sh stop "$work/sshd" || true
    rm -rf "$work"
}
trap cleanup EXIT

scripts/test-sshd.sh start "$work/sshd" >/dev/null
# shellcheck disable=SC1091
. "$work/sshd/sshd.env"

file="$work/payload.bin"
head -c "$((size_mb * 1000 * 1000))" /dev/urandom > "$file"
remote="$SSHD_DATA/payload.bin"
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
          -o IdentitiesOnly=yes -i "$SSHD_KEY_PLAIN")

now() { date +%s.%N; }
mbps() { awk -v mb="$size_mb" -v t="$1" 'BEGIN { printf "%.1f", mb / t }'; }

# Ours.
declare -A ours
while read -r k v; do ours[$k]=$v; done < <("$bench_bin" "$SSHD_HOST" "$SSHD_PORT" "$SSHD_USER" "$SSHD_KEY_PLAIN" "$file" "$remote" 200)
rm -f "$remote"

# OpenSSH: one command over a shared master connection (an open session).
ctl="$work/ctl"
ssh "${ssh_opts[@]}" -o ControlMaster=yes -o ControlPath="$ctl" -o ControlPersist=60 -p "$SSHD_PORT" -fN "$SSHD_USER@$SSHD_HOST"
t0=$(now)
for _ in $(seq 1 50); do ssh "${ssh_opts[@]}" -o ControlPath="$ctl" -p "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" true; done
t1=$(now)
ssh_exec=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) * 1000 / 50 }')
ssh -o ControlPath="$ctl" -O exit "$SSHD_USER@$SSHD_HOST" 2>/dev/null || true

t0=$(now); scp -q "${ssh_opts[@]}" -P "$SSHD_PORT" "$file" "$SSHD_USER@$SSHD_HOST:$remote"; t1=$(now)
scp_up=$(mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
t0=$(now); scp -q "${ssh_opts[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST:$remote" "$work/back.scp"; t1=$(now)
scp_down=$(mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
rm -f "$remote" "$work/back.scp"

t0=$(now); sftp -q -b - "${ssh_opts[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" <<<"put $file $remote" >/dev/null; t1=$(now)
sftp_up=$(mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
t0=$(now); sftp -q -b - "${ssh_opts[@]}" -P "$SSHD_PORT" "$SSHD_USER@$SSHD_HOST" <<<"get $remote $work/back.sftp" >/dev/null; t1=$(now)
sftp_down=$(mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")

printf '%-26s %14s %14s %14s\n' "" "ssh_session" "scp" "sftp"
printf '%-26s %14s %14s %14s\n' "exec latency (ms)" "${ours[exec_ms]}" "$ssh_exec (ssh)" "-"
printf '%-26s %14s %14s %14s\n' "upload ${size_mb} MB (MB/s)" "${ours[upload_mbps]}" "$scp_up" "$sftp_up"
printf '%-26s %14s %14s %14s\n' "download ${size_mb} MB (MB/s)" "${ours[download_mbps]}" "$scp_down" "$sftp_down"
echo "ssh_session transfers include the SHA-256 of the file on both sides (verified: up=${ours[upload_verified]} down=${ours[download_verified]}); connect ${ours[connect_ms]} ms."
