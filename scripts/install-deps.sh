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
# its binaries in temporary folders. On a machine without PostgreSQL yet, its
# installation is told not to create (and start) a cluster of its own.
if [[ ! -e /etc/postgresql-common/createcluster.conf ]]; then
  "${sudo_cmd[@]}" mkdir -p /etc/postgresql-common
  printf 'create_main_cluster = false\n' | "${sudo_cmd[@]}" tee /etc/postgresql-common/createcluster.conf > /dev/null
fi
# Keep that setting (and any file already there) without asking.
"${sudo_cmd[@]}" env UCF_FORCE_CONFFOLD=1 DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
