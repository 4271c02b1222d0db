#!/usr/bin/env bash
# Commands whose cost should follow their input, timed at a few sizes each,
# for one or more builds side by side (each row runs every build in turn, so
# that they see the same machine load):
#
#   ssh-config   fleetdeck server import-ssh-config of N hosts
#   groups       fleetdeck import-state of N groups of 1,800 members
#   group-add    fleetdeck server group add of N names in one call
#   state-shapes fleetdeck import-state --dry-run of 16 MiB state files: an
#                export of 10,000 servers and groups of 1,000 members, and
#                shapes of millions of empty containers or numbers
#   export       fleetdeck export --include-recordings of N MiB of
#                recordings: seconds and peak memory
#   env          fleetdeck server list with an env.json of N names, and
#                whether start-daemon and ca init still work with it
#   policies     a daemon reloading N MiB of policy files every second:
#                its slowest "fleetdeck status" over 6 seconds and its peak
#                memory
#
#   bench/scale_bench.sh [--rows LIST] [--limit SECONDS] BIN_DIR [BIN_DIR...]
#     --rows LIST      comma-separated rows (default all)
#     --limit SECONDS  a run taking longer is stopped and shown as ">LIMIT"
#                      (default 120)
# Sizes come from the environment: SSH_HOSTS (default "500 1000 2000"),
# GROUPS_N ("20 40 100"), GROUP_NAMES ("20000 40000 80000"), EXPORT_MB ("100 300"), ENV_KEYS ("50000 100000
# 200000"), POLICY_MB ("4 16"). Every run has a private HOME; daemons get a
# free port (never 22 or 19222).
set -euo pipefail

ROWS="ssh-config,groups,group-add,state-shapes,export,env,policies"
LIMIT=120
while [ $# -gt 0 ]; do
    case "$1" in
        --rows) ROWS="$2"; shift 2 ;;
        --limit) LIMIT="$2"; shift 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || set -- "$(cd "$(dirname "$0")/.." && pwd)/build/bin"
BINS=("$@")
for b in "${BINS[@]}"; do
    [ -x "$b/fleetdeck" ] && [ -x "$b/daemon" ] || { echo "no fleetdeck and daemon in $b" >&2; exit 1; }
done

. "$(dirname "$0")/common.sh"

