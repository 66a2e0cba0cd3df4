#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libdeflate-dev libssl-dev libsimdjson-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  libsqlite3-dev libpq-dev zlib1g-dev python3 time
  postgresql-15
  clang libclang-rt-14-dev
  dpkg-dev file groff-base gzip
  libjs-chart.js chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# postgresql-15 is there for the tests, which run servers of their own from
# its binaries; the cluster that its installation makes may stay stopped
# (a container's policy-rc.d forbids starting it, which is fine).
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
