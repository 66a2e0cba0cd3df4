#!/usr/bin/env bash
# The agent's main job, end to end on this machine: builds everything, starts
# a local receiver on a free port with a temporary database, enrols a
# temporary HOME against it, runs one sync cycle over the sample transcripts
# (or over the Claude directory given as the first argument, which is only
# read), and prints the agent's summary and the receiver's report. It ends
# with the dashboard's URL and viewer key; run from a terminal (standard
# input and output a terminal, CI unset) it keeps the receiver running for
# the dashboard until interrupted, otherwise it stops it.
#
#   bash scripts/demo.sh [CLAUDE_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# What the demo is doing goes to standard error, so that standard output
# holds only what the programs print.
step() { printf '==> %s\n' "$*" >&2; }

step "checking the Debian packages the build needs (scripts/install-deps.sh)"
bash scripts/install-deps.sh
step "configuring the build in build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
step "building corvane-agent, corvane-cron, corvane-receiver and corvane-sample" \
  "(a few minutes the first time)"
targets=(corvane-agent corvane-receiver corvane-cron corvane-sample)
if [[ -t 2 ]]; then
  cmake --build build --target "${targets[@]}" >&2
else
  cmake --build build --target "${targets[@]}" > /dev/null
fi

work=$(mktemp -d)
receiver_pid=
cleanup() {
  if [[ -n $receiver_pid ]]; then kill "$receiver_pid" 2> /dev/null || true; wait "$receiver_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

claude_dir=${1:-$repo/samples/claude}
claude_dir=$(cd "$claude_dir" && pwd)
step "starting a local receiver with a temporary database and a fresh API key"
key="demo-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\tdemo@%s\n' "$key" "$(hostname)" > "$work/keys"
viewer_key="view-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\tdemo viewer\n' "$viewer_key" > "$work/viewers"
chmod 600 "$work/keys" "$work/viewers"

build/src/receiver/corvane-receiver --listen 127.0.0.1:0 --db "$work/receiver.db" \
  --keys-file "$work/keys" --viewer-key-file "$work/viewers" --max-request-bytes 67108864 \
  > "$work/receiver.out" 2> "$work/receiver.err" &
receiver_pid=$!
url=
for _ in $(seq 1 100); do
  url=$(head -n 1 "$work/receiver.out" 2> /dev/null || true)
  [[ $url == http* ]] && break
  url=
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "the receiver did not start:" >&2
  cat "$work/receiver.err" >&2
  exit 1
fi
echo "receiver listening at $url"
echo

step "enrolling a temporary HOME against the receiver; transcripts are read from $claude_dir"
export HOME=$work/home
mkdir -p "$HOME"
echo "\$ corvane-agent enroll --key-file keys --endpoint $url --claude-dir $claude_dir"
cut -f1 "$work/keys" | build/corvane-agent enroll --key-file - --endpoint "$url" --claude-dir "$claude_dir"
echo
step "recording a scheduled job's run, then one sync cycle that uploads everything"
echo "\$ corvane-cron --name demo-job -- true   # a scheduled job's run, recorded for upload"
build/src/cron/corvane-cron --name demo-job -- true
echo
echo "\$ corvane-agent once"
build/corvane-agent once
echo
echo "\$ corvane-agent status"
build/corvane-agent status
echo
step "what the receiver stored"
echo "\$ corvane-receiver report"
build/src/receiver/corvane-receiver report --db "$work/receiver.db"

# The dashboard opens on the range that holds the uploaded turns (the
# samples are from long ago, the default range is the last 30 days).
range=$(build/src/receiver/corvane-receiver report --db "$work/receiver.db" --by day --format csv |
  awk -F, 'NR > 1 && $1 ~ /^[0-9]/ && !first { first = $1 } END { if (first) printf "?from=%s", first }')
echo
echo "dashboard   : $url/$range"
echo "viewer key  : $viewer_key"
if [[ -t 0 && -t 1 && -z ${CI:-} ]]; then
  step "the receiver keeps running for the dashboard; press Ctrl-C to stop it"
  wait "$receiver_pid" || true
fi