WORK="$(mktemp -d /tmp/scale-bench.XXXXXX)"
cleanup() {
    for h in "$WORK"/home.*; do
        [ -d "$h" ] || continue
        HOME="$h" "${BINS[0]}/fleetdeck" stop-daemon >/dev/null 2>&1 || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

row() { [[ ",$ROWS," == *",$1,"* ]]; }

# A fresh private HOME for one run; prints its path.
fresh_home() {
    local h
    h="$(mktemp -d "$WORK/home.XXXXXX")"
    mkdir -p "$h/.brackenfold"
    printf '%s\n' "$h"
}

# Runs a command under the time limit; prints "SECONDS PEAK_MB", or
# ">LIMIT -" when it was stopped, or "failed -" when it failed. With --any
# first, a command that fails (a refusal) is measured all the same, and
# "read" or "refused" follows.
measure() {
    local any=0 out rc
    if [ "$1" = --any ]; then any=1; shift; fi
    out="$(mktemp "$WORK/time.XXXXXX")"
    set +e
    timeout "$LIMIT" /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>"$WORK/stderr"
    rc=$?
    set -e
    if [ "$rc" = 124 ]; then echo ">$LIMIT -"
    elif [ "$rc" != 0 ] && [ "$any" = 0 ]; then echo "failed -"
    elif [ "$any" = 0 ]; then awk '{ printf "%s %.0f\n", $1, $2 / 1024 }' "$out"
    else
        # GNU time puts "Command exited with non-zero status" first.
        awk 'END { printf "%s %.0f", $1, $2 / 1024 }' "$out"
        if [ "$rc" = 0 ]; then echo " read"; else echo " refused"; fi
    fi
}

header() {
    local line="$1" b
    # Each build by the name of the tree it was built in.
    for b in "${BINS[@]}"; do line+=" | $(basename "$(dirname "$(dirname "$(cd "$b" && pwd)")")")"; done
    printf '\n%s\n' "$line"
}

if row ssh-config; then
    header "server import-ssh-config: hosts -> seconds peak_MB"
    for n in ${SSH_HOSTS:-500 1000 2000}; do
        cfg="$WORK/ssh_config.$n"
        for i in $(seq 1 "$n"); do
            printf 'Host h%d\n  HostName 10.%d.%d.%d\n  User u%d\n  Port %d\n' "$i" $((i / 65536)) $((i / 256 % 256)) $((i % 256)) "$i" $((1024 + i))
        done > "$cfg"
        line="$n"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            line+=" | $(HOME="$h" measure "$b/fleetdeck" server import-ssh-config --file "$cfg")"
        done
        echo "$line"
    done
fi

if row groups; then
    header "import-state: groups of 1800 members -> seconds peak_MB"
    for n in ${GROUPS_N:-20 40 100}; do
        state="$WORK/state.$n.json"
        python3 - "$n" > "$state" <<'EOF'
import json, sys
n = int(sys.argv[1])
groups = {f"g{g}": [f"s{g}-{m}" for m in range(1800)] for g in range(n)}
print(json.dumps({"__format": "brackenfold_state", "__version": 2, "__exported_at": "2025-03-01T14:05:09Z",
                  "servers": {}, "groups": groups, "config": {}, "policies": {}, "ca_public_key": None}))
EOF
        line="$n"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            line+=" | $(HOME="$h" measure "$b/fleetdeck" import-state "$state")"
        done
        echo "$line"
    done
fi

if row group-add; then
    header "server group add: names in one call -> seconds peak_MB"
    for n in ${GROUP_NAMES:-20000 40000 80000}; do
        mapfile -t names < <(seq -f 's%.0f' 1 "$n")
        line="$n"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            line+=" | $(HOME="$h" measure "$b/fleetdeck" server group add big "${names[@]}")"
        done
        echo "$line"
    done
fi

if row state-shapes; then
    header "import-state --dry-run of 16 MiB: shape bytes -> seconds peak_MB read/refused"
    for shape in export arrays objects numbers numbers-nan config-objects; do
        state="$WORK/shape.$shape.json"
        python3 - "$shape" > "$state" <<'EOF'
import json, sys
MAX = 16777216
shape = sys.argv[1]
def fill(head, unit, tail):
    return head + unit * ((MAX - 1 - len(head) - len(tail)) // len(unit)) + tail
if shape == "export":
    # The export's form: 10,000 servers, then groups of 1,000 members while
    # the file stays within the limit.
    names = ["web-%05d" % i for i in range(10000)]
    servers = {n: {"name": n, "host": "10.0.%d.%d" % (i // 256, i % 256), "port": 22, "username": "deploy",
                   "hostkey_fingerprint": "SHA256:" + "%043d" % i, "identity_file": "/home/deploy/.ssh/id_ed25519",
                   "agent_forwarding": False} for i, n in enumerate(names)}
    groups = {}
    doc = {"__format": "brackenfold_state", "__version": 2, "__exported_at": "2025-03-01T14:05:09Z",
           "servers": servers, "groups": groups, "config": {}, "policies": {}, "ca_public_key": None}
    size = len(json.dumps(doc, indent=2))
    per = len(json.dumps({"group-0000": names[:1000]}, indent=4))
    while size + per < MAX - 4096 and len(groups) < 1000:
        g = len(groups)
        groups["group-%04d" % g] = names[g * 7 % 9000:g * 7 % 9000 + 1000]
        size += per
    text = json.dumps(doc, indent=2, ensure_ascii=False)
elif shape == "arrays":
    text = fill("[", "[],", "[]]")
elif shape == "objects":
    text = fill("[", "{},", "{}]")
elif shape == "numbers":
    text = fill('{"servers": [', "0,", "0]}")
elif shape == "numbers-nan":
    text = fill('{"servers": [NaN, ', "0,", "0]}")
else:
    text = fill('{"__format": "brackenfold_state", "__version": 2, "config": {"x": [', "{},", "{}]}}")
assert len(text.encode()) < MAX
sys.stdout.write(text + "\n")
EOF
        line="$shape $(stat -c %s "$state")"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            # A refused shape fails: its time and peak are what counts.
            line+=" | $(HOME="$h" measure --any "$b/fleetdeck" import-state --dry-run "$state")"
        done
        echo "$line"
    done
fi

if row export; then
    header "export --include-recordings: MiB of recordings -> seconds peak_MB"
    for mb in ${EXPORT_MB:-100 300}; do
        line="$mb"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            mkdir -p "$h/.brackenfold/recordings"
            # Ten recordings of random bytes: the archive is as large as they are.
            for f in $(seq 1 10); do
                head -c $((mb * 1048576 / 10)) /dev/urandom > "$h/.brackenfold/recordings/r$f.sshrec"
            done
            line+=" | $(HOME="$h" measure "$b/fleetdeck" export --output "$h/out.zip" --include-recordings)"
            rm -rf "$h"
        done
        echo "$line"
    done
fi

if row env; then
    header "env.json: names -> 'server list' seconds peak_MB, start-daemon, ca init"
    for n in ${ENV_KEYS:-50000 100000 200000}; do
        line="$n"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            python3 - "$n" > "$h/.brackenfold/env.json" <<'EOF'
import json, sys
print(json.dumps({f"BENCH_VAR_{i}": f"value-{i}" for i in range(int(sys.argv[1]))}))
EOF
            t="$(HOME="$h" measure "$b/fleetdeck" server list)"
            port="$(free_port)"
            if HOME="$h" timeout "$LIMIT" "$b/fleetdeck" start-daemon --port "$port" >/dev/null 2>&1; then d=started; else d=failed; fi
            HOME="$h" "$b/fleetdeck" stop-daemon >/dev/null 2>&1 || true
            if HOME="$h" timeout "$LIMIT" "$b/fleetdeck" ca init >/dev/null 2>&1; then c=ok; else c=failed; fi
            line+=" | $t $d $c"
        done
        echo "$line"
    done
fi

if row policies; then
    header "policies reloaded every second: MiB -> slowest status of 6 s (ms), daemon peak_MB"
    for mb in ${POLICY_MB:-4 16}; do
        line="$mb"
        for b in "${BINS[@]}"; do
            h="$(fresh_home)"
            mkdir -p "$h/.brackenfold/policies"
            python3 - "$mb" "$h/.brackenfold/policies" <<'EOF'
import json, sys
mb, folder = int(sys.argv[1]), sys.argv[2]
rule = lambda i: {"feature": "eol_policy", "client": f"agent-{i}", "pattern": f"\\.x{i}$",
                  "params": {"force_eol": "enabled"}}
per_file = 2000
size, f = 0, 0
while size < mb * 1048576:
    text = json.dumps({"name": f"p{f}", "rules": [rule(f * per_file + i) for i in range(per_file)]})
    open(f"{folder}/p{f}.json", "w").write(text)
    size += len(text); f += 1
EOF
            printf '{"policy_reload_interval": 1}\n' > "$h/.brackenfold/config.json"
            port="$(free_port)"
            HOME="$h" "$b/fleetdeck" start-daemon --port "$port" >/dev/null
            pid="$(cat "$h/.brackenfold/daemon.pid")"
            slowest=0
            end=$(( $(date +%s) + 6 ))
            while [ "$(date +%s)" -lt "$end" ]; do
                a="$(date +%s%N)"
                HOME="$h" "$b/fleetdeck" status >/dev/null 2>&1 || true
                ms=$(( ($(date +%s%N) - a) / 1000000 ))
                [ "$ms" -gt "$slowest" ] && slowest="$ms"
            done
            peak="$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$pid/status")"
            HOME="$h" "$b/fleetdeck" stop-daemon >/dev/null 2>&1 || true
            line+=" | $slowest $peak"
        done
        echo "$line"
    done
fi
