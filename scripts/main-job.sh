#!/usr/bin/env bash
# The main job: daemon, a command and a transfer against a throwaway loopback
# sshd. The programs are not built yet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "The daemon and the command-line programs are not built yet; nothing more to run." >&2
exit 1
