#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks use.
# Quick when everything is present; safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libssl-dev libssh-dev libpcre2-dev libicu-dev
  libzip-dev libsecret-1-dev libcurl4-openssl-dev
  openssh-server openssh-client sudo procps openssl python3
  # Other SSH servers the tests run against (scripts/test-sshd.sh variants);
  # dropbear's sftp subsystem runs OpenSSH's sftp-server.
  dropbear-bin tinysshd openssh-sftp-server
  # a private session bus for the stand-in keyring (tests/support/fake_keyring)
  # and the distribution's own Secret Service on it (tests/support/real_keyring)
  dbus-daemon gnome-keyring
  # a stand-in SSH server that answers late (scripts/standin-sshd.py)
  python3-asyncssh
  # links that go down in the tests: a network namespace of their own with
  # loopback up (ip), nftables drops, and the socket's state (ss)
  iproute2 nftables
  # Benchmarks (bench/compare.sh): the peers ours are measured against.
  pdsh rsync
  # the link of bench/wan.sh: a delaying wire between namespaces, loss
  vde2 nftables iputils-ping iproute2
  # the stress run of the suite (scripts/test.sh stress) and the fuzz
  # targets (scripts/fuzz.sh): clang with its fuzzer and sanitizer runtimes
  stress-ng util-linux clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Never let the package's maintainer scripts start a system sshd on port 22.
policy_created=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  policy_created=1
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ $policy_created -eq 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d
exit 0
