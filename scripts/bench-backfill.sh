#!/usr/bin/env bash
# A first backfill, measured in one run on a generated corpus with the shape
# of real transcripts: the agent's dry run on one thread and on every core,
# and its real run against corvane-receiver on this machine, beside
# ../shared/bench/sol.cpp (the parser's speed of light) and `wc -l`. Prints
# the best wall time of three runs and the peak memory of each, and every
# time as a ratio to the reference.
#
#   bash scripts/bench-backfill.sh [SIZE] [LARGEST]     default 1G 300M
#
# The corpus is kept in $BENCH_DIR (default /tmp/corvane-bench) for the next
# run. Needs an optimised build in build/ (scripts/test.sh makes one).
# With BASELINE_AGENT=path, that agent's dry run and idle cycle are measured
# too, on the same corpus and state.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
size=${1:-1G}
largest=${2:-300M}
bench=${BENCH_DIR:-/tmp/corvane-bench}
corpus=$bench/corpus-$size-$largest
runs=3

agent=$repo/build/corvane-agent
receiver=$repo/build/src/receiver/corvane-receiver
sample=$repo/build/src/parser/corvane-sample
# Another build of the agent to compare with, e.g. one of an earlier commit.
baseline=${BASELINE_AGENT:-}
for b in "$agent" "$receiver" "$sample"; do
  [[ -x $b ]] || { echo "missing $b: build first (cmake --build build)" >&2; exit 1; }
done
command -v /usr/bin/time > /dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

mkdir -p "$bench"
if [[ ! -d $corpus ]]; then
  echo "generating $size with a $largest transcript in $corpus" >&2
  "$sample" --out "$corpus" --size "$size" --largest "$largest" --seed 1 >&2
fi
sol_src=$repo/../shared/bench/sol.cpp
sol=
if [[ -f $sol_src ]]; then
  sol=$bench/sol
  [[ $sol -nt $sol_src ]] || g++ -O2 -std=c++20 "$sol_src" -lsimdjson -o "$sol"
fi
work=$(mktemp -d)
receiver_pid=
cleanup() {
  if [[ -n $receiver_pid ]]; then kill "$receiver_pid" 2> /dev/null || true; wait "$receiver_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
find "$corpus" -name '*.jsonl' -exec cat {} + > /dev/null  # a warm page cache for everyone

# A fresh HOME whose config.json points at `$1` (an endpoint) and the corpus.
fresh_home() {
  rm -rf "$work/home"
  mkdir -p "$work/home/.corvane"
  printf '{"api_key":"bench-key-0123456789abcdef","endpoint":"%s","machine_id":%s,"claude_dir":"%s"}' \
    "$1" "${2:-1}" "$corpus" > "$work/home/.corvane/config.json"
}

# A receiver with an empty database and the agent enrolled with it.
fresh_receiver() {
  if [[ -n $receiver_pid ]]; then kill "$receiver_pid"; wait "$receiver_pid" 2> /dev/null || true; fi
  rm -f "$work"/receiver.db*
  printf 'bench-key-0123456789abcdef\n' > "$work/keys"
  chmod 600 "$work/keys"
  "$receiver" --listen 127.0.0.1:0 --db "$work/receiver.db" --keys-file "$work/keys" \
    > "$work/receiver.out" 2> "$work/receiver.log" &
  receiver_pid=$!
  local url=
  for _ in $(seq 1 100); do
    url=$(head -n 1 "$work/receiver.out" 2> /dev/null || true)
    [[ $url == http* ]] && break
    sleep 0.1
  done
  fresh_home "$url"
  HOME=$work/home "$agent" enroll --key bench-key-0123456789abcdef --endpoint "$url" \
    --claude-dir "$corpus" > /dev/null
}

# measure NAME SETUP COMMAND...: best wall time and the peak RSS of that run.
declare -A wall rss
measure() {
  local name=$1 setup=$2
  shift 2
  local best= best_rss=
  for _ in $(seq 1 $runs); do
    $setup
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" > "$work/out" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r w r < "$work/time"
    if [[ -z $best ]] || awk "BEGIN{exit !($w < $best)}"; then best=$w best_rss=$r; fi
  done
  wall[$name]=$best
  rss[$name]=$best_rss
  printf '%-34s %8.2f s %9.1f MiB   %s\n' "$name" "$best" "$(awk "BEGIN{print $best_rss/1024}")" \
    "$(tail -n 1 "$work/out" | cut -c1-90)"
}
nothing() { :; }
dry_home() { fresh_home "http://127.0.0.1:9"; }
files=$(find "$corpus" -name '*.jsonl' | wc -l)
bytes=$(find "$corpus" -name '*.jsonl' -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "corpus: $files transcripts, $(awk "BEGIN{printf \"%.1f\", $bytes/1048576}") MiB; $(nproc) CPUs; best of $runs, warm page cache"
measure "wc -l" nothing sh -c "find '$corpus' -name '*.jsonl' -exec wc -l {} + | awk '/ total$/ {s+=\$1} END {print s}'"
if [[ -n $sol ]]; then measure "reference (sol.cpp, one thread)" nothing "$sol" "$corpus"; fi
measure "agent dry run, --jobs 1" dry_home env HOME="$work/home" "$agent" once --dry-run --quiet-period 0 --jobs 1
measure "agent dry run, every core" dry_home env HOME="$work/home" "$agent" once --dry-run --quiet-period 0
# The next cycles find nothing changed: what every cycle after the first costs.
measure "agent idle cycle (dry run)" nothing env HOME="$work/home" "$agent" once --dry-run --quiet-period 0
if [[ -n $baseline ]]; then
  measure "baseline idle cycle (dry run)" nothing env HOME="$work/home" "$baseline" once --dry-run --quiet-period 0
  measure "baseline dry run" dry_home env HOME="$work/home" "$baseline" once --dry-run --quiet-period 0
fi
measure "agent real run, every core" fresh_receiver env HOME="$work/home" "$agent" once --quiet-period 0

ref=${wall["reference (sol.cpp, one thread)"]:-}
if [[ -n $ref ]]; then
  echo
  echo "against the reference ($ref s):"
  for name in "agent dry run, --jobs 1" "agent dry run, every core" "agent real run, every core"; do
    printf '  %-32s %5.2fx\n' "$name" "$(awk "BEGIN{print ${wall[$name]}/$ref}")"
  done
  printf '  %-32s %5.2fx\n' "real run / dry run (every core)" \
    "$(awk "BEGIN{print ${wall["agent real run, every core"]}/${wall["agent dry run, every core"]}}")"
fi
if [[ -n $baseline ]]; then
  echo
  echo "against the baseline ($baseline):"
  printf '  %-32s %5.2fx\n' "idle cycle" \
    "$(awk "BEGIN{print ${wall["agent idle cycle (dry run)"]}/${wall["baseline idle cycle (dry run)"]}}")"
  printf '  %-32s %5.2fx\n' "dry run, every core" \
    "$(awk "BEGIN{print ${wall["agent dry run, every core"]}/${wall["baseline dry run"]}}")"
fi
longest=$(find "$corpus" -name '*.jsonl' -exec cat {} + | LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 1 }')
echo
printf 'longest line: %.1f MiB; peak memory allowed on every core (%d jobs): 32 MiB + jobs x longest line = %.1f MiB\n' \
  "$(awk "BEGIN{print $longest/1048576}")" "$(nproc)" "$(awk "BEGIN{print 32 + $(nproc) * $longest/1048576}")"
